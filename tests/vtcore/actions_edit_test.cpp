// Erasing, editing and scrolling through the terminal actions, called as the dispatch
// calls them: erase in display and line and the background they keep, scrollback
// erasing, protected cells, wide characters under editing and at the edges, lines
// inserted, deleted and scrolled inside margins, DECALN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions_fixture.hpp"

namespace quorl::vtcore {
namespace {

using namespace test_support;

// From the lettered rows with the cursor on (2, 2), every erase includes the cursor cell. ED 0
// keeps "cc" of row 2, while ED 1 and EL 1 blank columns 0 to 2 and keep the last 'c'. ED 3 clears
// only the scrollback, and ECH 65535 stops at the row's end, just like ECH 2.
TEST(ActionsTest, EraseDisplayAndLine) {
  struct Case {
    const char* name;
    Action run;
    Rows want;
  };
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

// Row 1, column 3 was never written, yet after ED 2 it carries the pen's palette-4 background; the
// bold set alongside it is not copied.
TEST(ActionsTest, EraseKeepsTheBackgroundColour) {
  Term term(4, 2);
  term.feed("abcd");
  term.t.set_attribute({.kind = SgrAttribute::Kind::Background, .color = Color::palette(4)});
  term.t.set_attribute({.kind = SgrAttribute::Kind::Bold});
  term.t.erase_display(EraseDisplay::Complete, false);
  const auto& store = term.t.screen().store();
  const StyleKey& blank = store.styles().get(store.active(1).cells[3].style);
  EXPECT_EQ(blank.style.bg, Color::palette(4));
  EXPECT_FALSE(blank.style.has(Bold));  // only the background colour
  EXPECT_EQ(term.text(), (Rows{"", ""}));
}

// `CSI K` whole in the bytes fed erases without the parser; split over
// feeds, or with a parameter, a private marker or an intermediate, it goes
// through the parser. Both leave the same cells, styles and cursor.
TEST(ActionsTest, EraseLineWholeOrSplitOverFeedsAgree) {
  // The set covers the bare CSI K, its parameters 0 to 3, a private marker, an intermediate, two
  // in a row, one interrupted by a new escape, and ESC K without a bracket. For each of them,
  // whole and byte-by-byte feeding must agree.
  const std::vector<std::string> sequences = {"\033[K",  "\033[0K", "\033[1K",     "\033[2K",   "\033[?K",
                                              "\033[ K", "\033[3K", "\033[K\033[K", "\033[\033[K", "\033K"};
  for (const std::string& seq : sequences) {
    SCOPED_TRACE(seq.substr(1));
    // "mn" protected (DECSCA), which only a selective erase keeps.
    const std::string bytes = "\033[44mabcdefgh\r\nijkl\033[1\"qmn\033[0\"qop\033[4D\033[41m" + seq + "x";
    Term whole(10, 2);
    Term split(10, 2);
    whole.feed(bytes);
    // One call per byte forces every sequence to be split across feeds.
    for (char c : bytes) split.feed(std::string(1, c));
    EXPECT_EQ(whole.text(), split.text());
    EXPECT_EQ(whole.cursor(), split.cursor());
    for (std::uint16_t row = 0; row < 2; ++row) {
      for (std::uint16_t col = 0; col < 10; ++col) {
        // Looks up the cell's style id in the store's style table and returns the style itself.
        const auto style = [&](const Term& term) {
          const RowStore& store = term.t.screen().store();
          return store.styles().get(store.active(row).cells[col].style).style;
        };
        EXPECT_EQ(style(whole), style(split)) << row << "," << col;
      }
    }
  }
}

// Five lines in three rows leave "h1" and "h2" in history. Scroll-complete then adds all three
// screen rows and blanks them, leaving the cursor on (2, 2). After "x" is printed at home, only
// row 0 has text, so the next call adds one row for a total of 6; the third call finds no text and
// adds none.
TEST(ActionsTest, ScrollbackAndScrollCompleteErase) {
  Term term(6, 3);
  term.feed("h1\r\nh2\r\nr1\r\nr2\r\nr3");
  ASSERT_EQ(test::history_text(term.t.screen()), (Rows{"h1", "h2"}));
  term.t.erase_display(EraseDisplay::ScrollComplete, false);  // the screen moves into history
  EXPECT_EQ(test::history_text(term.t.screen()), (Rows{"h1", "h2", "r1", "r2", "r3"}));
  EXPECT_EQ(term.text(), (Rows{"", "", ""}));
  EXPECT_EQ(term.cursor(), (Pos{2, 2}));
  term.t.cursor_position({.row = 1, .col = 1});
  term.feed("x");
  term.t.erase_display(EraseDisplay::ScrollComplete, false);  // down to the last row with text
  EXPECT_EQ(test::history_text(term.t.screen()).size(), 6u);
  term.t.erase_display(EraseDisplay::ScrollComplete, false);  // nothing to move
  EXPECT_EQ(test::history_text(term.t.screen()).size(), 6u);
  // Erasing the scrollback drops every history row, leaving the count at 0.
  term.t.erase_display(EraseDisplay::Scrollback, false);
  EXPECT_EQ(term.t.screen().store().history(), 0u);

  // The alternate screen has no history: scroll-complete only clears it.
  term.t.set_mode(Mode::AltScreen, true);
  term.feed("alt");
  term.t.erase_display(EraseDisplay::ScrollComplete, false);
  EXPECT_EQ(term.text(), (Rows{"", "", ""}));
  EXPECT_EQ(term.t.screen().store().history(), 0u);
}

// "pp" fills columns 2 and 3 between "ab" and "cd"; a fully erased row reads "" and a kept pair
// reads "  pp". DEC protection survives only the selective forms, which take true as their second
// argument, while ISO protection also survives plain ED, EL and ECH.
TEST(ActionsTest, ProtectedCells) {
  // "pp" protected through DECSCA, "ii" through SPA; then each erase.
  struct Case {
    const char* name;
    ProtectedMode mode;  // the screen's protection when erasing
    Action run;
    std::string want;
  };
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
    term.feed("ab");
    term.t.set_protected_mode(c.mode);
    term.feed("pp");
    term.t.set_protected_mode(ProtectedMode::Off);  // the screen's mode stays
    term.feed("cd");
    ASSERT_EQ(term.t.screen().protected_mode, c.mode);
    term.move_to(0, 0);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text()[0], c.want);
  }
}

// The wide character fills columns 2 and 3, with "cd" on 4 and 5. ECH or DCH on either half
// removes both halves. ICH on the right half splits the character, leaving "ab" and then three
// blanks. ICH 4 from column 0 moves it to columns 6 and 7, where it still fits. ICH 5 would push
// its right half past column 7, so it is dropped.
TEST(ActionsTest, WideCharactersUnderErasingAndEditing) {
  const std::string wide = "\xe7\x95\x8c";  // U+754C, two columns
  struct Case {
    const char* name;
    Pos at;
    Action run;
    std::string want;
  };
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
    term.feed("ab" + wide + "cd");
    term.move_to(c.at.first, c.at.second);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text()[0], c.want);
  }
}

// Five columns hold "abcd" in columns 0 to 3, leaving one column for a two-column character. With
// autowrap it moves to row 1, marking row 0 wrapped and leaving the cursor at (1, 2). Without
// autowrap it is written on the last two columns, replacing 'd'.
TEST(ActionsTest, WideCharactersAtTheRightEdge) {
  const std::string wide = "\xe7\x95\x8c";
  Term wraps(5, 2);
  wraps.feed("abcd" + wide);
  EXPECT_EQ(wraps.text(), (Rows{"abcd", wide}));
  EXPECT_EQ(wraps.cursor(), (Pos{1, 2}));
  EXPECT_TRUE(wraps.t.screen().store().active(0).wrapped);

  Term no_wrap(5, 2);
  no_wrap.t.set_mode(Mode::Wraparound, false);
  no_wrap.feed("abcd" + wide);
  EXPECT_EQ(no_wrap.text(), (Rows{"abc" + wide, ""}));

  Term margin(8, 2);  // the right margin is an edge as well
  enable_left_right_margins(margin.t, 3, 6);
  margin.move_to(0, 5);
  // Margins 3;6 are columns 2 to 5, so starting on the right margin the character moves to the
  // next row at the left margin, column 2.
  margin.feed(wide);
  EXPECT_EQ(margin.text(), (Rows{"", "  " + wide}));

  Term one(1, 2);  // a column too narrow for it
  one.feed(wide + "x");
  // The character is dropped without moving the cursor, so 'x' lands on column 0 of row 0.
  EXPECT_EQ(one.text(), (Rows{"x", ""}));
}

// IL at (2, 3) blanks columns 1 to 4 of row 2, shifts "ijkl" down, drops "mnop" off the bottom
// margin and puts the cursor on column 1. SU and SD act on the region even from (0, 0), outside
// it, and leave the cursor there. ICH 2 at (1, 2) leaves room for only 'f' before column 4, and
// column 5 keeps its '2'.
TEST(ActionsTest, LinesAndScrollingInsideMargins) {
  struct Case {
    const char* name;
    Pos at;
    Action run;
    Rows want;
    Pos cursor;
  };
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
    // Margins are set after the text is fed and before the cursor is placed, because setting them
    // homes the cursor.
    enable_left_right_margins(term.t, 2, 5);
    term.t.set_top_bottom_margin(2, 4);
    term.move_to(c.at.first, c.at.second);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(term.text(), c.want);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

// Cells moved inside left and right margins take their marks and styles
// along, those they land on give theirs up, and those outside keep theirs.
TEST(ActionsTest, MarksAndStylesMoveWithTheirCellsInsideMargins) {
  // Appends a combining mark after every non-blank character, so each written cell carries one
  // mark and a blank cell carries none.
  const auto marked = [](std::string_view plain) {
    std::string out;
    for (char ch : plain) {
      out += ch;
      if (ch != ' ') out += "\u0301";
    }
    return out;
  };
  struct Case {
    const char* name;
    Action run;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"SU", [](Terminal& t) { t.scroll_up(1); }, {"0efgh1", "1ijkl2", "2mnop3", "3qrst4", "4    5"}},
      {"SD", [](Terminal& t) { t.scroll_down(2); }, {"0    1", "1    2", "2abcd3", "3efgh4", "4ijkl5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(6, 5);
    // The second row's letters in red, all cells marked.
    term.feed(marked("0abcd1") + "\r\n" + marked("1") + "\x1b[31m" + marked("efgh") + "\x1b[m" + marked("2") +
              "\r\n" + marked("2ijkl3") + "\r\n" + marked("3mnop4") + "\r\n" + marked("4qrst5"));
    enable_left_right_margins(term.t, 2, 5);
    c.run(term.t);
    ASSERT_TRUE(term.t.check_invariants());
    Rows want;
    for (const auto& row : c.want) want.push_back(marked(row));
    EXPECT_EQ(term.text(), want);
    const auto& store = term.t.screen().store();
    for (std::uint16_t r = 0; r < 5; ++r) {
      // Red must appear only in columns 1 to 4 of the row where "efgh" ended up, found through its
      // 'e': row 0 after SU 1 and row 3 after SD 2. Every other cell there, blanks included, has
      // no foreground colour.
      const bool red = c.want[r].find('e') != std::string::npos;
      for (std::uint16_t col = 1; col <= 4; ++col) {
        EXPECT_EQ(store.styles().get(store.active(r).cells[col].style).style.fg.is_none(), !red) << r << "," << col;
      }
    }
  }
}

// Margins 2;3 are rows 1 and 2, so SU 1 drops 'b' and blanks row 2 without adding anything to
// history, while 'd' below the region stays. RI on row 1 then pushes 'c' back down to row 2.
TEST(ActionsTest, TopBottomRegionScrollsWithoutHistory) {
  Term term(4, 4);
  term.feed("a\r\nb\r\nc\r\nd");
  term.t.set_top_bottom_margin(2, 3);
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
  term.feed("a" + wide + "bc\r\n" + "d" + wide + "ef\r\nxyzuvw");
  enable_left_right_margins(term.t, 3, 6);  // columns 2-5: cuts both wide characters
  term.t.scroll_up(1);
  ASSERT_TRUE(term.t.check_invariants());
  // In row 0, the margin cuts the character on columns 1 and 2 between its halves, so scrolling
  // blanks both columns and brings "ef" up to columns 3 and 4. Row 1 loses its own character the
  // same way before "zuvw" arrives, and row 2 keeps only "xy" outside the margins.
  EXPECT_EQ(term.text(), (Rows{"a  ef", "d zuvw", "xy"}));
}

// DECALN fills every cell with 'E' regardless of the margins. It homes the cursor to (0, 0), turns
// origin mode off and resets the region to the full screen. The pen keeps only its colours: bold,
// curly underline and underline colour are removed, while foreground palette 1 and background
// palette 4 stay and are given to the filled cells.
TEST(ActionsTest, AlignmentTest) {
  Term term(5, 3);
  term.feed("ab\r\ncd");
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

}  // namespace
}  // namespace quorl::vtcore
