// Looking a program up on a search path the way execvp does.
#include "base/program_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorl::base {
namespace {

void make_file(const std::filesystem::path& p, mode_t mode) {
  std::ofstream(p) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(ProgramPath, SearchesEntriesInOrderAsExecvpWould) {
  test::TempDir tmp;
  const auto root = tmp.path().string();
  // The directory named "tool" under dironly checks that a non-file of the right name is passed
  // over.
  for (const char* dir : {"a", "b", "c", "rel", "dironly/tool"}) std::filesystem::create_directories(tmp / dir);
  // Mode 0644 has no execute bit, which drives the EACCES case.
  make_file(tmp / "a" / "plain", 0644);  // exists but cannot be run
  make_file(tmp / "b" / "tool", 0755);
  make_file(tmp / "c" / "tool", 0755);
  make_file(tmp / "rel" / "tool", 0755);
  make_file(tmp / "here", 0755);

  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> path;
    expected<std::string, int> want;
  };
  // Relative entries resolve against root, the working directory passed to find_program. So "rel"
  // becomes root/rel, and the leading empty entry becomes root + "/./here". For "plain", the file
  // in a is found but cannot be run, and b has none, so the search reports EACCES rather than
  // ENOENT.
  const Case cases[] = {
      {"first match wins", "tool", root + "/a:" + root + "/b:" + root + "/c", root + "/b/tool"},
      {"a directory of that name is skipped", "tool", root + "/dironly:" + root + "/c", root + "/c/tool"},
      {"relative entry counts from cwd", "tool", "rel", root + "/rel/tool"},
      {"empty entry is the working directory", "here", ":" + root + "/a", root + "/./here"},
      {"non-executable candidate gives EACCES", "plain", root + "/a:" + root + "/b", unexpected(EACCES)},
      {"nothing found gives ENOENT", "absent", root + "/a", unexpected(ENOENT)},
      {"empty name is never found", "", root + "/b", unexpected(ENOENT)},
      {"a name with a slash is taken as it is", "./x/y", root + "/b", std::string("./x/y")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_program(c.program, c.path, root), c.want);
  }
}

TEST(ProgramPath, UnsetPathSearchesTheDefault) {
  // With no path given, the default search list is used, and /bin/sh is expected to be found
  // there.
  EXPECT_EQ(find_program("sh", std::nullopt, "/"), std::string("/bin/sh"));
}

}  // namespace
}  // namespace quorl::base
