// Output recorded from real full-screen programs (less, vim, a shell, tmux
// with panes) against the screen and cursor that tmux, an independent
// emulator, showed for the same bytes. tests/fixtures/vt/record.sh made them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "term_fixture.hpp"

namespace quorl::vtcore {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The screen as tmux prints it: one line per row, trailing blanks dropped, then
// "cursor row,col".
std::string screen_text(const test_support::Term& term) {
  std::ostringstream out;
  for (std::string row : term.text()) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out << row << '\n';
  }
  out << "cursor " << term.cursor().first << ',' << term.cursor().second << '\n';
  return out.str();
}

TEST(ProgramsTest, ScreensMatchWhatTmuxShowed) {
  for (const char* name : {"less", "vim", "shell", "panes", "lscolor", "gitlog", "top", "vimsyntax", "styles"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(QUORL_VT_FIXTURES) + "/" + name;
    test_support::Term term(80, 24);
    term.feed(read_file(base + ".raw"));
    EXPECT_EQ(screen_text(term), read_file(base + ".screen"));
  }
}

}  // namespace
}  // namespace quorl::vtcore
