// Output recorded from real programs under a pseudo-terminal of 80x24
// (tests/fixtures/vt, made by record.sh there). Test targets that use it
// define QUORL_VT_FIXTURES as that directory.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorl::test {

inline const std::vector<std::string> recorded_programs = {"less",   "vim", "shell",     "panes",  "lscolor",
                                                           "gitlog", "top", "vimsyntax", "styles"};

// The file `name` + `suffix` of the fixture directory, whole.
inline std::string recorded_file(const std::string& name, const std::string& suffix = ".raw") {
  const std::string path = std::string(QUORL_VT_FIXTURES) + "/" + name + suffix;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quorl::test
