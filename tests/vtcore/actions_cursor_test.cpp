// Cursor movement through the terminal actions, called as the dispatch calls them (raw
// counts and positions, 0 included): the zero and default rules of every counted
// action, REP, top and bottom margins and their homing, CSI s with and without left and
// right margins, tab stops, relative and single-axis moves, pending wrap, reverse
// wraparound, cursor save and restore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions_fixture.hpp"

namespace quorl::vtcore {
namespace {

using namespace test_support;

// Every case runs one action on a fresh lettered screen. As the no-op cases show, that screen
// holds rows "aaaa" to "eeee" with the cursor at (2, 2). For example, CUU 0 lands on (1, 2) just
// as CUU 1 does, so a zero count means one. REP 0 overwrites the 'c' at column 2 with the last
// printed 'e' and advances to column 3.
TEST(ActionsTest, ZeroAndDefaultRules) {
  struct Case {
    const char* name;
    Action run;
    Rows want;
    Pos cursor;
  };
  // The expected text for every action that must leave the screen untouched.
  const Rows same = {"aaaa", "bbbb", "cccc", "dddd", "eeee"};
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
  // A new fixture for each case keeps one case's changes out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lettered term;
    c.run(term.t);
    // Invariants are checked first, so a broken internal state stops the case before a text
    // comparison can mislead.
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text(), c.want);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

// Scrolling up by more than the screen's height scrolls its text into the
// history once: blank rows after it would push the scrollback out.
TEST(ActionsTest, ScrollUpBeyondTheHeightKeepsTheScrollback) {
  // A count of 3 equals the height, while 4 and 65535 exceed it. After five lines are fed into
  // three rows, "1" and "2" are already history, and each count must add "3" to "5" exactly once.
  for (const char* su : {"\033[3S", "\033[4S", "\033[65535S"}) {
    SCOPED_TRACE(su);
    Term term(10, 3);
    term.feed(std::string("1\r\n2\r\n3\r\n4\r\n5") + su);
    EXPECT_EQ(test::history_text(term.t.screen()), (Rows{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(term.text(), (Rows{"", "", ""}));
  }
}

TEST(ActionsTest, RepeatNeedsAPreviousCharacter) {
  Term term(10, 2);
  // Nothing has been printed yet, so there is no character to repeat and the screen stays blank.
  term.t.print_repeat(5);
  EXPECT_EQ(term.text(), (Rows{"", ""}));
  term.feed("x");
  // Three copies of the last printed "x" follow it in columns 1 to 3.
  term.t.print_repeat(3);
  EXPECT_EQ(term.text(), (Rows{"xxxx", ""}));
  // The character is kept as sent: a charset chosen afterwards maps the copies.
  term.t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
  term.feed("\r\nq");
  term.t.configure_charset(CharsetSlot::G0, Charset::Ascii);
  // The 'q' fed under DEC special graphics shows as U+2500. Its repeat, made after G0 is back to
  // ASCII, shows as 'q': the repeat takes the received character through the charset current at
  // repeat time.
  term.t.print_repeat(1);
  EXPECT_EQ(term.text()[1], "\u2500q");
}

// Regions compare as top, bottom, left, right, zero-based and inclusive, so the full 10x6 screen
// is {0, 5, 0, 9}, while the margin actions take one-based values. A rejected setting keeps the
// cursor at (3, 4). An accepted one homes it, to (0, 0), or in origin mode to the region's
// top-left corner, for example (1, 2) with margins 2;5 and 3;6.
TEST(ActionsTest, TopBottomMarginValidityAndHoming) {
  struct Case {
    const char* name;
    Action run;
    Region region;
    Pos cursor;
  };
  const Region full{0, 5, 0, 9};
  const std::vector<Case> cases = {
      {"top below bottom changes nothing", [](Terminal& t) { t.set_top_bottom_margin(10, 5); }, full, {3, 4}},
      {"one-row region changes nothing", [](Terminal& t) { t.set_top_bottom_margin(5, 5); }, full, {3, 4}},
      {"2;5 sets and homes", [](Terminal& t) { t.set_top_bottom_margin(2, 5); }, {1, 4, 0, 9}, {0, 0}},
      {"0;0 is the full screen", [](Terminal& t) {
         t.set_top_bottom_margin(2, 5);
         place(t, 3, 4);
         t.set_top_bottom_margin(0, 0);
       }, full, {0, 0}},
      {"bottom past the screen is clamped", [](Terminal& t) { t.set_top_bottom_margin(3, 100); }, {2, 5, 0, 9}, {0, 0}},
      {"missing top", [](Terminal& t) { t.set_top_bottom_margin(0, 3); }, {0, 2, 0, 9}, {0, 0}},
      {"top past the screen changes nothing", [](Terminal& t) { t.set_top_bottom_margin(7, 0); }, full, {3, 4}},
      {"origin mode homes to the region", [](Terminal& t) {
         t.set_mode(Mode::Origin, true);
         t.set_top_bottom_margin(2, 5);
       }, {1, 4, 0, 9}, {1, 0}},
      {"origin mode with left margin", [](Terminal& t) {
         enable_left_right_margins(t, 3, 6);
         t.set_mode(Mode::Origin, true);
         t.set_top_bottom_margin(2, 5);
       }, {1, 4, 2, 5}, {1, 2}},
      {"DECSLRM needs mode 69", [](Terminal& t) { t.set_left_right_margin(5, 10); }, full, {3, 4}},
      {"DECSLRM sets and homes", [](Terminal& t) { enable_left_right_margins(t, 3, 6); }, {0, 5, 2, 5}, {0, 0}},
      {"DECSLRM left >= right changes nothing", [](Terminal& t) {
         t.set_mode(Mode::LeftRightMargins, true);
         t.set_left_right_margin(6, 3);
       }, full, {3, 4}},
      {"DECSLRM 0 right is the last column", [](Terminal& t) { enable_left_right_margins(t, 4, 0); }, {0, 5, 3, 9}, {0, 0}},
      {"resetting 69 drops the left and right margins", [](Terminal& t) {
         enable_left_right_margins(t, 3, 6);
         place(t, 3, 4);
         t.set_mode(Mode::LeftRightMargins, false);
       }, full, {3, 4}},
      {"CSI s under 69 resets the margins and homes", [](Terminal& t) {
         enable_left_right_margins(t, 3, 6);
         place(t, 3, 4);
         t.set_left_right_margin_ambiguous();
       }, full, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a 10x6 screen with the cursor at (3, 4), the position that the rejected
    // cases expect to keep.
    Term term(10, 6);
    term.move_to(3, 4);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.t.region(), c.region);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

// Without mode 69, the ambiguous CSI s saves the cursor, here (2, 7), and the ignored DECSLRM
// leaves the region at the full 10x4 screen.
TEST(ActionsTest, AmbiguousCsiSSavesTheCursorWithoutMode69) {
  Term term(10, 4);
  term.move_to(2, 7);
  term.t.set_left_right_margin(5, 10);  // ignored without mode 69
  term.t.set_left_right_margin_ambiguous();
  ASSERT_TRUE(term.t.screen().saved.has_value());
  EXPECT_EQ(term.t.screen().saved->col, 7);
  EXPECT_EQ(term.t.screen().saved->row, 2);
  EXPECT_EQ(term.t.region(), (Region{0, 3, 0, 9}));

  Term narrow(1, 3);  // mode 69 on, but one column cannot hold margins
  narrow.t.set_mode(Mode::LeftRightMargins, true);
  narrow.move_to(2, 0);
  // With mode 69 on but only one column, neither the margin reset with homing nor the save
  // happens: the cursor stays at (2, 0) and nothing is saved.
  narrow.t.set_left_right_margin_ambiguous();
  EXPECT_EQ(narrow.cursor(), (Pos{2, 0}));
  EXPECT_FALSE(narrow.t.screen().saved.has_value());
}

// Default stops sit on multiples of 8, except column 0 and the last column. So 9 columns give none
// because 8 is the last column, and 17 columns give only 8 because 16 is the last. With 700
// columns the stops run from 8 to 696, which makes 87.
TEST(ActionsTest, TabLayoutAndTabActions) {
  EXPECT_EQ(tab_columns(Terminal(80, 2)), (std::vector<int>{8, 16, 24, 32, 40, 48, 56, 64, 72}));
  EXPECT_EQ(tab_columns(Terminal(9, 2)), (std::vector<int>{}));
  EXPECT_EQ(tab_columns(Terminal(10, 2)), (std::vector<int>{8}));
  EXPECT_EQ(tab_columns(Terminal(17, 2)), (std::vector<int>{8}));
  EXPECT_EQ(tab_columns(Terminal(700, 2)).size(), 87u);  // beyond the first 512 columns too

  Term term(30, 2);
  term.move_to(0, 3);
  term.t.tab_clear(TabClear::Current);  // no stop at 3: stays without one
  term.t.tab_set();
  // The stop set at column 3 joins the defaults of the 30-column screen: 8, 16 and 24.
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{3, 8, 16, 24}));
  term.move_to(0, 16);
  term.t.tab_clear(TabClear::Current);
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{3, 8, 24}));
  term.move_to(0, 9);
  // With 16 cleared, the next stop to the right of column 9 is 24.
  term.t.horizontal_tab(1);
  EXPECT_EQ(term.cursor(), (Pos{0, 24}));
  term.t.horizontal_tab(5);  // no stop to the right: the right edge, then no further
  EXPECT_EQ(term.cursor(), (Pos{0, 29}));
  // From the right edge at 29, two stops back pass 24 and land on 8. Five more pass 3 and end at
  // column 0, since no stops remain to the left.
  term.t.horizontal_tab_back(2);
  EXPECT_EQ(term.cursor(), (Pos{0, 8}));
  term.t.horizontal_tab_back(5);
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  term.t.tab_clear(TabClear::All);
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{}));
  // With no stops at all, HT goes straight to the right edge.
  term.t.horizontal_tab(1);
  EXPECT_EQ(term.cursor(), (Pos{0, 29}));
  // tab_reset brings back only the defaults, dropping the custom stop at 3.
  term.t.tab_reset();
  EXPECT_EQ(tab_columns(term.t), (std::vector<int>{8, 16, 24}));

  // Inside left and right margins HT stops at the right margin; CBT stops at
  // the left margin only in origin mode.
  enable_left_right_margins(term.t, 3, 12);
  // Margins 3;12 are columns 2 to 11 zero-based. From 9 the next stop, 24, lies past the margin,
  // so HT ends on 11.
  term.move_to(0, 9);
  term.t.horizontal_tab(1);
  EXPECT_EQ(term.cursor(), (Pos{0, 11}));
  term.t.tab_clear(TabClear::All);
  // With no stops left, CBT goes from 11 to column 0 outside origin mode; in origin mode, from 9
  // it ends on column 2.
  term.t.horizontal_tab_back(3);
  EXPECT_EQ(term.cursor(), (Pos{0, 0}));
  term.t.set_mode(Mode::Origin, true);
  term.move_to(0, 9);
  term.t.horizontal_tab_back(3);
  EXPECT_EQ(term.cursor(), (Pos{0, 2}));
}

// In these cases a row limit applies whenever the cursor starts on the margin's inner side,
// whatever its column. CUD from (0, 0) ends on row 3, and CUU from (5, 8) ends on row 1, though
// both columns lie outside 2 to 5. A move that starts beyond a margin, such as CUD from row 5, is
// limited only by the screen edge.
TEST(ActionsTest, RelativeMovesStopAtTheMarginsTheyStartInside) {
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
         // Origin mode makes the one-based 6;10 relative to the region and clamps it to the
         // region's bottom-right corner, (3, 5).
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
         // With LNM set, LF also returns to the left margin, column 2, as NEL does without it.
         t.set_mode(Mode::Linefeed, true);
         t.linefeed();
       }, {3, 2}},
      {"LF without LNM keeps the column", {2, 4}, [](Terminal& t) { t.linefeed(); }, {3, 4}},
      {"NEL", {2, 4}, [](Terminal& t) { t.next_line(); }, {3, 2}},
      {"RI on the top margin outside the columns only moves up", {1, 8}, [](Terminal& t) { t.reverse_index(); }, {1, 8}},
      {"RI above the region", {1, 8}, [](Terminal& t) {
         // Row 0 is above the top margin, where RI has no line above it to reach and stays put.
         place(t, 0, 8);
         t.reverse_index();
       }, {0, 8}},
      {"IND below the region stops at the last row", {5, 4}, [](Terminal& t) { t.index(); }, {5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(10, 6);
    // Margins are set before the case's start position is applied, because setting them homes the
    // cursor.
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
    const char* name;
    Action run;
    Pos want;
  };
  // Each case starts at screen (3, 4), which is the one-based origin position 3;3 counted from top
  // margin row 1 and left margin column 2. CHA 2 gives column 2 + 2 - 1 = 3 and keeps row 3. VPA 1
  // gives row 1 and keeps column 4. HPR and VPR with 65535 clamp at column 6 and row 4.
  const std::vector<Case> cases = {
      {"CHA", [](Terminal& t) { t.cursor_column(2); }, {3, 3}},
      {"VPA", [](Terminal& t) { t.cursor_row(1); }, {1, 4}},
      {"HPR", [](Terminal& t) { t.cursor_column_relative(1); }, {3, 5}},
      {"VPR", [](Terminal& t) { t.cursor_row_relative(1); }, {4, 4}},
      {"HPR clamps at the right margin", [](Terminal& t) { t.cursor_column_relative(65535); }, {3, 6}},
      {"VPR clamps at the bottom margin", [](Terminal& t) { t.cursor_row_relative(65535); }, {4, 4}},
  };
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
  // The list includes the erasing actions EL, ECH and ED alongside the moves; each one must clear
  // pending wrap.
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
    // Five characters fill the 5-column second row, leaving the cursor on its last column with a
    // wrap pending.
    term.feed("\r\nabcde");
    ASSERT_TRUE(term.t.screen().cursor().pending_wrap);
    run(term.t);
    EXPECT_FALSE(term.t.screen().cursor().pending_wrap);
  }
}

// For example, "0123456789ab" wraps after 10 columns, so under mode 45 CUB 3 from (1, 0) steps to
// (0, 9), (0, 8) and (0, 7). Under 1045, from (0, 1) it goes to (0, 0), then to the bottom row's
// last column (3, 9), then to (3, 8). In the last case the text leaves (0, 9) with a wrap pending,
// and CUB 1 only clears it.
TEST(ActionsTest, ReverseWraparound) {
  struct Case {
    const char* name;
    std::vector<Mode> modes;
    std::string text;
    Pos from;
    std::uint16_t n;
    Pos want;
  };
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
    // A start row of -1 keeps the cursor where the fed text left it.
    if (c.from.first >= 0) term.move_to(c.from.first, c.from.second);
    // A name starting with "off" sets the listed modes false; every other case sets them true.
    const bool off = std::string(c.name).starts_with("off");
    for (Mode m : c.modes) term.t.set_mode(m, !off);
    term.t.cursor_left(c.n);
    EXPECT_EQ(term.cursor(), c.want);
    // Every case, the pending-wrap one included, must end with pending wrap cleared.
    EXPECT_FALSE(term.t.screen().cursor().pending_wrap);
  }
  // Reverse wraparound needs autowrap.
  Term term(10, 2);
  term.feed("0123456789ab");
  term.t.set_mode(Mode::ReverseWrapExtended, true);
  term.t.set_mode(Mode::Wraparound, false);
  term.move_to(1, 0);
  // Mode 1045 is set, yet with wraparound off BS at (1, 0) does not leave the row.
  term.t.backspace();
  EXPECT_EQ(term.cursor(), (Pos{1, 0}));
}

// Origin mode is on with no margins, so CUP 3;10 addresses (2, 9) directly, and "x" printed on
// that last column leaves a wrap pending. Every setting changed after the save, origin mode
// included, must come back on restore.
TEST(ActionsTest, SaveAndRestoreCursor) {
  Term term(10, 4);
  term.t.set_attribute({.kind = SgrAttribute::Kind::Bold});
  term.t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
  term.t.set_protected_mode(ProtectedMode::Dec);
  term.feed("0123456789");  // pending wrap at the last column
  term.t.set_mode(Mode::Origin, true);
  term.t.cursor_position({.row = 3, .col = 10});
  term.feed("x");
  ASSERT_TRUE(term.t.screen().cursor().pending_wrap);
  // The save happens with a pending wrap, a bold pen, DEC protection and special-graphics G0 all
  // in effect, so the restore below can be checked on each.
  term.t.save_cursor();

  term.t.set_attribute({.kind = SgrAttribute::Kind::Reset});
  term.t.configure_charset(CharsetSlot::G0, Charset::Utf8);
  term.t.set_protected_mode(ProtectedMode::Off);
  term.t.set_mode(Mode::Origin, false);
  term.t.restore_cursor();
  const Cursor& c = term.t.screen().cursor();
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
  // Each setting changed just before this call is reset because nothing was saved: the italic pen,
  // British G1, origin mode and position (3, 3).
  fresh.t.restore_cursor();
  EXPECT_EQ(fresh.cursor(), (Pos{0, 0}));
  EXPECT_TRUE(fresh.t.screen().cursor().pen.is_default());
  EXPECT_EQ(fresh.t.screen().cursor().charsets, CharsetState{});
  EXPECT_FALSE(fresh.t.modes().get(Mode::Origin));
}

}  // namespace
}  // namespace quorl::vtcore
