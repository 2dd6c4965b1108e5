// The terminal actions on the state model, called as the dispatch calls them
// (raw counts and positions, 0 included): zero and default rules, margins and
// their validity, tabs, erasing and editing inside margins, modes with their
// side effects, cursor save/restore, DECALN, RIS, charsets, rendition, kitty
// keyboard flags; and a random sequence of every action that must keep the
// cursor and the margins inside the screen.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/stderr_capture.hpp"
#include "vtcore/formatter.hpp"
#include "term_fixture.hpp"

namespace quorl::vtcore {
namespace {

using test_support::Pos;
using test_support::Rows;
using test_support::Term;
using Action = std::function<void(Terminal&)>;

// Scans every column and collects those that hold a stop, so a whole tab layout can be compared as
// one vector.
std::vector<int> tab_columns(const Terminal& t) {
  std::vector<int> cols;
  for (std::uint16_t c = 0; c < t.cols(); ++c)
    if (t.tabs().is_set(c)) cols.push_back(c);
  return cols;
}

// Writes the cursor fields directly through the test access, so no action logic runs: no clamping,
// no homing, no margin rule. Used to set up positions that a move action would change.
void place(Terminal& t, std::uint16_t row, std::uint16_t col) {
  TerminalTestAccess::screen(t).cursor().row = row;
  TerminalTestAccess::screen(t).cursor().col = col;
}

// DECSLRM is ignored unless mode 69 is on, so the mode is set first. The arguments are 1-based as
// dispatch passes them: (3, 6) gives columns 2-5. A valid call also homes the cursor.
void enable_left_right_margins(Terminal& t, std::uint16_t left, std::uint16_t right) {
  t.set_mode(Mode::LeftRightMargins, true);
  t.set_left_right_margin(left, right);
}

// A 10x5 screen with rows "aaaa" to "eeee" and the cursor on row 2, column 2.
struct Lettered : Term {
  Lettered() : Term(10, 5) {
    // Fed through the parser. Every row holds four letters, and "eeee" holds the last character
    // printed, which REP then repeats.
    feed("aaaa\r\nbbbb\r\ncccc\r\ndddd\r\neeee");
    // cursor_position takes 1-based values, so {3, 3} puts the cursor at {2, 2}, on the third 'c'.
    t.cursor_position({.row = 3, .col = 3});
  }
};

TEST(ActionsTest, ZeroAndDefaultRules) {
  // One action run on a fresh Lettered screen, with the rows and cursor it must leave.
  struct Case {
    const char* name;
    Action run;
    Rows want;
    Pos cursor;
  };
  // The Lettered rows untouched, for the cases that must change nothing.
  const Rows same = {"aaaa", "bbbb", "cccc", "dddd", "eeee"};
  // Some worked cases. ICH 0 at column 2 of "cccc" opens one blank: "cc cc". REP 0 prints the last
  // character 'e' once over the 'c' at column 2: "ccec", cursor at 3. IL 1 pushes "eeee" off the
  // bottom and moves the cursor to column 0. DL 9 asks for more lines than rows 2-4 hold, so it
  // clears just those three.
  const std::vector<Case> cases = {
      {"CUU 0 moves one", [](Terminal& t) { t.cursor_up(0); }, same, {1, 2}},
      {"CUU 1", [](Terminal& t) { t.cursor_up(1); }, same, {1, 2}},
      {"CUD 0 moves one", [](Terminal& t) { t.cursor_down(0); }, same, {3, 2}},
      {"CUF 0 moves one", [](Terminal& t) { t.cursor_right(0); }, same, {2, 3}},
      {"CUB 0 moves one", [](Terminal& t) { t.cursor_left(0); }, same, {2, 1}},
      {"CUP 0;0 is home", [](Terminal& t) { t.cursor_position({.row = 0, .col = 0}); }, same, {0, 0}},
      {"CHA 0 is column 1", [](Terminal& t) { t.cursor_column(0); }, same, {2, 0}},
      {"VPA 0 is row 1", [](Terminal& t) { t.cursor_row(0); }, same, {0, 2}},
      {"HPR 0 stays", [](Terminal& t) { t.cursor_column_relative(0); }, same, {2, 2}},
      {"VPR 2", [](Terminal& t) { t.cursor_row_relative(2); }, same, {4, 2}},
      {"IL 0 does nothing", [](Terminal& t) { t.insert_lines(0); }, same, {2, 2}},
      {"IL 1 inserts and goes to the left margin", [](Terminal& t) { t.insert_lines(1); },
       {"aaaa", "bbbb", "", "cccc", "dddd"}, {2, 0}},
      {"DL 0 does nothing", [](Terminal& t) { t.delete_lines(0); }, same, {2, 2}},
      {"DL 1", [](Terminal& t) { t.delete_lines(1); }, {"aaaa", "bbbb", "dddd", "eeee", ""}, {2, 0}},
      {"SU 0 does nothing", [](Terminal& t) { t.scroll_up(0); }, same, {2, 2}},
      {"SU 1 keeps the cursor", [](Terminal& t) { t.scroll_up(1); }, {"bbbb", "cccc", "dddd", "eeee", ""}, {2, 2}},
      {"SD 0 does nothing", [](Terminal& t) { t.scroll_down(0); }, same, {2, 2}},
      {"SD 1 keeps the cursor", [](Terminal& t) { t.scroll_down(1); }, {"", "aaaa", "bbbb", "cccc", "dddd"}, {2, 2}},
      {"DCH 0 does nothing", [](Terminal& t) { t.delete_chars(0); }, same, {2, 2}},
      {"DCH 1", [](Terminal& t) { t.delete_chars(1); }, {"aaaa", "bbbb", "ccc", "dddd", "eeee"}, {2, 2}},
      {"ICH 0 inserts one", [](Terminal& t) { t.insert_blanks(0); }, {"aaaa", "bbbb", "cc cc", "dddd", "eeee"}, {2, 2}},
      {"ECH 0 erases one", [](Terminal& t) { t.erase_chars(0); }, {"aaaa", "bbbb", "cc c", "dddd", "eeee"}, {2, 2}},
      {"CHT 0 does nothing", [](Terminal& t) { t.horizontal_tab(0); }, same, {2, 2}},
      {"CBT 0 does nothing", [](Terminal& t) { t.horizontal_tab_back(0); }, same, {2, 2}},
      {"REP 0 prints once", [](Terminal& t) { t.print_repeat(0); }, {"aaaa", "bbbb", "ccec", "dddd", "eeee"}, {2, 3}},
      {"REP 3", [](Terminal& t) { t.print_repeat(3); }, {"aaaa", "bbbb", "cceee", "dddd", "eeee"}, {2, 5}},
      {"SU beyond the height empties the screen", [](Terminal& t) { t.scroll_up(65535); }, {"", "", "", "", ""}, {2, 2}},
      {"DL beyond the region", [](Terminal& t) { t.delete_lines(9); }, {"aaaa", "bbbb", "", "", ""}, {2, 0}},
  };
  // Each case takes a new Lettered, so one that edits the screen cannot change the next one's
  // start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lettered term;
    c.run(term.t);
    // ASSERT rather than EXPECT, because the text and cursor checks mean little once the
    // bookkeeping is broken.
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text(), c.want);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

TEST(ActionsTest, RepeatNeedsAPreviousCharacter) {
  Term term(10, 2);
  // Nothing has been printed yet, so there is no character to repeat and the screen stays empty.
  term.t.print_repeat(5);
  EXPECT_EQ(term.text(), (Rows{"", ""}));
  term.feed("x");
  // After "x", three copies follow it: "xxxx" with the cursor at column 4.
  term.t.print_repeat(3);
  EXPECT_EQ(term.text(), (Rows{"xxxx", ""}));
  // The character is kept as sent: a charset chosen afterwards maps the copies.
  term.t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
  // Printed under DEC special graphics, 'q' shows as a line character.
  term.feed("\r\nq");
  term.t.configure_charset(CharsetSlot::G0, Charset::Ascii);
  // Under ASCII the repeated 'q' prints plainly, so row 1 reads the line character followed by
  // 'q'.
  term.t.print_repeat(1);
  EXPECT_EQ(term.text()[1], "\u2500q");
}

TEST(ActionsTest, TopBottomMarginValidityAndHoming) {
  // One margin call, with the region and cursor it must leave.
  struct Case {
    const char* name;
    Action run;
    Region region;
    Pos cursor;
  };
  // The full 10x6 screen as {top, bottom, left, right}. Cases that change nothing expect this and
  // the starting cursor {3, 4}.
  const Region full{0, 5, 0, 9};
  // Arguments are 1-based and 0 means the default. "2;5" gives rows 1-4. "3;100" clamps the bottom
  // to row 5. "0;3" gives rows 0-2. "7;0" puts the default bottom, 6, above the top and changes
  // nothing. A valid call homes the cursor; in origin mode it homes to the region's top-left.
  const std::vector<Case> cases = {
      {"top below bottom changes nothing", [](Terminal& t) { t.set_top_bottom_margin(10, 5); }, full, {3, 4}},
      {"one-row region changes nothing", [](Terminal& t) { t.set_top_bottom_margin(5, 5); }, full, {3, 4}},
      {"2;5 sets and homes", [](Terminal& t) { t.set_top_bottom_margin(2, 5); }, {1, 4, 0, 9}, {0, 0}},
      {"0;0 is the full screen", [](Terminal& t) {
         // First a narrower region, then the cursor placed inside it. That way 0;0 can be seen
         // both to restore the full screen and to home.
         t.set_top_bottom_margin(2, 5);
         place(t, 3, 4);
         t.set_top_bottom_margin(0, 0);
       }, full, {0, 0}},
      {"bottom past the screen is clamped", [](Terminal& t) { t.set_top_bottom_margin(3, 100); }, {2, 5, 0, 9}, {0, 0}},
      {"missing top", [](Terminal& t) { t.set_top_bottom_margin(0, 3); }, {0, 2, 0, 9}, {0, 0}},
      {"top past the screen changes nothing", [](Terminal& t) { t.set_top_bottom_margin(7, 0); }, full, {3, 4}},
      {"origin mode homes to the region", [](Terminal& t) {
         // Origin mode goes on before the margins, so the homing goes to the region's top row, row
         // 1, not row 0.
         t.set_mode(Mode::Origin, true);
         t.set_top_bottom_margin(2, 5);
       }, {1, 4, 0, 9}, {1, 0}},
      {"origin mode with left margin", [](Terminal& t) {
         // Left margin 2 and top margin 1 together put the origin-mode home at {1, 2}.
         enable_left_right_margins(t, 3, 6);
         t.set_mode(Mode::Origin, true);
         t.set_top_bottom_margin(2, 5);
       }, {1, 4, 2, 5}, {1, 2}},
      {"DECSLRM needs mode 69", [](Terminal& t) { t.set_left_right_margin(5, 10); }, full, {3, 4}},
      {"DECSLRM sets and homes", [](Terminal& t) { enable_left_right_margins(t, 3, 6); }, {0, 5, 2, 5}, {0, 0}},
      {"DECSLRM left >= right changes nothing", [](Terminal& t) {
         // Mode 69 is on, but a left of 6 after a right of 3 is invalid. Nothing changes and the
         // cursor stays at {3, 4}.
         t.set_mode(Mode::LeftRightMargins, true);
         t.set_left_right_margin(6, 3);
       }, full, {3, 4}},
      {"DECSLRM 0 right is the last column", [](Terminal& t) { enable_left_right_margins(t, 4, 0); }, {0, 5, 3, 9}, {0, 0}},
      {"resetting 69 drops the left and right margins", [](Terminal& t) {
         // Setting the margins homed the cursor, so place puts it back at {3, 4}. Resetting mode
         // 69 must then restore the full width without homing.
         enable_left_right_margins(t, 3, 6);
         place(t, 3, 4);
         t.set_mode(Mode::LeftRightMargins, false);
       }, full, {3, 4}},
      {"CSI s under 69 resets the margins and homes", [](Terminal& t) {
         // Same start, but CSI s with mode 69 on takes the margin path. It resets the margins and,
         // like any margin set, homes.
         enable_left_right_margins(t, 3, 6);
         place(t, 3, 4);
         t.set_left_right_margin_ambiguous();
       }, full, {0, 0}},
  };
  // Every case starts from {3, 4} on a fresh 10x6 screen. A case that must change nothing shows it
  // by the cursor staying there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(10, 6);
    term.move_to(3, 4);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.t.region(), c.region);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

TEST(ActionsTest, AmbiguousCsiSSavesTheCursorWithoutMode69) {
  Term term(10, 4);
  term.move_to(2, 7);
  term.t.set_left_right_margin(5, 10);  // ignored without mode 69
  // Without mode 69, CSI s saves the cursor. saved then holds row 2, column 7, and the region
  // stays the full 10x4 screen.
  term.t.set_left_right_margin_ambiguous();
  ASSERT_TRUE(term.t.screen().saved.has_value());
  EXPECT_EQ(term.t.screen().saved->col, 7);
  EXPECT_EQ(term.t.screen().saved->row, 2);
  EXPECT_EQ(term.t.region(), (Region{0, 3, 0, 9}));

  Term narrow(1, 3);  // mode 69 on, but one column cannot hold margins
  narrow.t.set_mode(Mode::LeftRightMargins, true);
  narrow.move_to(2, 0);
  // With mode 69 on, CSI s takes the margin path, which cannot succeed on one column. It does not
  // fall back to saving, so the cursor stays and nothing is saved.
  narrow.t.set_left_right_margin_ambiguous();
  EXPECT_EQ(narrow.cursor(), (Pos{2, 0}));
  EXPECT_FALSE(narrow.t.screen().saved.has_value());
}

TEST(ActionsTest, TabLayoutAndTabActions) {
  // Default stops sit every eight columns from 8, and only before the last column. 80 columns give
  // 8-72. 9 columns give none, because 8 is the last column. 10 and 17 columns give only 8, since
  // 16 is the last of 17. With 700 columns, 8 × 87 = 696 lies below 699 and 704 does not, so there
  // are 87 stops.
  EXPECT_EQ(tab_columns(Terminal(80, 2)), (std::vector<int>{8, 16, 24, 32, 40, 48, 56, 64, 72}));
  EXPECT_EQ(tab_columns(Terminal(9, 2)), (std::vector<int>{}));
  EXPECT_EQ(tab_columns(Terminal(10, 2)), (std::vector<int>{8}));
  EXPECT_EQ(tab_columns(Terminal(17, 2)), (std::vector<int>{8}));
  EXPECT_EQ(tab_columns(Terminal(700, 2)).size(), 87u);  // beyond the first 512 columns too

  Term term(30, 2);
  term.move_to(0, 3);
  term.t.tab_clear(TabClear::Current);  // no stop at 3: stays without one
  // The stop set at column 3 joins the defaults 8, 16 and 24 of a 30-column screen.
  term.t.tab_set();
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{3, 8, 16, 24}));
  term.move_to(0, 16);
  term.t.tab_clear(TabClear::Current);
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{3, 8, 24}));
  term.move_to(0, 9);
  // From column 9 the next stop is 24, since 16 was cleared.
  term.t.horizontal_tab(1);
  EXPECT_EQ(term.cursor(), (Pos{0, 24}));
  term.t.horizontal_tab(5);  // no stop to the right: the right edge, then no further
  EXPECT_EQ(term.cursor(), (Pos{0, 29}));
  // Back two stops from 29: first 24, then 8.
  term.t.horizontal_tab_back(2);
  EXPECT_EQ(term.cursor(), (Pos{0, 8}));
  // Back from 8 the first stop is 3. With no stop left, the cursor goes to the left edge and the
  // remaining counts are spent there.
  term.t.horizontal_tab_back(5);
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  term.t.tab_clear(TabClear::All);
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{}));
  // With no stops at all, HT goes to the right edge, column 29.
  term.t.horizontal_tab(1);
  EXPECT_EQ(term.cursor(), (Pos{0, 29}));
  // tab_reset brings back the default layout for 30 columns.
  term.t.tab_reset();
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{8, 16, 24}));

  // Inside left and right margins HT stops at the right margin; CBT stops at
  // the left margin only in origin mode.
  enable_left_right_margins(term.t, 3, 12);
  // Margins 3;12 mean columns 2-11. From 9 the next stop, 16, lies past the right margin, so HT
  // stops at 11.
  term.move_to(0, 9);
  term.t.horizontal_tab(1);
  EXPECT_EQ(term.cursor(), (Pos{0, 11}));
  term.t.tab_clear(TabClear::All);
  // With no stops and no origin mode, CBT runs past the left margin to column 0.
  term.t.horizontal_tab_back(3);
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  // Origin mode goes on; move_to then undoes its homing. Now CBT stops at the left margin, column
  // 2.
  term.t.set_mode(Mode::Origin, true);
  term.move_to(0, 9);
  term.t.horizontal_tab_back(3);
  EXPECT_EQ(term.cursor(), (Pos{0, 2}));
}

TEST(ActionsTest, RelativeMovesStopAtTheMarginsTheyStartInside) {
  // One start position and one move, run inside the region set below, with the position the move
  // must reach.
  struct Case {
    const char* name;
    Pos from;
    Action run;
    Pos want;
  };
  // Region rows 1-3, columns 2-5 of a 10x6 screen.
  const std::vector<Case> cases = {
      {"CUU inside", {2, 3}, [](Terminal& t) { t.cursor_up(10); }, {1, 3}},
      {"CUD inside", {2, 3}, [](Terminal& t) { t.cursor_down(10); }, {3, 3}},
      {"CUF inside", {2, 3}, [](Terminal& t) { t.cursor_right(10); }, {2, 5}},
      {"CUB inside", {2, 3}, [](Terminal& t) { t.cursor_left(10); }, {2, 2}},
      {"CUU above the region", {0, 0}, [](Terminal& t) { t.cursor_up(10); }, {0, 0}},
      {"CUD from above stops at the bottom margin", {0, 0}, [](Terminal& t) { t.cursor_down(10); }, {3, 0}},
      {"CUF from the left stops at the right margin", {0, 0}, [](Terminal& t) { t.cursor_right(10); }, {0, 5}},
      {"CUU from below stops at the top margin", {5, 8}, [](Terminal& t) { t.cursor_up(10); }, {1, 8}},
      {"CUD below the region", {5, 8}, [](Terminal& t) { t.cursor_down(10); }, {5, 8}},
      {"CUF right of the region", {5, 8}, [](Terminal& t) { t.cursor_right(10); }, {5, 9}},
      {"CUB from the right stops at the left margin", {5, 8}, [](Terminal& t) { t.cursor_left(10); }, {5, 2}},
      {"CUD on the bottom margin", {3, 3}, [](Terminal& t) { t.cursor_down(1); }, {3, 3}},
      {"CUP ignores margins without origin mode", {2, 3}, [](Terminal& t) { t.cursor_position({.row = 6, .col = 10}); }, {5, 9}},
      {"CUP in origin mode stops at the margins", {2, 3}, [](Terminal& t) {
         // In origin mode CUP counts from the margins and clamps to them. {6, 10} from row 1 and
         // column 2 would pass both margins, so the cursor stops at {3, 5}.
         t.set_mode(Mode::Origin, true);
         t.cursor_position({.row = 6, .col = 10});
       }, {3, 5}},
      {"CR inside the margins goes to the left margin", {2, 4}, [](Terminal& t) { t.carriage_return(); }, {2, 2}},
      {"CR left of the left margin goes to column 0", {2, 1}, [](Terminal& t) { t.carriage_return(); }, {2, 0}},
      {"CR right of the right margin goes to the left margin", {2, 8}, [](Terminal& t) { t.carriage_return(); }, {2, 2}},
      {"CR in origin mode goes to the left margin", {2, 1}, [](Terminal& t) {
         TerminalTestAccess::modes(t).set(Mode::Origin, true);  // without the homing side effect
         t.carriage_return();
       }, {2, 2}},
      {"LF with LNM returns to the left margin", {2, 4}, [](Terminal& t) {
         // With LNM on, LF also returns. Column 4 is inside the margins, so it returns to the left
         // margin, 2.
         t.set_mode(Mode::Linefeed, true);
         t.linefeed();
       }, {3, 2}},
      {"LF without LNM keeps the column", {2, 4}, [](Terminal& t) { t.linefeed(); }, {3, 4}},
      {"NEL", {2, 4}, [](Terminal& t) { t.next_line(); }, {3, 2}},
      {"RI on the top margin outside the columns only moves up", {1, 8}, [](Terminal& t) { t.reverse_index(); }, {1, 8}},
      {"RI above the region", {1, 8}, [](Terminal& t) {
         // The case starts on the top margin row. place moves it to row 0, above the region, where
         // RI is on the top screen row and goes nowhere.
         place(t, 0, 8);
         t.reverse_index();
       }, {0, 8}},
      {"IND below the region stops at the last row", {5, 4}, [](Terminal& t) { t.index(); }, {5, 4}},
  };
  // Every case uses the same region: 3;6 gives columns 2-5 and 2;4 gives rows 1-3. Both calls home
  // the cursor, so move_to places it after them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(10, 6);
    enable_left_right_margins(term.t, 3, 6);
    term.t.set_top_bottom_margin(2, 4);
    term.move_to(c.from.first, c.from.second);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.cursor(), c.want);
  }
}

// CHA, VPA, HPR and VPR move along one axis only, in origin mode as well: the
// coordinate they keep is the cursor's, counted from the margins (xterm).
TEST(ActionsTest, SingleAxisMovesKeepTheOtherAxisInOriginMode) {
  struct Case {
    // One single-axis move, with the screen position it must reach from {3, 4}.
    const char* name;
    Action run;
    Pos want;
  };
  // CHA 2 in origin mode is column 2 counted from left margin 2, screen column 3; the row stays 3.
  // VPA 1 is row 1 from top margin 1, screen row 1; the column stays 4. HPR and VPR add to the
  // screen position and clamp at the margins: column 6 and row 4.
  const std::vector<Case> cases = {
      {"CHA", [](Terminal& t) { t.cursor_column(2); }, {3, 3}},
      {"VPA", [](Terminal& t) { t.cursor_row(1); }, {1, 4}},
      {"HPR", [](Terminal& t) { t.cursor_column_relative(1); }, {3, 5}},
      {"VPR", [](Terminal& t) { t.cursor_row_relative(1); }, {4, 4}},
      {"HPR clamps at the right margin", [](Terminal& t) { t.cursor_column_relative(65535); }, {3, 6}},
      {"VPR clamps at the bottom margin", [](Terminal& t) { t.cursor_row_relative(65535); }, {4, 4}},
  };
  // Each case gets a fresh 10x8 screen with origin mode on and the region set below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(10, 8);
    enable_left_right_margins(term.t, 3, 7);  // columns 2-6
    term.t.set_top_bottom_margin(2, 5);       // rows 1-4
    term.t.set_mode(Mode::Origin, true);
    term.t.cursor_position({.row = 3, .col = 3});  // screen (3, 4)
    ASSERT_EQ(term.cursor(), (Pos{3, 4}));
    c.run(term.t);
    EXPECT_EQ(term.cursor(), c.want);
  }
}

TEST(ActionsTest, MovesClearPendingWrap) {
  // The moves and erases that must clear a pending wrap. The erases are included because they
  // clear it without moving the cursor.
  const std::vector<std::pair<const char*, Action>> moves = {
      {"CUU", [](Terminal& t) { t.cursor_up(1); }},       {"CUD", [](Terminal& t) { t.cursor_down(1); }},
      {"CUF", [](Terminal& t) { t.cursor_right(1); }},    {"CUB", [](Terminal& t) { t.cursor_left(1); }},
      {"CUP", [](Terminal& t) { t.cursor_position({}); }}, {"CR", [](Terminal& t) { t.carriage_return(); }},
      {"LF", [](Terminal& t) { t.linefeed(); }},          {"EL", [](Terminal& t) { t.erase_line(EraseLine::Right, false); }},
      {"ECH", [](Terminal& t) { t.erase_chars(1); }},     {"ED", [](Terminal& t) { t.erase_display(EraseDisplay::Complete, false); }},
  };
  for (const auto& [name, run] : moves) {
    SCOPED_TRACE(name);
    Term term(5, 3);
    // "abcde" fills row 1 of five columns. The cursor stays on column 4 with a wrap pending.
    term.feed("\r\nabcde");
    // A precondition: without a pending wrap the loop would pass without proving anything.
    ASSERT_TRUE(term.t.screen().cursor().pending_wrap);
    run(term.t);
    EXPECT_FALSE(term.t.screen().cursor().pending_wrap);
  }
}

TEST(ActionsTest, ReverseWraparound) {
  // One reverse-wrap setup. A from row of -1 keeps the cursor where feeding the text left it.
  struct Case {
    const char* name;
    std::vector<Mode> modes;
    std::string text;
    Pos from;
    std::uint16_t n;
    Pos want;
  };
  // With 45, "0123456789ab" wraps at ten columns, so row 0 is soft-wrapped; left 3 from {1, 0}
  // goes to {0, 9}, 8, 7. With 1045, left 3 from {0, 1} reaches {0, 0}, wraps to {3, 9}, then {3,
  // 8}. "0123456789" leaves a wrap pending at column 9, and one step only clears it.
  const std::vector<Case> cases = {
      {"off: stops at column 0", {Mode::ReverseWrap}, "0123456789ab", {1, 0}, 3, {1, 0}},
      {"45 climbs onto a soft-wrapped line", {Mode::ReverseWrap}, "0123456789ab", {1, 0}, 3, {0, 7}},
      {"45 does not climb over a newline", {Mode::ReverseWrap}, "0123\r\nab", {1, 1}, 3, {1, 0}},
      {"45 stops at the top", {Mode::ReverseWrap}, "0123456789ab", {0, 2}, 5, {0, 0}},
      {"1045 climbs over a newline", {Mode::ReverseWrapExtended}, "0123\r\nab", {1, 1}, 3, {0, 8}},
      {"1045 wraps from the top to the bottom", {Mode::ReverseWrapExtended}, "x", {0, 1}, 3, {3, 8}},
      {"pending wrap uses up one step", {Mode::ReverseWrap}, "0123456789", {-1, -1}, 1, {0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(10, 4);
    term.feed(c.text);
    // A negative row means the case starts where feeding the text left the cursor.
    if (c.from.first >= 0) term.move_to(c.from.first, c.from.second);
    // The case named "off" turns its modes off to show column 0 as a stop; every other case turns
    // them on.
    const bool off = std::string(c.name).starts_with("off");
    for (Mode m : c.modes) term.t.set_mode(m, !off);
    term.t.cursor_left(c.n);
    EXPECT_EQ(term.cursor(), c.want);
    EXPECT_FALSE(term.t.screen().cursor().pending_wrap);
  }
  // Reverse wraparound needs autowrap.
  Term term(10, 2);
  term.feed("0123456789ab");
  term.t.set_mode(Mode::ReverseWrapExtended, true);
  // 1045 is on but autowrap is off, so backspace at column 0 must stay put.
  term.t.set_mode(Mode::Wraparound, false);
  term.move_to(1, 0);
  term.t.backspace();
  EXPECT_EQ(term.cursor(), (Pos{1, 0}));
}

TEST(ActionsTest, EraseDisplayAndLine) {
  struct Case {
    const char* name;
    Action run;
    Rows want;
  };
  // On "cccc" with the cursor at column 2: ED 0 and EL 0 keep "cc". ED 1 and EL 1 blank columns
  // 0-2, cursor column included, and keep the last 'c'. ECH 2 blanks columns 2 and 3. ECH 65535
  // stops at the row's end.
  const std::vector<Case> cases = {
      {"ED 0", [](Terminal& t) { t.erase_display(EraseDisplay::Below, false); }, {"aaaa", "bbbb", "cc", "", ""}},
      {"ED 1", [](Terminal& t) { t.erase_display(EraseDisplay::Above, false); }, {"", "", "   c", "dddd", "eeee"}},
      {"ED 2", [](Terminal& t) { t.erase_display(EraseDisplay::Complete, false); }, {"", "", "", "", ""}},
      {"ED 3 leaves the screen", [](Terminal& t) { t.erase_display(EraseDisplay::Scrollback, false); },
       {"aaaa", "bbbb", "cccc", "dddd", "eeee"}},
      {"EL 0", [](Terminal& t) { t.erase_line(EraseLine::Right, false); }, {"aaaa", "bbbb", "cc", "dddd", "eeee"}},
      {"EL 1", [](Terminal& t) { t.erase_line(EraseLine::Left, false); }, {"aaaa", "bbbb", "   c", "dddd", "eeee"}},
      {"EL 2", [](Terminal& t) { t.erase_line(EraseLine::Complete, false); }, {"aaaa", "bbbb", "", "dddd", "eeee"}},
      {"ECH 2", [](Terminal& t) { t.erase_chars(2); }, {"aaaa", "bbbb", "cc", "dddd", "eeee"}},
      {"ECH past the row's end", [](Terminal& t) { t.erase_chars(65535); }, {"aaaa", "bbbb", "cc", "dddd", "eeee"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lettered term;
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text(), c.want);
    EXPECT_EQ(term.cursor(), (Pos{2, 2}));  // erasing never moves the cursor
  }
}

TEST(ActionsTest, EraseKeepsTheBackgroundColour) {
  Term term(4, 2);
  term.feed("abcd");
  // A palette background and bold go onto the pen before the erase.
  term.t.set_attribute({.kind = SgrAttribute::Kind::Background, .color = Color::palette(4)});
  term.t.set_attribute({.kind = SgrAttribute::Kind::Bold});
  term.t.erase_display(EraseDisplay::Complete, false);
  const auto& store = term.t.screen().store();
  // A cell stores a style id, and styles().get looks it up. Column 3 of row 1 held no text, so its
  // style came from the erase alone.
  const StyleKey& blank = store.styles().get(store.active(1).cells[3].style);
  EXPECT_EQ(blank.style.bg, Color::palette(4));
  EXPECT_FALSE(blank.style.has(Bold));  // only the background colour
  EXPECT_EQ(term.text(), (Rows{"", ""}));
}

TEST(ActionsTest, ScrollbackAndScrollCompleteErase) {
  Term term(6, 3);
  // On a six-column, three-row screen, five lines push "h1" and "h2" into history.
  term.feed("h1\r\nh2\r\nr1\r\nr2\r\nr3");
  ASSERT_EQ(test::history_text(term.t.screen()), (Rows{"h1", "h2"}));
  term.t.erase_display(EraseDisplay::ScrollComplete, false);  // the screen moves into history
  EXPECT_EQ(test::history_text(term.t.screen()), (Rows{"h1", "h2", "r1", "r2", "r3"}));
  EXPECT_EQ(term.text(), (Rows{"", "", ""}));
  // The cursor keeps its {2, 2} after the screen goes into history.
  EXPECT_EQ(term.cursor(), (Pos{2, 2}));
  // cursor_position is 1-based, so "x" goes on row 0, the only row with text. The next
  // scroll-complete moves that one row, and history grows from five to six.
  term.t.cursor_position({.row = 1, .col = 1});
  term.feed("x");
  term.t.erase_display(EraseDisplay::ScrollComplete, false);  // down to the last row with text
  EXPECT_EQ(test::history_text(term.t.screen()).size(), 6u);
  term.t.erase_display(EraseDisplay::ScrollComplete, false);  // nothing to move
  EXPECT_EQ(test::history_text(term.t.screen()).size(), 6u);
  // ED 3 clears the history itself.
  term.t.erase_display(EraseDisplay::Scrollback, false);
  EXPECT_EQ(term.t.screen().store().history(), 0u);

  // The alternate screen has no history: scroll-complete only clears it.
  term.t.set_mode(Mode::AltScreen, true);
  // "alt" goes on the alternate screen, which ED then clears. The primary's history is not counted
  // in this store.
  term.feed("alt");
  term.t.erase_display(EraseDisplay::ScrollComplete, false);
  EXPECT_EQ(term.text(), (Rows{"", "", ""}));
  EXPECT_EQ(term.t.screen().store().history(), 0u);
}

TEST(ActionsTest, ProtectedCells) {
  // "pp" protected through DECSCA, "ii" through SPA; then each erase.
  struct Case {
    const char* name;
    ProtectedMode mode;  // the screen's protection when erasing
    Action run;
    std::string want;
  };
  // The row is "abppcd" and the cursor is at column 0. Under DEC protection only the selective
  // erases, those with the true flag, keep "pp", giving "  pp". Under ISO protection every erase
  // shown keeps it, ECH included.
  const std::vector<Case> cases = {
      {"DEC: ED 2 erases all", ProtectedMode::Dec, [](Terminal& t) { t.erase_display(EraseDisplay::Complete, false); }, ""},
      {"DEC: DECSED keeps", ProtectedMode::Dec, [](Terminal& t) { t.erase_display(EraseDisplay::Complete, true); }, "  pp"},
      {"DEC: DECSEL keeps", ProtectedMode::Dec, [](Terminal& t) { t.erase_line(EraseLine::Complete, true); }, "  pp"},
      {"DEC: ECH erases", ProtectedMode::Dec, [](Terminal& t) { t.erase_chars(8); }, ""},
      {"ISO: ED 2 keeps", ProtectedMode::Iso, [](Terminal& t) { t.erase_display(EraseDisplay::Complete, false); }, "  pp"},
      {"ISO: EL 0 keeps", ProtectedMode::Iso, [](Terminal& t) { t.erase_line(EraseLine::Right, false); }, "  pp"},
      {"ISO: ECH keeps", ProtectedMode::Iso, [](Terminal& t) { t.erase_chars(8); }, "  pp"},
      {"ISO: ED 1 keeps", ProtectedMode::Iso, [](Terminal& t) {
         place(t, 0, 7);
         t.erase_display(EraseDisplay::Above, false);
       }, "  pp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(8, 2);
    // "ab" is printed, then "pp" with protection on, then "cd" without. The row is "abppcd", and
    // only columns 2-3 are protected.
    term.feed("ab");
    term.t.set_protected_mode(c.mode);
    term.feed("pp");
    term.t.set_protected_mode(ProtectedMode::Off);  // the screen's mode stays
    term.feed("cd");
    ASSERT_EQ(term.t.screen().protected_mode, c.mode);
    // From column 0, an erase to the right covers the whole row.
    term.move_to(0, 0);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text()[0], c.want);
  }
}

TEST(ActionsTest, WideCharactersUnderErasingAndEditing) {
  const std::string wide = "\xe7\x95\x8c";  // U+754C, two columns
  struct Case {
    const char* name;
    Pos at;
    Action run;
    std::string want;
  };
  // "ab" + wide + "cd" puts the wide character in columns 2-3. ECH on either half blanks both. DCH
  // on either half deletes one column and leaves a blank for the other half: "ab cd". ICH on the
  // right half blanks the character and opens a third blank. ICH 4 at column 0 moves it to columns
  // 6-7, at the edge. ICH 5 would put it across the edge, so it is dropped.
  const std::vector<Case> cases = {
      {"ECH on the left half erases the whole character", {0, 2}, [](Terminal& t) { t.erase_chars(1); }, "ab  cd"},
      {"ECH on the right half", {0, 3}, [](Terminal& t) { t.erase_chars(1); }, "ab  cd"},
      {"ECH 5 at the last column erases only that cell", {0, 7}, [](Terminal& t) { t.erase_chars(5); }, "ab" + wide + "cd"},
      {"EL 1 through the left half", {0, 2}, [](Terminal& t) { t.erase_line(EraseLine::Left, false); }, "    cd"},
      {"DCH on the right half", {0, 3}, [](Terminal& t) { t.delete_chars(1); }, "ab cd"},
      {"DCH on the left half", {0, 2}, [](Terminal& t) { t.delete_chars(1); }, "ab cd"},
      {"ICH before the character", {0, 2}, [](Terminal& t) { t.insert_blanks(1); }, "ab " + wide + "cd"},
      {"ICH on the right half", {0, 3}, [](Terminal& t) { t.insert_blanks(1); }, "ab   cd"},
      {"ICH pushes it to the edge", {0, 0}, [](Terminal& t) { t.insert_blanks(4); }, "    ab" + wide},
      {"ICH pushes its right half off the edge", {0, 0}, [](Terminal& t) { t.insert_blanks(5); }, "     ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(8, 1);
    // The same row starts every case, so each edit is measured against one known layout.
    term.feed("ab" + wide + "cd");
    term.move_to(c.at.first, c.at.second);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text()[0], c.want);
  }
}

TEST(ActionsTest, WideCharactersAtTheRightEdge) {
  const std::string wide = "\xe7\x95\x8c";
  Term wraps(5, 2);
  // "abcd" leaves one free column, too few for two. The character goes to the next row, and row 0
  // is marked as wrapped.
  wraps.feed("abcd" + wide);
  EXPECT_EQ(wraps.text(), (Rows{"abcd", wide}));
  EXPECT_EQ(wraps.cursor(), (Pos{1, 2}));
  EXPECT_TRUE(wraps.t.screen().store().active(0).wrapped);

  Term no_wrap(5, 2);
  no_wrap.t.set_mode(Mode::Wraparound, false);
  // With autowrap off it cannot move down, so it is written over the last two columns and replaces
  // 'd'.
  no_wrap.feed("abcd" + wide);
  EXPECT_EQ(no_wrap.text(), (Rows{"abc" + wide, ""}));

  Term margin(8, 2);  // the right margin is an edge as well
  enable_left_right_margins(margin.t, 3, 6);
  // Margins 3;6 give columns 2-5. At column 5, the right margin, only one column is left, so it
  // wraps to the next row at the left margin, column 2.
  margin.move_to(0, 5);
  margin.feed(wide);
  EXPECT_EQ(margin.text(), (Rows{"", "  " + wide}));

  Term one(1, 2);  // a column too narrow for it
  // One column can never hold it, so it is dropped, and "x" takes column 0.
  one.feed(wide + "x");
  EXPECT_EQ(one.text(), (Rows{"x", ""}));
}

TEST(ActionsTest, LinesAndScrollingInsideMargins) {
  struct Case {
    const char* name;
    Pos at;
    Action run;
    Rows want;
    Pos cursor;
  };
  // For example, IL at {2, 3} blanks columns 1-4 of row 2, moves "ijkl" down to row 3 and drops
  // "mnop". The cursor goes to the left margin, and columns 0 and 5 keep their digits.
  const Rows same = {"0abcd1", "1efgh2", "2ijkl3", "3mnop4", "4qrst5"};
  // Region: rows 1-3, columns 1-4.
  const std::vector<Case> cases = {
      {"IL", {2, 3}, [](Terminal& t) { t.insert_lines(1); },
       {"0abcd1", "1efgh2", "2    3", "3ijkl4", "4qrst5"}, {2, 1}},
      {"DL", {1, 3}, [](Terminal& t) { t.delete_lines(1); },
       {"0abcd1", "1ijkl2", "2mnop3", "3    4", "4qrst5"}, {1, 1}},
      {"IL outside the columns does nothing", {2, 5}, [](Terminal& t) { t.insert_lines(1); }, same, {2, 5}},
      {"DL outside the rows does nothing", {4, 2}, [](Terminal& t) { t.delete_lines(1); }, same, {4, 2}},
      {"SU", {0, 0}, [](Terminal& t) { t.scroll_up(2); },
       {"0abcd1", "1mnop2", "2    3", "3    4", "4qrst5"}, {0, 0}},
      {"SD", {0, 0}, [](Terminal& t) { t.scroll_down(1); },
       {"0abcd1", "1    2", "2efgh3", "3ijkl4", "4qrst5"}, {0, 0}},
      {"RI at the top margin scrolls down", {1, 3}, [](Terminal& t) { t.reverse_index(); },
       {"0abcd1", "1    2", "2efgh3", "3ijkl4", "4qrst5"}, {1, 3}},
      {"IND at the bottom margin scrolls up", {3, 3}, [](Terminal& t) { t.index(); },
       {"0abcd1", "1ijkl2", "2mnop3", "3    4", "4qrst5"}, {3, 3}},
      {"IND at the bottom margin outside the columns", {3, 5}, [](Terminal& t) { t.index(); }, same, {3, 5}},
      {"ICH shifts to the right margin", {1, 2}, [](Terminal& t) { t.insert_blanks(2); },
       {"0abcd1", "1e  f2", "2ijkl3", "3mnop4", "4qrst5"}, {1, 2}},
      {"DCH shifts from the right margin", {1, 2}, [](Terminal& t) { t.delete_chars(2); },
       {"0abcd1", "1eh  2", "2ijkl3", "3mnop4", "4qrst5"}, {1, 2}},
      {"DCH outside the margins does nothing", {1, 0}, [](Terminal& t) { t.delete_chars(2); }, same, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(6, 5);
    term.feed("0abcd1\r\n1efgh2\r\n2ijkl3\r\n3mnop4\r\n4qrst5");
    // Left and right margins 2;5 give columns 1-4, and top and bottom 2;4 give rows 1-3.
    enable_left_right_margins(term.t, 2, 5);
    term.t.set_top_bottom_margin(2, 4);
    // Placed after the margins, because setting them homes the cursor.
    term.move_to(c.at.first, c.at.second);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text(), c.want);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

TEST(ActionsTest, TopBottomRegionScrollsWithoutHistory) {
  Term term(4, 4);
  term.feed("a\r\nb\r\nc\r\nd");
  // Region rows 1-2 on a four-row screen.
  term.t.set_top_bottom_margin(2, 3);
  // Only rows 1-2 move: "c" rises to row 1 and row 2 goes blank. "b" is dropped, and history stays
  // empty.
  term.t.scroll_up(1);
  EXPECT_EQ(term.text(), (Rows{"a", "c", "", "d"}));
  EXPECT_EQ(term.t.screen().store().history(), 0u);
  term.move_to(1, 0);
  term.t.reverse_index();  // on the top margin: a line comes in above
  EXPECT_EQ(term.text(), (Rows{"a", "", "c", "d"}));
}

// A wide character that straddles a margin cannot be half moved: it goes.
TEST(ActionsTest, WideCharactersAcrossMarginsWhenScrolling) {
  const std::string wide = "\xe7\x95\x8c";
  Term term(6, 3);
  // Row 0 is "a", the wide character in columns 1-2, then "bc". Row 1 is "d", wide, "ef". Row 2 is
  // "xyzuvw".
  term.feed("a" + wide + "bc\r\n" + "d" + wide + "ef\r\nxyzuvw");
  enable_left_right_margins(term.t, 3, 6);  // columns 2-5: cuts both wide characters
  // Scrolling columns 2-5 up one row: in row 0 the wide character would lose its right half, so it
  // goes, and row 1's right half at column 2 is not moved either, leaving "a  ef". Row 1 takes
  // "zuvw" and keeps "d" with a blank at column 1. Row 2 keeps "xy".
  term.t.scroll_up(1);
  ASSERT_TRUE(term.t.check_invariants());
  EXPECT_EQ(term.text(), (Rows{"a  ef", "d zuvw", "xy"}));
}

TEST(ActionsTest, AlternateScreensKeepThePrimaryBeneath) {
  // The same checks for each of the three screen-switch modes. The trace shows the mode's number.
  for (Mode mode : {Mode::AltScreenLegacy, Mode::AltScreen, Mode::AltScreenSaveCursorClear}) {
    SCOPED_TRACE(mode_info(mode).number);
    Term term(6, 3);
    term.feed("prim\r\nary");
    term.t.set_mode(mode, true);
    ASSERT_TRUE(term.t.alternate_active());
    EXPECT_EQ(term.cursor(), (Pos{1, 3}));  // the cursor travels along
    EXPECT_EQ(term.text(), (Rows{"", "", ""}));
    // cursor_position is 1-based: row 3, column 1 is {2, 0}, so "alt" ends at {2, 3}.
    term.t.cursor_position({.row = 3, .col = 1});
    term.feed("alt");
    EXPECT_EQ(test::active_text(term.t.primary()), (Rows{"prim", "ary", ""}));
    EXPECT_TRUE(term.t.modes().get(mode));

    // A second switch keeps what the alternate screen shows, except 1049,
    // which clears it on entry and 1047, which cleared it on exit.
    term.t.set_mode(mode, false);
    EXPECT_FALSE(term.t.alternate_active());
    EXPECT_FALSE(term.t.modes().get(mode));
    EXPECT_EQ(term.text(), (Rows{"prim", "ary", ""}));
    // Only 1049 restores the cursor saved on entry, {1, 3}. The other two leave it where "alt" put
    // it.
    EXPECT_EQ(term.cursor(), (mode == Mode::AltScreenSaveCursorClear ? Pos{1, 3} : Pos{2, 3}));
    term.t.set_mode(mode, true);
    EXPECT_EQ(term.text()[2], mode == Mode::AltScreenLegacy ? "alt" : "");
  }
}

TEST(ActionsTest, OnlyTheModeThatSwitchedStaysSet) {
  Term term(6, 3);
  term.t.set_mode(Mode::AltScreenSaveCursorClear, true);
  term.t.set_mode(Mode::AltScreenLegacy, false);  // leaves through another number
  EXPECT_FALSE(term.t.alternate_active());
  // None of the three modes remains set after leaving.
  for (Mode m : {Mode::AltScreenLegacy, Mode::AltScreen, Mode::AltScreenSaveCursorClear}) EXPECT_FALSE(term.t.modes().get(m));
  term.t.set_mode(Mode::AltScreenLegacy, true);
  term.t.set_mode(Mode::AltScreen, true);  // already there: 1047 takes over
  EXPECT_TRUE(term.t.alternate_active());
  EXPECT_FALSE(term.t.modes().get(Mode::AltScreenLegacy));
  EXPECT_TRUE(term.t.modes().get(Mode::AltScreen));
  term.t.set_mode(Mode::AltScreenSaveCursorClear, false);  // on the alternate screen: back
  EXPECT_FALSE(term.t.alternate_active());
  EXPECT_FALSE(term.t.modes().get(Mode::AltScreen));
}

TEST(ActionsTest, ModeSideEffects) {
  Term term(80, 4);
  term.feed("text");
  term.t.set_mode(Mode::Column132, true);  // without mode 40: stays off
  EXPECT_EQ(term.t.cols(), 80);
  EXPECT_FALSE(term.t.modes().get(Mode::Column132));
  term.t.set_mode(Mode::Enable132Columns, true);
  // The margins are set before the switch, so the reset of the region to all 132 columns can be
  // seen.
  term.t.set_top_bottom_margin(2, 3);
  // With mode 40 on, mode 3 resizes to 132 columns and keeps four rows. It clears the screen,
  // resets the margins and homes the cursor.
  term.t.set_mode(Mode::Column132, true);
  EXPECT_EQ(term.t.cols(), 132);
  EXPECT_EQ(term.t.rows(), 4);
  EXPECT_TRUE(term.t.modes().get(Mode::Column132));
  EXPECT_EQ(term.t.region(), (Region{0, 3, 0, 131}));
  EXPECT_EQ(term.text(), (Rows{"", "", "", ""}));
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  term.t.set_mode(Mode::Enable132Columns, false);
  term.t.set_mode(Mode::Column132, false);  // no resize without mode 40, and mode 3 goes off
  EXPECT_EQ(term.t.cols(), 132);
  EXPECT_FALSE(term.t.modes().get(Mode::Column132));

  // Mouse event modes and formats: the last one set selects; a reset selects none.
  term.t.set_mode(Mode::MouseNormal, true);
  term.t.set_mode(Mode::MouseAny, true);
  EXPECT_EQ(term.t.mouse_event(), MouseEvent::Any);
  term.t.set_mode(Mode::MouseNormal, false);
  EXPECT_EQ(term.t.mouse_event(), MouseEvent::None);
  term.t.set_mode(Mode::MouseSgr, true);
  EXPECT_EQ(term.t.mouse_format(), MouseFormat::Sgr);
  term.t.set_mode(Mode::MouseUrxvt, false);
  EXPECT_EQ(term.t.mouse_format(), MouseFormat::Default);

  // 1048 saves and restores the cursor.
  term.move_to(2, 7);
  term.t.set_mode(Mode::SaveCursor, true);
  term.move_to(0, 0);
  term.t.set_mode(Mode::SaveCursor, false);
  EXPECT_EQ(term.cursor(), (Pos{2, 7}));

  // Restoring a saved mode applies its side effect again.
  term.t.save_mode(Mode::AltScreenSaveCursorClear);  // saved: off
  term.t.set_mode(Mode::AltScreenSaveCursorClear, true);
  term.t.save_mode(Mode::AltScreenSaveCursorClear);  // saved: on
  term.t.set_mode(Mode::AltScreenSaveCursorClear, false);
  term.t.restore_mode(Mode::AltScreenSaveCursorClear);
  EXPECT_TRUE(term.t.alternate_active());
  term.t.restore_mode(Mode::AltScreenSaveCursorClear);  // restoring does not consume
  EXPECT_TRUE(term.t.alternate_active());
  // Origin is set, which homes, and then saved. After it is reset the cursor moves away, and
  // restoring re-applies the set together with its homing.
  term.t.set_mode(Mode::Origin, true);
  term.t.save_mode(Mode::Origin);
  term.t.set_mode(Mode::Origin, false);
  term.move_to(3, 3);
  term.t.restore_mode(Mode::Origin);  // homes once more
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  EXPECT_TRUE(term.t.modes().get(Mode::Origin));
}

TEST(ActionsTest, SaveAndRestoreCursor) {
  Term term(10, 4);
  // Pen, G0 charset and protection are set before saving, so the restore can be checked to bring
  // back each one.
  term.t.set_attribute({.kind = SgrAttribute::Kind::Bold});
  term.t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
  term.t.set_protected_mode(ProtectedMode::Dec);
  term.feed("0123456789");  // pending wrap at the last column
  // Origin mode without margins spans the full screen. CUP row 3, column 10 is {2, 9}, and "x"
  // printed there leaves a wrap pending.
  term.t.set_mode(Mode::Origin, true);
  term.t.cursor_position({.row = 3, .col = 10});
  term.feed("x");
  ASSERT_TRUE(term.t.screen().cursor().pending_wrap);
  term.t.save_cursor();

  // Everything the save captured is changed before restoring.
  term.t.set_attribute({.kind = SgrAttribute::Kind::Reset});
  term.t.configure_charset(CharsetSlot::G0, Charset::Utf8);
  term.t.set_protected_mode(ProtectedMode::Off);
  term.t.set_mode(Mode::Origin, false);
  term.t.restore_cursor();
  const Cursor& c = term.t.screen().cursor();
  // The restore brings back the position, the pending wrap, the pen, protection, G0 and origin
  // mode together.
  EXPECT_EQ(term.cursor(), (Pos{2, 9}));
  EXPECT_TRUE(c.pending_wrap);
  EXPECT_TRUE(c.pen.has(Bold));
  EXPECT_TRUE(c.protect);
  EXPECT_EQ(c.charsets.at(CharsetSlot::G0), Charset::DecSpecial);
  EXPECT_TRUE(term.t.modes().get(Mode::Origin));
  term.t.restore_cursor();  // the saved state stays for a second restore
  EXPECT_EQ(term.cursor(), (Pos{2, 9}));

  // After a resize the saved position is confined to the screen.
  term.t.resize(5, 2);
  term.t.restore_cursor();
  EXPECT_EQ(term.cursor(), (Pos{1, 4}));

  // Nothing saved: home, default pen, charsets, origin off.
  Term fresh(10, 4);
  fresh.t.set_attribute({.kind = SgrAttribute::Kind::Italic});
  fresh.t.configure_charset(CharsetSlot::G1, Charset::British);
  fresh.t.set_mode(Mode::Origin, true);
  fresh.move_to(3, 3);
  fresh.t.restore_cursor();
  EXPECT_EQ(fresh.cursor(), (Pos{0, 0}));
  EXPECT_TRUE(fresh.t.screen().cursor().pen.is_default());
  EXPECT_EQ(fresh.t.screen().cursor().charsets, CharsetState{});
  EXPECT_FALSE(fresh.t.modes().get(Mode::Origin));
}

TEST(ActionsTest, AlignmentTest) {
  Term term(5, 3);
  term.feed("ab\r\ncd");
  // Foreground, background, bold, curly underline and underline colour go onto the pen. The
  // margins and origin mode that follow are what DECALN must reset.
  term.t.set_attribute({.kind = SgrAttribute::Kind::Foreground, .color = Color::palette(1)});
  term.t.set_attribute({.kind = SgrAttribute::Kind::Background, .color = Color::palette(4)});
  term.t.set_attribute({.kind = SgrAttribute::Kind::Bold});
  term.t.set_attribute({.kind = SgrAttribute::Kind::Underline, .underline = Underline::Curly});
  term.t.set_attribute({.kind = SgrAttribute::Kind::UnderlineColor, .color = Color::palette(2)});
  term.t.set_top_bottom_margin(2, 3);
  term.t.set_mode(Mode::Origin, true);
  term.move_to(2, 3);
  term.t.decaln();
  ASSERT_TRUE(term.t.check_invariants());
  // Every cell becomes 'E', the cursor goes home, the region covers the screen and origin mode is
  // off. The pen keeps only its two colours; bold, underline and underline colour are dropped. The
  // filled cells carry that same pen.
  EXPECT_EQ(term.text(), (Rows{"EEEEE", "EEEEE", "EEEEE"}));
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  EXPECT_EQ(term.t.region(), (Region{0, 2, 0, 4}));
  EXPECT_FALSE(term.t.modes().get(Mode::Origin));
  Style want{};
  want.fg = Color::palette(1);
  want.bg = Color::palette(4);
  EXPECT_EQ(term.t.screen().cursor().pen, want);
  const auto& store = term.t.screen().store();
  EXPECT_EQ(store.styles().get(store.active(2).cells[4].style).style, want);
}

TEST(ActionsTest, FullResetKeepsOnlyColours) {
  Term term(20, 4);
  term.t.set_scrollback_budget(100000);
  // Six lines on four rows put two into history, which the reset must clear.
  term.feed("1\r\n2\r\n3\r\n4\r\n5\r\nx");
  // Sets palette entry 3 to {1, 2, 3}. The colours are what must survive the reset.
  const ColorOp set_palette{.kind = ColorOp::Kind::Set, .target = {.kind = ColorTarget::Kind::Palette, .index = 3},
                            .rgb = {1, 2, 3}};
  // The span holds just the one operation.
  term.t.color_operations({&set_palette, 1}, OscTerminator::Bel);
  term.t.set_attribute({.kind = SgrAttribute::Kind::Bold});
  term.t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
  term.t.invoke_charset(CharsetBank::GL, CharsetSlot::G1, true);
  term.t.save_cursor();
  term.t.kitty_keyboard_push(5);
  term.t.set_protected_mode(ProtectedMode::Iso);
  term.t.set_cursor_style({.value = 5});
  term.t.set_mode(Mode::Insert, true);
  // BracketedPaste is saved off, set on and saved again, so its saved value is on. The reset must
  // bring that back to the default as well.
  term.t.save_mode(Mode::BracketedPaste);
  term.t.set_mode(Mode::BracketedPaste, true);
  term.t.save_mode(Mode::BracketedPaste);
  term.t.set_mode(Mode::MouseAny, true);
  term.t.set_mode(Mode::MouseSgr, true);
  term.t.set_mouse_shift_capture(true);
  term.t.set_modify_key_format(ModifyKeyFormat::OtherKeysNumeric);
  term.t.set_status_display(StatusDisplay::StatusLine);
  term.t.tab_clear(TabClear::All);
  term.t.set_top_bottom_margin(2, 3);
  term.t.hyperlink_start({.uri = "http://x", .id = ""});
  // The switch to the alternate screen comes last, so the reset must leave it as well as clear
  // everything above.
  term.t.set_mode(Mode::AltScreenSaveCursorClear, true);
  term.feed("alt");

  term.t.full_reset();
  ASSERT_TRUE(term.t.check_invariants());
  const Terminal& t = term.t;
  EXPECT_FALSE(t.alternate_active());
  // alternate() returns null after the reset, so the alternate screen is gone, not just inactive.
  EXPECT_EQ(t.alternate(), nullptr);
  EXPECT_EQ(t.screen().store().history(), 0u);
  EXPECT_EQ(term.text(), (Rows{"", "", "", ""}));
  const Cursor& c = t.screen().cursor();
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  EXPECT_TRUE(c.pen.is_default());
  EXPECT_EQ(c.link, 0u);
  EXPECT_EQ(c.charsets, CharsetState{});
  EXPECT_FALSE(c.protect);
  EXPECT_EQ(c.shape, CursorShape::Block);
  EXPECT_FALSE(t.screen().saved.has_value());
  EXPECT_EQ(t.screen().kitty.current(), 0);
  EXPECT_EQ(t.screen().protected_mode, ProtectedMode::Off);
  // Each mode, and each saved mode value, returns to its default in mode_table.
  for (const auto& info : mode_table) {
    SCOPED_TRACE(info.number);
    EXPECT_EQ(t.modes().get(info.mode), info.default_value);
    EXPECT_EQ(t.modes().saved(info.mode), info.default_value);
  }
  EXPECT_EQ(t.mouse_event(), MouseEvent::None);
  EXPECT_EQ(t.mouse_format(), MouseFormat::Default);
  EXPECT_EQ(t.mouse_shift_capture(), MouseShiftCapture::Unset);
  EXPECT_FALSE(t.modify_other_keys_numeric());
  EXPECT_EQ(t.status_display(), StatusDisplay::Main);
  // 20 columns give the default stops 8 and 16 again, although all stops were cleared.
  EXPECT_EQ(tab_columns(t), (std::vector<int>{8, 16}));
  EXPECT_EQ(t.region(), (Region{0, 3, 0, 19}));
  // No previous character remains, so REP does nothing right after a reset.
  EXPECT_FALSE(t.previous_char().has_value());
  EXPECT_EQ(t.colors().palette[3], (Rgb{1, 2, 3}));  // colours stay
  // The mask bit for entry 3 stays set along with the colour.
  EXPECT_TRUE(t.colors().mask.test(3));
  EXPECT_EQ(t.scrollback_budget(), 100000u);
  // Text printed after the reset lands at the home position.
  term.feed("after");
  EXPECT_EQ(term.text()[0], "after");
}

TEST(ActionsTest, KittyKeyboardStack) {
  Term term(10, 2);
  const KittyStack& k = term.t.screen().kitty;
  for (std::uint8_t f = 1; f <= 9; ++f) term.t.kitty_keyboard_push(f);  // nine: the oldest goes
  EXPECT_EQ(k.current(), 9);
  // Pushes go round a ring of eight slots, with slot 0 holding the starting entry. Pushes 1-7 fill
  // slots 1-7, 8 lands in slot 0, and 9 lands in slot 1, overwriting the 1.
  EXPECT_EQ(k.flags, (std::array<std::uint8_t, 8>{8, 9, 2, 3, 4, 5, 6, 7}));
  term.t.kitty_keyboard_pop(0);  // nothing
  EXPECT_EQ(k.current(), 9);
  // Popping two from slot 1 goes back round to slot 7, whose flags are 7.
  term.t.kitty_keyboard_pop(2);
  EXPECT_EQ(k.current(), 7);
  // 7 OR 0x18 gives 0x1F. Clearing the bits 0x03 from 0x1F then gives 0x1C.
  term.t.kitty_keyboard_set(KittySetMode::Or, 0x18);
  EXPECT_EQ(k.current(), 0x1F);
  term.t.kitty_keyboard_set(KittySetMode::Not, 0x03);
  EXPECT_EQ(k.current(), 0x1C);
  term.t.kitty_keyboard_set(KittySetMode::Set, 0xFF);  // kept to 5 bits
  EXPECT_EQ(k.current(), 0x1F);
  term.t.kitty_keyboard_push(0xFF);
  EXPECT_EQ(k.current(), 0x1F);
  term.t.kitty_keyboard_pop(8);  // eight or more: all entries and the index
  EXPECT_EQ(k.flags, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(k.index, 0);

  // Each screen has its own stack.
  term.t.kitty_keyboard_push(3);
  term.t.set_mode(Mode::AltScreen, true);
  EXPECT_EQ(term.t.screen().kitty.current(), 0);
  term.t.kitty_keyboard_push(6);
  term.t.set_mode(Mode::AltScreen, false);
  EXPECT_EQ(term.t.screen().kitty.current(), 3);
}

TEST(ActionsTest, CursorStyle) {
  struct Case {
    std::uint8_t value;
    CursorShape shape;
    bool blinking;
  };
  // Of the values 0-6, three give a block, and 1, 3 and 5 blink.
  const std::vector<Case> cases = {
      {0, CursorShape::Block, false},     {1, CursorShape::Block, true},      {2, CursorShape::Block, false},
      {3, CursorShape::Underline, true},  {4, CursorShape::Underline, false}, {5, CursorShape::Bar, true},
      {6, CursorShape::Bar, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Term term(4, 2);
    // Each case starts from 3, a blinking underline, so every value must set both the shape and
    // the blink flag.
    term.t.set_cursor_style({.value = 3});
    term.t.set_cursor_style({.value = c.value});
    EXPECT_EQ(term.t.screen().cursor().shape, c.shape);
    EXPECT_EQ(term.t.modes().get(Mode::CursorBlinking), c.blinking);
  }
}

TEST(ActionsTest, AttributesOntoThePen) {
  using K = SgrAttribute::Kind;
  struct Case {
    const char* name;
    std::vector<SgrAttribute> attrs;
    std::function<void(Style&)> want;
  };
  // In "flags and their resets", ResetInverse and ResetOverline clear only their own flags; blink,
  // invisible and strikethrough stay. "unknown" changes nothing, and "reset" returns to a default
  // pen.
  const std::vector<Case> cases = {
      {"bold faint italic", {{.kind = K::Bold}, {.kind = K::Faint}, {.kind = K::Italic}},
       [](Style& s) { s.set(Bold, true); s.set(Faint, true); s.set(Italic, true); }},
      {"22 ends bold and faint", {{.kind = K::Bold}, {.kind = K::Faint}, {.kind = K::ResetBoldFaint}}, [](Style&) {}},
      {"flags and their resets",
       {{.kind = K::Blink}, {.kind = K::Inverse}, {.kind = K::Invisible}, {.kind = K::Strikethrough},
        {.kind = K::Overline}, {.kind = K::ResetInverse}, {.kind = K::ResetOverline}},
       [](Style& s) { s.set(Blink, true); s.set(Invisible, true); s.set(Strikethrough, true); }},
      {"double underline (21, 4:2)", {{.kind = K::Underline, .underline = Underline::Double}},
       [](Style& s) { s.underline = Underline::Double; }},
      {"underline none (24, 4:0)",
       {{.kind = K::Underline, .underline = Underline::Curly}, {.kind = K::Underline, .underline = Underline::None}},
       [](Style&) {}},
      {"colours", {{.kind = K::Foreground, .color = Color::palette(9)}, {.kind = K::Background, .color = Color::rgb({1, 2, 3})},
                   {.kind = K::UnderlineColor, .color = Color::palette(200)}},
       [](Style& s) { s.fg = Color::palette(9); s.bg = Color::rgb({1, 2, 3}); s.underline_color = Color::palette(200); }},
      {"colour resets",
       {{.kind = K::Foreground, .color = Color::palette(9)}, {.kind = K::Background, .color = Color::palette(1)},
        {.kind = K::UnderlineColor, .color = Color::palette(2)}, {.kind = K::ResetForeground},
        {.kind = K::ResetBackground}, {.kind = K::ResetUnderlineColor}},
       [](Style&) {}},
      {"unknown leaves the pen", {{.kind = K::Italic}, {.kind = K::Unknown}}, [](Style& s) { s.set(Italic, true); }},
      {"reset", {{.kind = K::Italic}, {.kind = K::Foreground, .color = Color::palette(1)}, {.kind = K::Reset}}, [](Style&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(4, 2);
    // Attributes are applied in order, so a later one overrides an earlier one.
    for (const auto& a : c.attrs) term.t.set_attribute(a);
    Style want{};
    c.want(want);
    EXPECT_EQ(term.t.screen().cursor().pen, want);
  }
}

TEST(ActionsTest, CharsetDesignationAndShifts) {
  struct Case {
    const char* name;
    Action run;
    std::string text;
    std::string want;
  };
  // In "SO and SI", G1 holds DEC special graphics. SO shifts GL to G1 for the middle 'q' only, and
  // SI shifts back: "q", the line character, "q". The single shifts (the false flag) map only the
  // next character.
  const std::vector<Case> cases = {
      {"G0 DEC special graphics", [](Terminal& t) { t.configure_charset(CharsetSlot::G0, Charset::DecSpecial); },
       "lqk#", "\u250c\u2500\u2510#"},
      {"G0 British", [](Terminal& t) { t.configure_charset(CharsetSlot::G0, Charset::British); }, "#q", "\u00a3q"},
      {"G0 ASCII back", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
         t.configure_charset(CharsetSlot::G0, Charset::Ascii);
       }, "q", "q"},
      {"SO and SI", [](Terminal& t) { t.configure_charset(CharsetSlot::G1, Charset::DecSpecial); },
       "q\x0eq\x0fq", "q\u2500q"},
      {"LS2 then LS3", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G2, Charset::DecSpecial);
         t.configure_charset(CharsetSlot::G3, Charset::British);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G2, true);
       }, "q#", "\u2500#"},
      {"LS3", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G3, Charset::British);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G3, true);
       }, "#q", "\u00a3q"},
      {"SS2 maps one character", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G2, Charset::DecSpecial);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G2, false);
       }, "qq", "\u2500q"},
      {"SS3 maps one character", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G3, Charset::DecSpecial);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G3, false);
       }, "xx", "\u2502x"},
      {"GR shifts leave UTF-8 text alone", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G1, Charset::DecSpecial);
         t.invoke_charset(CharsetBank::GR, CharsetSlot::G1, true);
       }, "q\xc3\xa9", "q\u00e9"},
      {"non-ASCII is never mapped", [](Terminal& t) { t.configure_charset(CharsetSlot::G0, Charset::DecSpecial); },
       "\xe2\x82\xac", "\u20ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(10, 1);
    // The charset setup runs before the text, so the text is mapped through it.
    c.run(term.t);
    term.feed(c.text);
    EXPECT_EQ(term.text()[0], c.want);
  }
  Term term(10, 1);
  // GR and GL are recorded independently: setting GL to G1 leaves GR at G3.
  term.t.invoke_charset(CharsetBank::GR, CharsetSlot::G3, true);
  term.t.invoke_charset(CharsetBank::GL, CharsetSlot::G1, true);
  EXPECT_EQ(term.t.screen().cursor().charsets.gr, CharsetSlot::G3);
  EXPECT_EQ(term.t.screen().cursor().charsets.gl, CharsetSlot::G1);
}

TEST(ActionsTest, SmallTerminalSettings) {
  Term term(10, 2);
  // Turning ISO protection on marks the cursor and sets the screen's mode. Turning it off clears
  // only the cursor's flag; the screen's mode stays Iso.
  term.t.set_protected_mode(ProtectedMode::Iso);
  EXPECT_TRUE(term.t.screen().cursor().protect);
  term.t.set_protected_mode(ProtectedMode::Off);
  EXPECT_FALSE(term.t.screen().cursor().protect);
  EXPECT_EQ(term.t.screen().protected_mode, ProtectedMode::Iso);
  term.t.set_protected_mode(ProtectedMode::Dec);
  EXPECT_EQ(term.t.screen().protected_mode, ProtectedMode::Dec);

  // The numeric form turns modify_other_keys_numeric on, and the plain form turns it off.
  term.t.set_modify_key_format(ModifyKeyFormat::OtherKeysNumeric);
  EXPECT_TRUE(term.t.modify_other_keys_numeric());
  term.t.set_modify_key_format(ModifyKeyFormat::OtherKeys);
  EXPECT_FALSE(term.t.modify_other_keys_numeric());
  term.t.set_mouse_shift_capture(false);
  EXPECT_EQ(term.t.mouse_shift_capture(), MouseShiftCapture::Off);
  term.t.set_mouse_shift_capture(true);
  EXPECT_EQ(term.t.mouse_shift_capture(), MouseShiftCapture::On);
  term.t.set_status_display(StatusDisplay::StatusLine);
  EXPECT_EQ(term.t.status_display(), StatusDisplay::StatusLine);
  term.t.set_mouse_shape(MouseShape::Pointer);
  EXPECT_EQ(term.t.mouse_shape(), MouseShape::Pointer);
}

// The same actions reached through the parser from real byte sequences.
TEST(ActionsTest, SequencesInTheByteStream) {
  using Check = std::function<void(const Terminal&)>;
  // One scenario fed through the parser: the text and cursor it leaves, plus an optional extra
  // check.
  struct Case {
    const char* name;
    std::uint16_t cols, rows;
    std::string input;
    Rows want;
    Pos cursor;
    Check check = nullptr;
  };
  // A character two columns wide, which cannot start in the last column of a row.
  const std::string wide = "\xe7\x95\x8c";
  // Printing "5" leaves the cursor at {4, 1}. "CSI 2 S" and "CSI T" then move the rows but not the
  // cursor, which stays at {4, 1}.
  const std::string five = "1\r\n2\r\n3\r\n4\r\n5";  // five rows, cursor on the last
  // Region values read {top, bottom, left, right}.
  const auto region = [](Region r) { return [r](const Terminal& t) { EXPECT_EQ(t.region(), r); }; };
  // The expected pen starts as the default Style, and only what the mutator sets may differ.
  const auto pen = [](std::function<void(Style&)> f) {
    return [f](const Terminal& t) {
      Style want{};
      f(want);
      EXPECT_EQ(t.screen().cursor().pen, want);
    };
  };
  // Some traces. "CSI 3 G, CSI 2 `, CSI 4 d, CSI 3 a, CSI e" go to column 2, then column 1, row 3,
  // column 4, row 4. "HT with no stop": columns 1-5, stop 8 lies past margin 5, so both tabs reach
  // 5. "IL inside a region": rows 1-3, a blank at row 2, "4" dropped, "5" untouched. "IND, NEL and
  // RI" leave "ad", " b", "c".
  const std::vector<Case> cases = {
      {"CSI A and CSI 0 A move up one", 4, 5, five + "\033[A\033[0A", {"1", "2", "3", "4", "5"}, {2, 1}},
      {"CSI 0 L, M, S, T, P, I do nothing", 4, 5, five + "\033[2;1H\033[0L\033[0M\033[0S\033[0T\033[0P\033[0I",
       {"1", "2", "3", "4", "5"}, {1, 0}},
      {"CSI L inserts one line", 4, 5, five + "\033[2;1H\033[L", {"1", "", "2", "3", "4"}, {1, 0}},
      {"CSI 2 M deletes two", 4, 5, five + "\033[2;1H\033[2M", {"1", "4", "5", "", ""}, {1, 0}},
      {"CSI 2 S and CSI T", 4, 5, five + "\033[2S\033[T", {"", "3", "4", "5", ""}, {4, 1}},
      {"CSI 5;H is row 5, CSI ;5H column 5", 10, 6, "\033[5;H\033[;5H", {"", "", "", "", "", ""}, {0, 4}},
      {"CNL and CPL", 10, 6, "\033[3;5H\033[2E\033[F", {"", "", "", "", "", ""}, {3, 0}},
      {"CHA, HPA, VPA, HPR, VPR", 10, 6, "\033[3G\033[2`\033[4d\033[3a\033[e", {"", "", "", "", "", ""}, {4, 4}},
      {"HT with no stop moves to the right margin", 12, 1, "\033[?69h\033[2;6s\t\tx", {"     x"}, {0, 5}},
      {"CSI 0 g on a column without a stop", 20, 1, "\033[3G\033[0g\r\tx", {"        x"}, {0, 9}},
      {"CSI 2 W clears the stop at the cursor", 20, 1, "\033[9G\033[2W\r\tx", {"                x"}, {0, 17},
       [](const Terminal& t) { EXPECT_FALSE(t.tabs().is_set(8)); }},
      {"HTS, CSI W, CBT, CSI 3 g, CSI ? 5 W", 20, 1, "\033[4G\033H\033[6G\033[W\033[Z\033[3g\033[?5W",
       {""}, {0, 3}, [](const Terminal& t) { EXPECT_TRUE(t.tabs().is_set(8) && !t.tabs().is_set(3)); }},
      {"CSI 10;5 r changes nothing", 10, 6, "\033[3;4H\033[10;5r", {"", "", "", "", "", ""}, {2, 3},
       region({0, 5, 0, 9})},
      {"CSI 2;5 r sets rows 2 to 5 and homes", 10, 6, "\033[3;4H\033[2;5r", {"", "", "", "", "", ""}, {0, 0},
       region({1, 4, 0, 9})},
      {"CSI 5;10 s needs mode 69; CSI s saves the cursor", 10, 2, "\033[2;3H\033[5;10s\033[s\033[H\033[u", {"", ""},
       {1, 2}, region({0, 1, 0, 9})},
      {"CSI s under mode 69 resets the margins", 10, 2, "\033[?69h\033[3;6s\033[2;3H\033[s", {"", ""}, {0, 0},
       region({0, 1, 0, 9})},
      {"CSI 0 SP q is a steady block", 4, 1, "\033[5 q\033[0 q", {""}, {0, 0},
       [](const Terminal& t) {
         // The blinking bar from 5 must turn into a block with blinking off.
         EXPECT_EQ(t.screen().cursor().shape, CursorShape::Block);
         EXPECT_FALSE(t.modes().get(Mode::CursorBlinking));
       }},
      {"CSI 6 SP q is a steady bar", 4, 1, "\033[1 q\033[6 q", {""}, {0, 0},
       [](const Terminal& t) {
         // The blinking block from 1 must turn into a bar with blinking off.
         EXPECT_EQ(t.screen().cursor().shape, CursorShape::Bar);
         EXPECT_FALSE(t.modes().get(Mode::CursorBlinking));
       }},
      {"CSI b before any print", 10, 1, "\033[b", {""}, {0, 0}},
      {"x then CSI 3 b", 10, 1, "x\033[3b", {"xxxx"}, {0, 4}},
      {"ESC # 8", 4, 3, "\033[2;3r\033[?6h\033#8", {"EEEE", "EEEE", "EEEE"}, {0, 0},
       [](const Terminal& t) {
         // The region returns to the full 4x3 screen and origin mode is off after DECALN.
         EXPECT_EQ(t.region(), (Region{0, 2, 0, 3}));
         EXPECT_FALSE(t.modes().get(Mode::Origin));
       }},
      {"CSI ? 3 h needs mode 40", 80, 2, "ab\033[?3h", {"ab", ""}, {0, 2},
       [](const Terminal& t) { EXPECT_EQ(t.cols(), 80); }},
      {"CSI ? 40 h then CSI ? 3 h", 80, 2, "ab\033[?40h\033[?3h", {"", ""}, {0, 0},
       [](const Terminal& t) { EXPECT_EQ(t.cols(), 132); }},
      {"LNM: LF also returns", 10, 3, "\033[20hab\ncd", {"ab", "cd", ""}, {1, 2}},
      {"SGR 21 is double underline", 4, 1, "\033[21m", {""}, {0, 0},
       pen([](Style& s) { s.underline = Underline::Double; })},
      {"SGR 4:3 curly, 4:7 single", 4, 1, "\033[4:3m\033[4:7m", {""}, {0, 0},
       pen([](Style& s) { s.underline = Underline::Single; })},
      {"SGR 38;5 without an index leaves the pen", 4, 1, "\033[1m\033[38;5m", {""}, {0, 0},
       pen([](Style& s) { s.set(Bold, true); })},
      {"SGR colon colours", 4, 1, "\033[38:2::10:20:30;48:5:100;58:2::1:2:3m", {""}, {0, 0},
       pen([](Style& s) {
         // The empty field after 2 is passed over, so 10, 20 and 30 are the channels. The
         // underline colour takes the 58 form the same way.
         s.fg = Color::rgb({10, 20, 30});
         s.bg = Color::palette(100);
         s.underline_color = Color::rgb({1, 2, 3});
       })},
      {"nine kitty pushes keep eight", 4, 1, "\033[>1u\033[>2u\033[>3u\033[>4u\033[>5u\033[>6u\033[>7u\033[>8u\033[>9u\033[<8u",
       {""}, {0, 0}, [](const Terminal& t) { EXPECT_EQ(t.screen().kitty.current(), 0); }},
      {"kitty pop 0 does nothing", 4, 1, "\033[>5u\033[<0u", {""}, {0, 0},
       [](const Terminal& t) { EXPECT_EQ(t.screen().kitty.current(), 5); }},
      {"ECH 5 at the last column", 5, 1, "abcde\033[5X", {"abcd"}, {0, 4}},
      {"ESC V ... ESC W then ED 2 keeps the cells between", 8, 1, "ab\033Vpp\033Wcd\033[2J", {"  pp"}, {0, 6},
       [](const Terminal& t) { EXPECT_EQ(t.screen().protected_mode, ProtectedMode::Iso); }},
      {"DECSCA then DECSED", 8, 1, "ab\033[1\"qpp\033[0\"qcd\033[?2J", {"  pp"}, {0, 6}},
      {"charsets: ESC ( 0, ESC ) A with SO/SI, ESC * 0 with SS2", 12, 1, "q\033(0q\033)A\016#\017q\033(B\033*0\033Nqq",
       {"q\u2500\u00a3\u2500\u2500q"}, {0, 6}},
      {"charsets: LS2 and LS3", 12, 1, "\033*0\033+A\033nq\033o#\017q", {"\u2500\u00a3q"}, {0, 3}},
      {"1049 keeps the primary beneath", 6, 2, "main\033[?1049h\033[Halt", {"alt", ""}, {0, 3},
       [](const Terminal& t) { EXPECT_EQ(test::active_text(t.primary()), (Rows{"main", ""})); }},
      {"1049 back restores the cursor", 6, 2, "main\033[?1049h\033[2;2Halt\033[?1049l", {"main", ""}, {0, 4}},
      {"IL inside a region", 4, 5, five + "\033[2;4r\033[3;1H\033[L", {"1", "2", "", "3", "5"}, {2, 0}},
      {"wide character at the right edge", 5, 2, "abcd" + wide, {"abcd", wide}, {1, 2}},
      {"RIS", 10, 2, "\033[1m\033[2;2r\033[?7lab\033c", {"", ""}, {0, 0},
       [](const Terminal& t) {
         // After RIS, autowrap is on again, the pen is default and the margins span the 10x2
         // screen.
         EXPECT_TRUE(t.modes().get(Mode::Wraparound));
         EXPECT_TRUE(t.screen().cursor().pen.is_default());
         EXPECT_EQ(t.region(), (Region{0, 1, 0, 9}));
       }},
      {"RIS keeps a palette change", 10, 1, "\033]4;1;rgb:12/34/56\007\033c", {""}, {0, 0},
       [](const Terminal& t) { EXPECT_EQ(t.colors().palette[1], (Rgb{0x12, 0x34, 0x56})); }},
      {"XTSAVE and XTRESTORE re-apply the side effect", 10, 2, "\033[?6h\033[?6s\033[?6l\033[2;3H\033[?6r", {"", ""}, {0, 0},
       [](const Terminal& t) { EXPECT_TRUE(t.modes().get(Mode::Origin)); }},
      {"DECSC and DECRC", 10, 2, "\033[2;5H\0337\033[H\0338", {"", ""}, {1, 4}},
      {"IND, NEL and RI", 10, 3, "a\033Db\033Ec\033M\033Md", {"ad", " b", "c"}, {0, 2}},
  };
  // A fresh terminal per case; the trace names the case that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(c.cols, c.rows);
    term.feed(c.input);
    EXPECT_EQ(term.text(), c.want);
    EXPECT_EQ(term.cursor(), c.cursor);
    if (c.check) c.check(term.t);
  }
}

// Every SGR form onto the pen, through the parser; each case starts from a
// pen with bold, italic and a red foreground.
TEST(ActionsTest, SgrFormsOntoThePen) {
  struct Case {
    const char* params;
    std::function<void(Style&)> change;
  };
  // Builders for the expected change: each one returns a mutator that sets one field of the
  // expected Style.
  const auto flag = [](StyleFlag f, bool on) { return [f, on](Style& s) { s.set(f, on); }; };
  const auto ul = [](Underline u) { return [u](Style& s) { s.underline = u; }; };
  const auto fg = [](Color c) { return [c](Style& s) { s.fg = c; }; };
  const auto bg = [](Color c) { return [c](Style& s) { s.bg = c; }; };
  const auto ulc = [](Color c) { return [c](Style& s) { s.underline_color = c; }; };
  const auto none = [](Style&) {};
  // Some cases traced. "22" clears bold and leaves italic and red. "38;5" lacks its index and
  // changes nothing. "4:7" is not an underline style listed here and gives single. "39" gives the
  // default Color{}. Codes such as 10, 20 or 60 leave the pen as it was.
  const std::vector<Case> cases = {
      {"", [](Style& s) { s = Style{}; }},
      {"0", [](Style& s) { s = Style{}; }},
      {"2", flag(Faint, true)},
      {"4", ul(Underline::Single)},
      {"4:1", ul(Underline::Single)},
      {"21", ul(Underline::Double)},
      {"4:2", ul(Underline::Double)},
      {"4:3", ul(Underline::Curly)},
      {"4:4", ul(Underline::Dotted)},
      {"4:5", ul(Underline::Dashed)},
      {"4:7", ul(Underline::Single)},
      {"4:3;24", ul(Underline::None)},
      {"4:3;4:0", ul(Underline::None)},
      {"5", flag(Blink, true)},
      {"6", flag(Blink, true)},
      {"7", flag(Inverse, true)},
      {"8", flag(Invisible, true)},
      {"9", flag(Strikethrough, true)},
      {"53", flag(Overline, true)},
      {"22", flag(Bold, false)},
      {"23", flag(Italic, false)},
      {"5;25", none},
      {"7;27", none},
      {"8;28", none},
      {"9;29", none},
      {"53;55", none},
      {"34", fg(Color::palette(4))},
      {"97", fg(Color::palette(15))},
      {"41", bg(Color::palette(1))},
      {"107", bg(Color::palette(15))},
      {"38;5;200", fg(Color::palette(200))},
      {"48;5;17", bg(Color::palette(17))},
      {"58;5;9", ulc(Color::palette(9))},
      {"38;2;1;2;3", fg(Color::rgb({1, 2, 3}))},
      {"48;2;4;5;6", bg(Color::rgb({4, 5, 6}))},
      {"58;2;7;8;9", ulc(Color::rgb({7, 8, 9}))},
      {"38:2::1:2:3", fg(Color::rgb({1, 2, 3}))},
      {"48:5:100", bg(Color::palette(100))},
      {"39", fg(Color{})},
      {"44;49", none},
      {"58;5;1;59", none},
      {"38;5", none},
      {"38;7;1", none},
      {"10", none},
      {"20", none},
      {"26", none},
      {"51", none},
      {"60", none},
      {"99", none},
      {"108", none},
      {"1:2:3", none},
      {"1:2;3", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Term term(4, 1);
    // The starting pen: bold, italic and palette foreground 1.
    term.feed("\033[1;3;31m");
    term.feed(std::string("\033[") + c.params + "m");
    // The expected pen is the starting pen with only the case's change applied.
    Style want{};
    want.set(Bold, true);
    want.set(Italic, true);
    want.fg = Color::palette(1);
    c.change(want);
    EXPECT_EQ(term.t.screen().cursor().pen, want);
  }
}

TEST(ActionsTest, KeyboardAndDisplaySettingsThroughTheParser) {
  Term term(10, 1);
  // "CSI > 4 ; 2 m" turns the numeric form on, and "CSI > 4 m" turns it off.
  term.feed("\033[>4;2m");
  EXPECT_TRUE(term.t.modify_other_keys_numeric());
  term.feed("\033[>4m");
  EXPECT_FALSE(term.t.modify_other_keys_numeric());
  term.feed("\033[>4;2m\033[>n");  // CSI > n goes back to legacy
  EXPECT_FALSE(term.t.modify_other_keys_numeric());
  // "CSI 1 $ }" selects the status line, and "CSI 0 $ }" goes back to the main display.
  term.feed("\033[1$}");
  EXPECT_EQ(term.t.status_display(), StatusDisplay::StatusLine);
  // "CSI > 1 s" turns shift capture on.
  term.feed("\033[0$}\033[>1s");
  EXPECT_EQ(term.t.status_display(), StatusDisplay::Main);
  EXPECT_EQ(term.t.mouse_shift_capture(), MouseShiftCapture::On);
  // "=5;1" sets the flags to 5. "=2;2" ORs in 2, giving 7. "=1;3" clears bit 1, giving 6.
  term.feed("\033[=5;1u\033[=2;2u\033[=1;3u");
  EXPECT_EQ(term.t.screen().kitty.current(), 6);
  // One sequence sets both modes, 1000 for the event mode and 1006 for the format.
  term.feed("\033[?1000;1006h");
  EXPECT_EQ(term.t.mouse_event(), MouseEvent::Normal);
  EXPECT_EQ(term.t.mouse_format(), MouseFormat::Sgr);
}

// Every action with random arguments, in random order, on a small terminal
// that also resizes: after each one the cursor and the margins lie inside the
// screen and the cell and style bookkeeping holds.
TEST(ActionsTest, RandomActionsKeepTheStateValid) {
  // A fixed seed, so a reported step always replays the same calls.
  std::mt19937 rng(20240607);
  // Counts are 0, small, near the screen's size or any 16-bit value, one band per rng() % 4.
  const auto count = [&] {
    switch (rng() % 4) {
      case 0: return std::uint16_t{0};
      case 1: return static_cast<std::uint16_t>(1 + rng() % 3);
      case 2: return static_cast<std::uint16_t>(rng() % 20);
      default: return static_cast<std::uint16_t>(rng());
    }
  };
  // Any mode the table lists, for the random set, save and restore actions.
  const auto any_mode = [&] { return mode_table[rng() % mode_table.size()].mode; };
  // Each lambda draws its own arguments from rng when it runs, and its position in the list is
  // what a failure reports.
  const std::vector<Action> actions = {
      [&](Terminal& t) { t.print(U'a' + rng() % 26); },
      [&](Terminal& t) { t.print(U'\u754c'); },
      [&](Terminal& t) { t.print(U'\u0301'); },
      [&](Terminal& t) {
        // The text is handed over as a byte span.
        const std::string s = "run of text";
        t.print_ascii({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      },
      [&](Terminal& t) { t.print_repeat(count() % 50); },
      [&](Terminal& t) { t.backspace(); },
      [&](Terminal& t) { t.carriage_return(); },
      [&](Terminal& t) { t.linefeed(); },
      [&](Terminal& t) { t.index(); },
      [&](Terminal& t) { t.next_line(); },
      [&](Terminal& t) { t.reverse_index(); },
      [&](Terminal& t) { t.horizontal_tab(count()); },
      [&](Terminal& t) { t.horizontal_tab_back(count()); },
      [&](Terminal& t) { t.cursor_up(count()); },
      [&](Terminal& t) { t.cursor_down(count()); },
      [&](Terminal& t) { t.cursor_left(count()); },
      [&](Terminal& t) { t.cursor_right(count()); },
      [&](Terminal& t) { t.cursor_position({.row = count(), .col = count()}); },
      [&](Terminal& t) { t.cursor_column(count()); },
      [&](Terminal& t) { t.cursor_row(count()); },
      [&](Terminal& t) { t.cursor_column_relative(count()); },
      [&](Terminal& t) { t.cursor_row_relative(count()); },
      [&](Terminal& t) { t.erase_display(static_cast<EraseDisplay>(rng() % 5), rng() % 2); },
      [&](Terminal& t) { t.erase_line(static_cast<EraseLine>(rng() % 3), rng() % 2); },
      [&](Terminal& t) { t.erase_chars(count()); },
      [&](Terminal& t) { t.delete_chars(count()); },
      [&](Terminal& t) { t.insert_blanks(count()); },
      [&](Terminal& t) { t.insert_lines(count()); },
      [&](Terminal& t) { t.delete_lines(count()); },
      [&](Terminal& t) { t.scroll_up(count()); },
      [&](Terminal& t) { t.scroll_down(count()); },
      [&](Terminal& t) { t.tab_set(); },
      [&](Terminal& t) { t.tab_clear(static_cast<TabClear>(rng() % 2)); },
      [&](Terminal& t) { t.tab_reset(); },
      [&](Terminal& t) { t.set_mode(any_mode(), rng() % 2); },
      [&](Terminal& t) { t.set_mode(Mode::LeftRightMargins, true); },
      [&](Terminal& t) { t.set_mode(Mode::Origin, rng() % 2); },
      [&](Terminal& t) { t.set_mode(Mode::Enable132Columns, true); },
      [&](Terminal& t) { t.save_mode(any_mode()); },
      [&](Terminal& t) { t.restore_mode(any_mode()); },
      [&](Terminal& t) { t.set_top_bottom_margin(count() % 12, count() % 12); },
      [&](Terminal& t) { t.set_left_right_margin(count() % 20, count() % 20); },
      [&](Terminal& t) { t.set_left_right_margin_ambiguous(); },
      [&](Terminal& t) { t.save_cursor(); },
      [&](Terminal& t) { t.restore_cursor(); },
      [&](Terminal& t) { t.decaln(); },
      [&](Terminal& t) { if (rng() % 8 == 0) t.full_reset(); },
      [&](Terminal& t) { t.configure_charset(static_cast<CharsetSlot>(rng() % 4), static_cast<Charset>(rng() % 4)); },
      [&](Terminal& t) { t.invoke_charset(static_cast<CharsetBank>(rng() % 2), static_cast<CharsetSlot>(rng() % 4), rng() % 2); },
      [&](Terminal& t) {
        // A few background colours, so the blanks left by erases carry non-default styles.
        t.set_attribute({.kind = SgrAttribute::Kind::Background, .color = Color::palette(static_cast<std::uint8_t>(rng() % 3))});
      },
      [&](Terminal& t) { t.set_attribute({.kind = static_cast<SgrAttribute::Kind>(rng() % 24)}); },
      [&](Terminal& t) { t.set_cursor_style({.value = static_cast<std::uint8_t>(rng() % 8)}); },
      [&](Terminal& t) { t.set_protected_mode(static_cast<ProtectedMode>(rng() % 3)); },
      [&](Terminal& t) { t.kitty_keyboard_push(static_cast<std::uint8_t>(rng())); },
      [&](Terminal& t) { t.kitty_keyboard_pop(count()); },
      [&](Terminal& t) { t.kitty_keyboard_set(static_cast<KittySetMode>(rng() % 3), static_cast<std::uint8_t>(rng())); },
      [&](Terminal& t) { t.hyperlink_start({.uri = rng() % 2 ? "http://a" : "http://b", .id = ""}); },
      [&](Terminal& t) { t.hyperlink_end(); },
      [&](Terminal& t) {
        // Resizes happen in a quarter of the calls, down to a single column or row.
        if (rng() % 4 == 0)
          t.resize(static_cast<std::uint16_t>(1 + rng() % 14), static_cast<std::uint16_t>(1 + rng() % 8));
      },
      [&](Terminal& t) { t.enforce_scrollback_budget(); },
  };
#if defined(QUORL_SANITIZE_BUILD)
  // Fewer steps under the sanitizer build, where each one costs more.
  constexpr int steps = 15000;
#else
  constexpr int steps = 150000;
#endif
  // A 12x6 start, so counts in the 0-19 band land both inside and outside the screen.
  Terminal t(12, 6);
  t.set_scrollback_budget(3000);
  for (int step = 0; step < steps; ++step) {
    // Drawn before the call so the message can name the action.
    const std::size_t which = rng() % actions.size();
    actions[which](t);
    const Cursor& c = t.screen().cursor();
    const Region& r = t.region();
    // Every step must leave the cursor and the region inside the current size, whatever it became.
    ASSERT_TRUE(c.col < t.cols() && c.row < t.rows() && r.top <= r.bottom && r.bottom < t.rows() &&
                r.left <= r.right && r.right < t.cols())
        << "step " << step << " action " << which;
    // The bookkeeping check runs after every single step, not only at the end.
    ASSERT_TRUE(t.check_invariants()) << "step " << step << " action " << which;
  }
}

}  // namespace
}  // namespace quorl::vtcore

namespace quorl::vtcore {
namespace {

// Random escape sequences through the parser, with parameters that are often
// 0, small, near the screen size or huge: after each sequence the cursor and
// the margins lie inside the screen and the bookkeeping holds.
TEST(ActionsTest, RandomSequencesKeepTheStateValid) {
  // A fixed seed, so the byte sequences are the same on every run.
  std::mt19937 rng(777);
  // Omitted, zero, 1-4, 0-15, or up to 69999, which is past the 16-bit range.
  const auto param = [&]() -> std::string {
    switch (rng() % 5) {
      case 0: return "";
      case 1: return "0";
      case 2: return std::to_string(1 + rng() % 4);
      case 3: return std::to_string(rng() % 16);
      default: return std::to_string(rng() % 70000);
    }
  };
  // The first parameter, then up to two more joined by ';'.
  const auto params = [&] {
    std::string out = param();
    for (unsigned n = rng() % 3; n > 0; --n) out += ";" + param();
    return out;
  };
  // Final bytes that, with the markers and intermediates below, reach both known commands and
  // forms nothing handles.
  const std::string finals = "@ABCDEFGHIJKLMPSTXZ`abdefghlmnrsu";
  // Fixed ESC forms, controls, text and mode switches that random CSI building cannot produce.
  const std::vector<std::string> fixed = {
      "\0337", "\0338", "\033#8", "\033D", "\033E", "\033H", "\033M", "\033N", "\033O", "\033V", "\033W",
      "\033n", "\033o", "\033~", "\033(0", "\033)A", "\033*B", "\033c", "\016", "\017", "\r", "\n", "\b",
      "\t", "\xe7\x95\x8c", "e\xcc\x81", "text", "\033[?69h", "\033[?6h", "\033[?40h", "\033[?1049h",
      "\033[?1049l", "\033[?47h", "\033[?1047l", "\033[?45h", "\033[?1045h", "\033[?7l", "\033[?7h", "\033[4h",
      "\033[4l", "\033[20h", "\033[44m", "\033[0m", "\033]8;;http://x\007", "\033]8;;\007", "\033[1\"q",
  };
  // One third of the draws take a fixed sequence. The rest build a CSI with an optional marker,
  // parameters, an optional space or "$", and a final byte.
  const auto sequence = [&]() -> std::string {
    if (rng() % 3 == 0) return fixed[rng() % fixed.size()];
    std::string marker;
    switch (rng() % 6) {
      case 0: marker = "?"; break;
      case 1: marker = ">"; break;
      default: break;
    }
    std::string seq = "\033[" + marker + params();
    if (rng() % 10 == 0) seq += " ";
    if (rng() % 20 == 0) seq += "$";
    return seq + finals[rng() % finals.size()];
  };
  test::StderrCapture quiet;  // unknown forms write their warning lines
#if defined(QUORL_SANITIZE_BUILD)
  constexpr int steps = 8000;
#else
  constexpr int steps = 60000;
#endif
  // Term's stream parses the bytes into term.t.
  Term term(11, 5);
  term.t.set_scrollback_budget(2500);
  for (int step = 0; step < steps; ++step) {
    const std::string seq = sequence();
    term.stream.feed({reinterpret_cast<const std::uint8_t*>(seq.data()), seq.size()});
    // A resize every 5000 steps, with state left by thousands of sequences.
    if (step % 5000 == 4999) term.t.resize(static_cast<std::uint16_t>(1 + rng() % 14), static_cast<std::uint16_t>(1 + rng() % 7));
    const Terminal& t = term.t;
    const Cursor& c = t.screen().cursor();
    const Region& r = t.region();
    // The checks read the active screen, so they also hold while an alternate screen is shown.
    ASSERT_TRUE(c.col < t.cols() && c.row < t.rows() && r.top <= r.bottom && r.bottom < t.rows() &&
                r.left <= r.right && r.right < t.cols())
        << "step " << step;
    ASSERT_TRUE(t.check_invariants()) << "step " << step;
  }
}

}  // namespace
}  // namespace quorl::vtcore

namespace quorl::vtcore {
namespace {

// A link started after the pen had been interned was left off the next
// characters: the cursor kept the interned id of pen without link.
TEST(ActionsTest, HyperlinkStartAppliesToTheNextCharacters) {
  Term term(10, 1);
  // "a" is printed before the link starts, "b" inside it, and "c" after it ends.
  term.feed("a\033]8;;http://x\007b\033]8;;\007c");
  const auto& store = term.t.screen().store();
  // Reads the link id from a cell's interned style; 0 means no link.
  const auto link_of = [&](int col) { return store.styles().get(store.active(0).cells[col].style).link; };
  EXPECT_EQ(link_of(0), 0u);
  // ASSERT, because the next line looks the link up by this id.
  ASSERT_NE(link_of(1), 0u);
  EXPECT_EQ(store.styles().link(link_of(1)).uri, "http://x");
  EXPECT_EQ(link_of(2), 0u);
}

// The terminal's replay as a string, so two replays compare directly.
std::string replay_of(const Terminal& t) {
  ByteBuffer out;
  format_replay(t, out);
  return std::string(out.view());
}

// What the actions leave behind, rendered as a replay and fed to a fresh
// terminal, renders the same replay again. Two things the replay cannot carry
// are kept out: origin mode (its homing moves the cursor the replay has just
// placed, and its margins shift the tab stops written after it) and the
// alternate screen (the receiver carries G1-G3 and protection over from the
// primary screen).
TEST(ActionsTest, ReplayOfRandomSequencesRebuildsTheState) {
  // A fixed seed for the replay rounds.
  std::mt19937 rng(4242);
  const auto param = [&]() -> std::string {
    switch (rng() % 4) {
      case 0: return "";
      case 1: return std::to_string(rng() % 4);
      case 2: return std::to_string(rng() % 16);
      default: return std::to_string(rng() % 70000);
    }
  };
  // No h, l or n, and no marker, so random CSI sequences cannot switch modes.
  const std::string finals = "@ABCDEFGHIJKLMPSTXZ`abdefgmrsu";
  // The only mode switches here are 69, 7, 4 and 1003; none of them is origin or an alternate
  // screen.
  const std::vector<std::string> fixed = {
      "\0337", "\0338", "\033#8", "\033D", "\033E", "\033H", "\033M", "\033N", "\033V", "\033W", "\033n",
      "\033~", "\033(0", "\033)A", "\016", "\017", "\r\n", "\b", "\t", "\xe7\x95\x8c", "e\xcc\x81", "text",
      "\033[?69h", "\033[?7l", "\033[?7h", "\033[4h", "\033[4l", "\033[44m", "\033[1;4:3;38;5;9m",
      "\033[0m", "\033]8;;http://x\007", "\033]8;;\007", "\033[1\"q", "\033[>3u", "\033[>4;2m", "\033[?1003h",
  };
  test::StderrCapture quiet;
  // 150 rounds of 150 pieces each, every round on a new 11x5 source.
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Term source(11, 5);
    source.t.set_scrollback_budget(20000);  // SU 65535 would keep every row otherwise
    std::string input;
    for (int i = 0; i < 150; ++i) {
      if (rng() % 3 == 0) {
        input += fixed[rng() % fixed.size()];
      } else {
        input += "\033[" + param() + (rng() % 2 ? ";" + param() : "") + finals[rng() % finals.size()];
      }
    }
    // The whole round's input goes through the parser in one feed.
    source.feed(input);
    // Set directly so that no side effect of set_mode runs.
    TerminalTestAccess::modes(source.t).set(Mode::Origin, false);
    const std::string first = replay_of(source.t);
    // Same size as the source now has.
    Term copy(source.t.cols(), source.t.rows());
    // Same budget as the source, so both trim history the same way.
    copy.t.set_scrollback_budget(20000);
    copy.feed(first);
    // The copy must reproduce the source's replay exactly.
    ASSERT_EQ(replay_of(copy.t), first);
  }
}

}  // namespace
}  // namespace quorl::vtcore
