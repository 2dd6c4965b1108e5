// Output recorded from real programs (less, vim, a shell, tmux with panes, ls,
// git log, top, vim with syntax colours, a styled shell session) against the
// screen and cursor that tmux, an independent emulator, showed for the same
// bytes. tests/fixtures/vt/record.sh made them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/recorded_programs.hpp"
#include "term_fixture.hpp"

namespace quorl::vtcore {
namespace {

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
  for (const std::string& name : test::recorded_programs) {
    SCOPED_TRACE(name);
    test_support::Term term(80, 24);
    term.feed(test::recorded_file(name));
    EXPECT_EQ(screen_text(term), test::recorded_file(name, ".screen"));
  }
}

}  // namespace
}  // namespace quorl::vtcore
