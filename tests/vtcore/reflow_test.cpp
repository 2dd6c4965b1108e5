// The primary screen laid out again on a change of width: lines wrap and
// join, hard line ends and trailing blanks, wide and combining characters,
// styles and links, where the cursor and the active area end up, what the
// budget drops, and the screens and modes that do not reflow.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "term_fixture.hpp"

namespace quorl::vtcore {
namespace {

using test::active_text;
using test::history_text;
using test_support::Pos;
using test_support::Rows;
using test_support::Term;

struct Size {
  std::uint16_t cols, rows;
};

void resize(Term& term, Size s) {
  term.t.resize(s.cols, s.rows);
  ASSERT_TRUE(term.t.check_invariants()) << s.cols << "x" << s.rows;
}

// Also what the resize an attach makes leaves for the program's next output
// (`after`): at an unchanged width the pending wrap waits on; the saved
// cursors (DECSC, and the one 1049 saves) stay on their character; text below
// the cursor is not lost, what does not fit goes into history.
TEST(ReflowTest, LinesWrapAgainAtTheNewWidth) {
  struct Case {
    const char* name;
    Size size;
    std::string input;
    std::vector<Size> resizes;
    Rows history, active;
    Pos cursor;
    std::string after = {};  // fed after the resizes
  };
  const std::string wide = "\xe7\x95\x8c";
  const std::vector<Case> cases = {
      {"narrower: a line continues on more rows", {10, 3}, "0123456789", {{5, 3}},
       {}, {"01234", "56789", ""}, {1, 4}},
      {"wider: its rows join again", {5, 3}, "0123456789", {{10, 3}}, {}, {"0123456789", "", ""}, {0, 9}},
      {"hard line ends stay apart", {10, 3}, "ab\r\ncd", {{4, 3}, {20, 3}}, {}, {"ab", "cd", ""}, {1, 2}},
      {"blanks that end a line are no content", {10, 3}, "abc", {{2, 3}}, {}, {"ab", "c", ""}, {1, 1}},
      {"and do not wrap on the way back", {10, 3}, "abc", {{2, 3}, {10, 3}}, {}, {"abc", "", ""}, {0, 3}},
      {"a wide character that no longer fits goes down", {10, 2}, "abcd" + wide + "x", {{5, 2}},
       {}, {"abcd", wide + "x"}, {1, 3}},
      {"and comes back without its spacer", {10, 2}, "abcd" + wide + "x", {{5, 2}, {10, 2}},
       {}, {"abcd" + wide + "x", ""}, {0, 7}},
      {"a spacer printing left goes when the line joins", {5, 2}, "abcd" + wide, {{10, 2}},
       {}, {"abcd" + wide, ""}, {0, 6}},
      {"combining marks stay on their cell", {6, 2}, "abcde\xcc\x81" "fg", {{3, 2}},
       {"abc"}, {"de\xcc\x81" "f", "g"}, {1, 1}},
      {"bottom content pushes its top rows into history", {10, 3}, "0123456789\r\nab\r\ncd", {{5, 3}},
       {"01234"}, {"56789", "ab", "cd"}, {2, 2}},
      {"wider: history comes back above bottom content", {5, 2}, "a\r\nb\r\n0123456789", {{10, 2}},
       {"a"}, {"b", "0123456789"}, {1, 9}},
      {"content above blank rows grows into them first", {10, 4}, "0123456789\r\nab", {{5, 4}},
       {}, {"01234", "56789", "ab", ""}, {2, 2}},
      {"content above blank rows keeps its top row", {5, 3}, "0123456789\r\nx\r\ny\r\nz\x1b[2J\x1b[Hab",
       {{10, 3}}, {"0123456789"}, {"ab", "", ""}, {0, 2}},
      {"text below the cursor that does not fit stays, the cursor's row goes into history", {10, 2},
       "0123456789\r\n0123456789\x1b[H", {{2, 2}}, {"01", "23", "45", "67", "89", "01", "23", "45"},
       {"67", "89"}, {0, 0}},
      {"one column and back", {4, 2}, "ab\r\ncd", {{1, 2}, {4, 2}}, {}, {"ab", "cd"}, {1, 2}},
      {"one column cannot hold a wide character: dropped as printing drops it", {4, 1}, "a" + wide,
       {{1, 1}, {4, 1}}, {}, {"a"}, {0, 1}},
      {"width and height at once", {10, 4}, "0123456789\r\nab", {{5, 2}},
       {"01234"}, {"56789", "ab"}, {1, 2}},
      {"the same size at the last column: the next character wraps", {10, 3}, "0123456789", {{10, 3}},
       {}, {"0123456789", "X", ""}, {1, 1}, "X"},
      {"fewer rows at the last column: the next character wraps", {10, 3}, "a\r\nb\r\n0123456789", {{10, 2}},
       {"a", "b"}, {"0123456789", "X"}, {1, 1}, "X"},
      {"1049, narrower, leave: the shell writes after its prompt", {10, 4},
       "line1\r\nline2\r\n$ \x1b[?1049h\x1b[Hvim", {{4, 4}}, {"line"},
       {"1", "line", "2", "$ ls"}, {3, 3}, "\x1b[?1049lls"},
      {"1049, taller with history, leave: the shell writes after its prompt", {10, 3},
       "a\r\nb\r\nc\r\nd\r\n$ \x1b[?1049h\x1b[Hvim", {{10, 5}}, {},
       {"a", "b", "c", "d", "$ ls"}, {4, 4}, "\x1b[?1049lls"},
      {"DECSC, narrower, DECRC: back on the saved character", {10, 5}, "0123456789abc\r\nb\x1b" "7\r\n",
       {{5, 5}}, {}, {"01234", "56789", "abc", "bZ", ""}, {3, 2}, "\x1b" "8Z"},
      {"text below the cursor, narrower and back: all of it comes back", {10, 5},
       "first-line\r\nsecond-ln\r\nthird-ln\r\nfourth-ln\r\nfifth-ln\x1b[H", {{5, 5}, {10, 5}},
       {}, {"first-line", "second-ln", "third-ln", "fourth-ln", "fifth-ln"}, {2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(c.size.cols, c.size.rows);
    term.feed(c.input);
    for (Size s : c.resizes) resize(term, s);
    term.feed(c.after);
    EXPECT_EQ(history_text(term.t.screen()), c.history);
    EXPECT_EQ(active_text(term.t.screen()), c.active);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

// The shell's case: a line being typed, the cursor after its text.
TEST(ReflowTest, CursorStaysOnItsCharacter) {
  Term term(80, 24);
  term.feed(std::string(70, 'x'));
  resize(term, {40, 24});
  EXPECT_EQ(term.cursor(), (Pos{1, 30}));
  EXPECT_EQ(active_text(term.t.screen())[1], std::string(30, 'x'));
  resize(term, {80, 24});
  EXPECT_EQ(term.cursor(), (Pos{0, 70}));

  // After text that fills its new row exactly, the cursor waits at the row's
  // end: the next character starts the next row, continuing the line.
  Term full(10, 2);
  full.feed("abcde");
  resize(full, {5, 2});
  EXPECT_EQ(full.cursor(), (Pos{0, 4}));
  full.feed("f");
  EXPECT_EQ(active_text(full.t.screen()), (Rows{"abcde", "f"}));
  resize(full, {10, 2});
  EXPECT_EQ(active_text(full.t.screen()), (Rows{"abcdef", ""}));
  EXPECT_EQ(full.cursor(), (Pos{0, 6}));

  // A cursor past the text keeps its distance from it, up to the last column.
  Term past(10, 2);
  past.feed("ab\x1b[3C");
  resize(past, {20, 2});
  EXPECT_EQ(past.cursor(), (Pos{0, 5}));
  resize(past, {4, 2});
  EXPECT_EQ(past.cursor(), (Pos{0, 3}));
  // There, over a blank, it does not wait to wrap: a replay cannot say so.
  past.feed("c");
  EXPECT_EQ(active_text(past.t.screen()), (Rows{"ab c", ""}));

  // The saved cursor is kept inside the screen.
  Term saved(10, 3);
  saved.feed("\x1b[3;10H\x1b" "7");
  resize(saved, {4, 2});
  saved.feed("\x1b" "8");
  EXPECT_EQ(saved.cursor(), (Pos{1, 3}));
}

// Every cell as the store holds it: code point, width, style id, extras, and
// each row's soft wrap; styles move with their cells, so ids stay.
std::vector<std::string> cells_of(const Screen& screen) {
  std::vector<std::string> out;
  const RowStore& store = screen.store();
  for (std::size_t i = 0; i < store.total(); ++i) {
    const Row& row = store.at(i);
    std::string line = row.wrapped ? "w:" : "h:";
    for (std::uint16_t c = 0; c < store.cols(); ++c) {
      const Cell& cell = row.cells[c];
      line += std::to_string(cell.cp) + "/" + std::to_string(cell.width) + "/" + std::to_string(cell.style) +
              (cell.protect ? "p" : "");
      for (char32_t cp : row.grapheme(c)) line += "+" + std::to_string(static_cast<std::uint32_t>(cp));
      line += ' ';
    }
    out.push_back(line);
  }
  return out;
}

// The text of each line: a row joined with the rows it wrapped into.
Rows lines_of(const Screen& screen) {
  Rows out;
  const RowStore& store = screen.store();
  bool continues = false;
  for (std::size_t i = 0; i < store.total(); ++i) {
    std::string text = test::row_text(store, i);
    if (continues) {
      out.back() += text;
    } else {
      out.push_back(text);
    }
    continues = store.at(i).wrapped;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(ReflowTest, CellsSurviveAShrinkAndAGrow) {
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"wide characters", "ab\xe7\x95\x8c\xe7\x95\x8c c\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c d\xe7\x95\x8c\r\n"
                          "\xf0\x9f\x98\x80\xf0\x9f\x98\x80x\xf0\x9f\x98\x80"},
      {"combining marks", "e\xcc\x81\xcc\x82 a\xcc\x88 o\xcc\x83 long line with marks u\xcc\x88 at its end\xcc\x81"},
      {"hyperlinks", "see \x1b]8;id=a;http://x/1\x1b\\the first link\x1b]8;;\x1b\\ and "
                     "\x1b]8;;http://x/2\x1b\\a second one\x1b]8;;\x1b\\ done"},
      {"colours and attributes", "\x1b[31mred \x1b[1;44mbold on blue\x1b[0m plain \x1b[38;2;1;2;3;4mtrue\x1b[0m"},
      {"coloured blanks end a line", "text\x1b[48;5;202m\x1b[K\x1b[0m\r\nnext"},
      {"protected cells", "\x1b[1\"qkept\x1b[0\"q and more words than a row holds"},
  };
  for (const auto& c : cases) {
    for (std::uint16_t narrow : {2, 3, 7, 13}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(narrow));
      Term term(30, 8);
      term.feed(c.input);
      const auto cells = cells_of(term.t.screen());
      const Rows lines = lines_of(term.t.screen());
      const Pos cursor = term.cursor();
      resize(term, {narrow, 8});
      EXPECT_EQ(lines_of(term.t.screen()), lines);
      resize(term, {30, 8});
      EXPECT_EQ(cells_of(term.t.screen()), cells);
      EXPECT_EQ(term.cursor(), cursor);
    }
  }
}

TEST(ReflowTest, ColouredBlanksAreContent) {
  Term term(10, 3);
  term.feed("ab\x1b[44m\x1b[K\x1b[0m");
  resize(term, {5, 3});
  const RowStore& store = term.t.screen().store();
  EXPECT_TRUE(store.active(0).wrapped);
  EXPECT_NE(store.active(1).cells[4].style, 0u);  // the row's last coloured cell wrapped down
  EXPECT_TRUE(store.active(2).is_blank(5));
}

// Narrower lines take more rows: the budget keeps the newest history rows it
// can hold at the new width, and the oldest go; the rest comes back wider.
TEST(ReflowTest, TheBudgetDropsTheOldestRows) {
  Term term(10, 2);
  term.t.set_scrollback_budget(880);  // 10 rows at 10 columns, 18 at 5
  for (int i = 0; i < 12; ++i) term.feed((i ? "\r\n" : "") + std::string(10, static_cast<char>('a' + i)));
  ASSERT_EQ(history_text(term.t.screen()).front(), std::string(10, 'a'));  // lines a to j
  resize(term, {5, 2});
  const Rows history = history_text(term.t.screen());
  ASSERT_EQ(history.size(), 18u);  // lines c to k, two rows each: a and b are gone
  EXPECT_EQ(history.front(), "ccccc");
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"lllll", "lllll"}));
  resize(term, {10, 2});
  EXPECT_EQ(history_text(term.t.screen()),
            (Rows{std::string(10, 'c'), std::string(10, 'd'), std::string(10, 'e'), std::string(10, 'f'),
                  std::string(10, 'g'), std::string(10, 'h'), std::string(10, 'i'), std::string(10, 'j')}));
}

TEST(ReflowTest, AlternateScreenIsCutThePrimaryUnderItReflows) {
  Term term(10, 2);
  term.feed("0123456789\x1b[?1049h\x1b[Habcdefghij");
  resize(term, {5, 2});
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"abcde", ""}));
  term.feed("\x1b[?1049l");
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"01234", "56789"}));
}

// DECCOLM erases the display: history rows that a wider layout brought onto
// the screen were erased with it.
TEST(ReflowTest, ColumnModeKeepsTheHistory) {
  Term term(80, 2);
  term.feed("\x1b[?40hb\r\nc\r\n" + std::string(100, 'a'));
  ASSERT_EQ(history_text(term.t.screen()), (Rows{"b", "c"}));
  term.feed("\x1b[?3h");
  EXPECT_EQ(history_text(term.t.screen()), (Rows{"b", "c"}));
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"", ""}));
  EXPECT_EQ(term.t.cols(), 132);
}

// A history long enough for its rows to be cut from slabs recycles its
// oldest rows, reflows at another width and, once cleared, gives the slabs
// back.
TEST(ReflowTest, ALongHistoryRecyclesReflowsAndGivesItsSlabsBack) {
  Term term(400, 4);
  term.t.set_scrollback_budget(4u << 20);  // 1,307 rows at 400 columns
  std::string lines;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "L" + std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 700), 'x');
    lines += line;
    input += (i ? "\r\n" : "") + line;
  }
  const auto kept_text = [&] {
    std::string text;
    for (const auto& row : history_text(term.t.screen())) text += row;
    for (const auto& row : active_text(term.t.screen())) text += row;
    return text;
  };
  term.feed(input);
  const RowStore& store = term.t.primary().store();
  ASSERT_EQ(store.history(), 1307u);
  EXPECT_GT(store.slab_bytes(), 0u);
  std::string kept = kept_text();
  EXPECT_GT(kept.size(), 1307u * 200);
  EXPECT_TRUE(lines.ends_with(kept));

  resize(term, {150, 4});
  EXPECT_GT(store.slab_bytes(), 0u);
  kept = kept_text();
  EXPECT_GT(kept.size(), 1307u * 200);
  EXPECT_TRUE(lines.ends_with(kept));

  term.feed("\x1b[3J");
  EXPECT_EQ(store.history(), 0u);
  EXPECT_EQ(store.slab_bytes(), 0u);
  EXPECT_TRUE(lines.ends_with(kept_text()));
}

}  // namespace
}  // namespace quorl::vtcore
