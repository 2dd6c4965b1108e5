// The terminal state model through the verbs that printing, line control,
// resizing and the history limits use; checked as screen text, cursor and the
// reference-count invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/stderr_capture.hpp"
#include "term_fixture.hpp"

namespace quorl::vtcore {
namespace {

using test::active_text;
using test::history_text;
using test_support::Rows;
using test_support::Term;

TEST(TerminalTest, PrintAndLineControl) {
  struct Case {
    const char* name;
    std::uint16_t cols, rows;
    std::string input;
    Rows want;
    std::pair<int, int> cursor;
  };
  const std::vector<Case> cases = {
      {"text then CR LF", 10, 3, "hi\r\n", {"hi", "", ""}, {1, 0}},
      {"autowrap", 10, 3, "0123456789AB", {"0123456789", "AB", ""}, {1, 2}},
      {"pending wrap stays on the last column", 10, 3, "0123456789", {"0123456789", "", ""}, {0, 9}},
      {"CR clears pending wrap", 10, 3, "0123456789\rX", {"X123456789", "", ""}, {0, 1}},
      {"LF keeps the column", 10, 3, "ab\ncd", {"ab", "  cd", ""}, {1, 4}},
      {"VT and FF feed lines", 10, 3, "a\x0b" "b\x0c" "c", {"a", " b", "  c"}, {2, 3}},
      {"BS at column 0 stays", 10, 3, "\x08\x08x", {"x", "", ""}, {0, 1}},
      {"BS then overwrite", 10, 3, "ab\x08X", {"aX", "", ""}, {0, 2}},
      {"tab to default stop", 20, 2, "a\tb", {"a       b", ""}, {0, 9}},
      {"tab stops at the right edge", 12, 2, "\t\t\tx", {"           x", ""}, {0, 11}},
      {"nine columns have no stop", 9, 2, "\tx", {"        x", ""}, {0, 8}},
      {"ten columns stop at 8", 10, 2, "\tx", {"        x", ""}, {0, 9}},
      {"wide char", 10, 2, "a\xe7\x95\x8c" "b", {"a\xe7\x95\x8c" "b", ""}, {0, 4}},
      {"wide char at the edge wraps", 10, 2, "012345678\xe7\x95\x8c", {"012345678", "\xe7\x95\x8c"}, {1, 2}},
      {"overwrite the tail of a wide char", 10, 2, "\xe7\x95\x8c\x08X", {" X", ""}, {0, 2}},
      {"combining mark", 10, 2, "e\xcc\x81x", {"e\xcc\x81x", ""}, {0, 2}},
      {"combining at column 0 dropped", 10, 2, "\xcc\x81x", {"x", ""}, {0, 1}},
      {"decomposed Hangul syllables take two cells", 10, 2, "\u1100\u1161\u11a8\u1100\ud7b0x",
       {"\u1100\u1161\u11a8\u1100\ud7b0x", ""}, {0, 5}},
      {"C1 code point takes a cell", 10, 2, "\xc2\x9bx", {"\xc2\x9bx", ""}, {0, 2}},
      {"SO selects G1 (UTF-8 by default)", 10, 2, "\x0eq\x0fq", {"qq", ""}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(c.cols, c.rows);
    term.feed(c.input);
    EXPECT_EQ(active_text(term.t.screen()), c.want);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

TEST(TerminalTest, CharsetsMapAtPrintTime) {
  Term term(10, 2);
  term.t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
  term.t.configure_charset(CharsetSlot::G1, Charset::British);
  term.feed("qx\x0e#\x0fq");
  term.t.configure_charset(CharsetSlot::G2, Charset::British);
  term.t.invoke_charset(CharsetBank::GL, CharsetSlot::G2, false);  // single shift: one char
  term.feed("##");
  EXPECT_EQ(active_text(term.t.screen())[0], "\u2500\u2502\u00a3\u2500\u00a3#");
}

TEST(TerminalTest, WraparoundOffOverwritesTheLastColumn) {
  Term term(5, 2);
  term.t.set_mode(Mode::Wraparound, false);
  term.feed("abcdefg");
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"abcdg", ""}));
  term.feed("\r\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c");  // the third wide char takes the last two
  EXPECT_EQ(active_text(term.t.screen())[0], "\xe7\x95\x8c \xe7\x95\x8c");
}

TEST(TerminalTest, InsertModeShiftsRight) {
  Term term(6, 1);
  term.feed("abcdef\r");
  term.t.set_mode(Mode::Insert, true);
  term.feed("XY");
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"XYabcd"}));
}

TEST(TerminalTest, LinefeedScrollsIntoHistoryAndLnmReturns) {
  Term term(10, 3);
  term.feed("1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(history_text(term.t.screen()), (Rows{"1", "2"}));
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"3", "4", "5"}));
  term.t.set_mode(Mode::Linefeed, true);
  term.feed("x\ny");
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"4", "5x", "y"}));
}

TEST(TerminalTest, StyledBlankLinesAndStylesAreCounted) {
  Term term(4, 2);
  term.t.set_attribute({.kind = SgrAttribute::Kind::Background, .color = Color::palette(4)});
  term.feed("ab\r\n\r\n\r\n");  // new lines take the background colour
  const Screen& s = term.t.screen();
  // The pen is background-only too, so printed and blank cells share one id.
  EXPECT_EQ(s.store().styles().live_styles(), 1u);
  term.t.set_attribute({.kind = SgrAttribute::Kind::Reset});
  for (int i = 0; i < 4; ++i) term.feed("\r\n");
  term.t.erase_display(EraseDisplay::Scrollback, false);
  EXPECT_EQ(s.store().styles().live_styles(), 0u);
  EXPECT_TRUE(term.t.check_invariants());
}

TEST(TerminalTest, HistoryLimitDuringFeedEqualsEndOfFeedPass) {
  // Feeding many lines in one go keeps only what the end-of-feed pass would.
  for (std::uint32_t budget : {0u, 880u, 8'388'608u}) {
    SCOPED_TRACE(budget);
    Term term(10, 3);
    term.t.set_scrollback_budget(budget);
    std::string input;
    for (int i = 0; i < 20000; ++i) input += std::to_string(i) + "\r\n";
    term.feed(input);
    term.t.enforce_scrollback_budget();
    const std::size_t allowed = std::min<std::size_t>(history_rows_allowed(budget, 10), 19998);
    ASSERT_EQ(term.t.primary().store().history(), allowed);
    if (allowed > 0) {
      EXPECT_EQ(history_text(term.t.primary()).back(), "19997");
    }
    EXPECT_EQ(active_text(term.t.primary()), (Rows{"19998", "19999", ""}));
  }
}

TEST(TerminalTest, TwentyMegabytesOfNewlinesStayBounded) {
  Term term(80, 24);
  term.t.set_scrollback_budget(8'388'608);
  const std::size_t before = test::resident_bytes();
  const std::string chunk(1 << 20, '\n');
  const int megabytes = test::resident_memory_meaningful ? 20 : 2;
  for (int i = 0; i < megabytes; ++i) term.feed(chunk);
  EXPECT_EQ(term.t.primary().store().history(), 12945u);
  if (test::resident_memory_meaningful) {
    EXPECT_LT(test::resident_bytes() - before, 32u << 20);
  }
}

TEST(TerminalTest, AlternateScreenKeepsNoHistoryAndLeavesPrimaryAlone) {
  Term term(10, 3);
  term.t.set_scrollback_budget(880);  // 10 history rows at 10 columns
  term.feed("p1\r\np2\r\np3\r\np4\r\n");
  term.t.set_mode(Mode::AltScreenSaveCursorClear, true);
  ASSERT_TRUE(term.t.alternate_active());
  for (int i = 0; i < 50; ++i) term.feed("alt\r\n");
  EXPECT_EQ(term.t.screen().store().history(), 0u);
  EXPECT_EQ(history_text(term.t.primary()), (Rows{"p1", "p2"}));
  term.t.set_mode(Mode::AltScreenSaveCursorClear, false);
  EXPECT_EQ(active_text(term.t.screen()), (Rows{"p3", "p4", ""}));
  EXPECT_EQ(term.cursor(), (std::pair<int, int>{2, 0}));
}

TEST(TerminalTest, ResizeRules) {
  struct Case {
    const char* name;
    std::uint16_t cols, rows;
    std::string input;
    std::uint16_t new_cols, new_rows;
    Rows history, active;
    std::pair<int, int> cursor;
  };
  const std::vector<Case> cases = {
      {"shrink drops blank rows below the cursor first", 10, 4, "a\r\nb", 10, 2, {}, {"a", "b"}, {1, 1}},
      {"shrink moves top rows into history", 10, 4, "a\r\nb\r\nc\r\nd", 10, 2, {"a", "b"}, {"c", "d"}, {1, 1}},
      {"mixed: one blank dropped, one row to history", 10, 4, "a\r\nb\r\nc", 10, 2, {"a"}, {"b", "c"}, {1, 1}},
      {"grow pulls rows back from history", 10, 2, "a\r\nb\r\nc\r\nd", 10, 4, {}, {"a", "b", "c", "d"}, {3, 1}},
      {"grow past history appends blank rows", 10, 2, "a\r\nb\r\nc", 10, 5, {}, {"a", "b", "c", "", ""}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(c.cols, c.rows);
    term.feed(c.input);
    term.t.resize(c.new_cols, c.new_rows);
    ASSERT_TRUE(term.t.check_invariants());
    EXPECT_EQ(history_text(term.t.screen()), c.history);
    EXPECT_EQ(active_text(term.t.screen()), c.active);
    EXPECT_EQ(term.cursor(), c.cursor);
  }
}

TEST(TerminalTest, ResizeResetsTabStopsAndRegion) {
  Term term(20, 5);
  term.t.tab_clear(TabClear::All);
  term.t.set_top_bottom_margin(2, 4);
  term.t.resize(20, 5);  // the same size: no change at all
  EXPECT_EQ(term.t.region(), (Region{1, 3, 0, 19}));
  term.t.resize(20, 4);  // same width: stops stay
  EXPECT_FALSE(term.t.tabs().is_set(8));
  EXPECT_EQ(term.t.region(), (Region{0, 3, 0, 19}));
  term.t.resize(17, 4);
  EXPECT_TRUE(term.t.tabs().is_set(8));
  EXPECT_FALSE(term.t.tabs().is_set(16));  // no stop at cols - 1
}

TEST(TerminalTest, ResizeWithAlternateScreenResizesBoth) {
  Term term(10, 3);
  term.feed("abc");
  term.t.set_mode(Mode::AltScreen, true);
  term.feed("xyz");
  term.t.resize(6, 5);
  EXPECT_EQ(term.t.alternate()->cols(), 6);
  EXPECT_EQ(term.t.alternate()->rows(), 5);
  EXPECT_TRUE(term.t.check_invariants());
}

TEST(TerminalTest, Column132NeedsMode40) {
  Term term(80, 4);
  term.t.set_mode(Mode::Column132, true);
  EXPECT_EQ(term.t.cols(), 80);
  EXPECT_FALSE(term.t.modes().get(Mode::Column132));
  term.t.set_mode(Mode::Enable132Columns, true);
  term.feed("text");
  term.t.set_mode(Mode::Column132, true);
  EXPECT_EQ(term.t.cols(), 132);
  EXPECT_EQ(active_text(term.t.screen())[0], "");
  EXPECT_EQ(term.cursor(), (std::pair<int, int>{0, 0}));
}

// Millions of distinct truecolor cells stream through one terminal: the interned
// table follows the live cells, and history is trimmed when styles would
// outgrow the budget, so memory stays near the budget.
TEST(TerminalTest, DistinctTruecolorCellsKeepMemoryNearBudget) {
#if defined(QUORL_SANITIZE_BUILD)
  constexpr std::uint32_t cells = 2'000'000;
#else
  constexpr std::uint32_t cells = 50'000'000;
#endif
  constexpr std::uint32_t budget = 8'388'608;
  Terminal t(80, 24);
  t.set_scrollback_budget(budget);
  const std::size_t before = test::resident_bytes();
  std::size_t peak = 0;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const Rgb rgb{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                  static_cast<std::uint8_t>(i >> 16)};
    t.set_attribute({.kind = SgrAttribute::Kind::Foreground, .color = Color::rgb(rgb)});
    t.set_attribute({.kind = (i >> 24) & 1 ? SgrAttribute::Kind::Bold : SgrAttribute::Kind::ResetBoldFaint});
    t.print(U'x');
    if (i % 80 == 79) {
      t.carriage_return();
      t.linefeed();
    }
    if (i % 4'000'000 == 0) peak = std::max(peak, test::resident_bytes());
  }
  t.enforce_scrollback_budget();
  peak = std::max(peak, test::resident_bytes());
  EXPECT_LE(t.primary().store().aside_bytes(), budget);
  EXPECT_GT(t.primary().store().history(), 0u);
  if (test::resident_memory_meaningful) {
    EXPECT_LT(peak - before, std::size_t{5} * budget) << "peak growth " << (peak - before);
  }
  EXPECT_TRUE(t.check_invariants());
}

TEST(TerminalTest, DistinctHyperlinksKeepMemoryNearBudget) {
#if defined(QUORL_SANITIZE_BUILD)
  constexpr std::uint32_t links = 100'000;
#else
  constexpr std::uint32_t links = 2'000'000;
#endif
  constexpr std::uint32_t budget = 8'388'608;
  Terminal t(80, 24);
  t.set_scrollback_budget(budget);
  const std::size_t before = test::resident_bytes();
  std::string uri(200, 'u');
  for (std::uint32_t i = 0; i < links; ++i) {
    uri.replace(0, 10, std::to_string(1'000'000'000u + i));
    t.hyperlink_start({.uri = uri, .id = (i % 2) ? "id" : ""});
    for (int k = 0; k < 8; ++k) t.print(U'a' + k);
    t.hyperlink_end();
    if (i % 10 == 9) {
      t.carriage_return();
      t.linefeed();
    }
  }
  t.enforce_scrollback_budget();
  EXPECT_LE(t.primary().store().aside_bytes(), budget);
  if (test::resident_memory_meaningful) {
    EXPECT_LT(test::resident_bytes() - before, std::size_t{5} * budget);
  }
  EXPECT_TRUE(t.check_invariants());
}

// Links held by the screen itself are never trimmed with the history: a
// screen whose every cell names a link of its own keeps at most the table's
// bound of links, text and bookkeeping, and prints the rest without links;
// once those cells are gone, new links are made again. Short links on the
// largest screen are the most bookkeeping per byte of text.
TEST(TerminalTest, LinksHeldByTheScreenAreBounded) {
  struct Case {
    std::uint16_t cols, rows;
    std::size_t uri_bytes;
  };
  for (const Case c : {Case{300, 100, 2000}, Case{2048, 1024, 12}}) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " " + std::to_string(c.uri_bytes));
    Terminal t(c.cols, c.rows);
    std::string uri(c.uri_bytes, 'u');
    const std::uint32_t cells = std::uint32_t{c.cols} * c.rows;
    for (std::uint32_t i = 0; i + 1 < cells; ++i) {
      uri.replace(0, 10, std::to_string(1'000'000'000u + i));
      t.hyperlink_start({.uri = uri, .id = ""});
      t.print(U'x');
      t.hyperlink_end();
    }
    const StyleTable& styles = t.screen().store().styles();
    // Slots grow by doubling: up to twice what the live styles need.
    EXPECT_LE(styles.bytes(), StyleTable::max_link_bytes + styles.live_styles() * 16);
    EXPECT_LT(styles.live_links(), cells - 1);
    EXPECT_GT(styles.live_links() * (uri.size() + 256), StyleTable::max_link_bytes);
    EXPECT_EQ(active_text(t.screen()).back(), std::string(c.cols - 1, 'x'));
    EXPECT_TRUE(t.check_invariants());

    t.erase_display(EraseDisplay::Complete, false);
    t.hyperlink_start({.uri = "http://example.com/", .id = ""});
    t.print(U'y');
    EXPECT_EQ(styles.live_links(), 1u);
  }
}

// The style and protection of every cell, history and active rows.
std::vector<std::string> cell_attributes(const Screen& screen) {
  std::vector<std::string> out;
  const RowStore& store = screen.store();
  for (std::size_t i = 0; i < store.total(); ++i) {
    std::string row;
    for (std::uint16_t c = 0; c < store.cols(); ++c) {
      const Cell cell = store.at(i).cells[c];
      const StyleKey& key = store.styles().get(cell.style);
      unsigned char bytes[sizeof key.style];
      std::memcpy(bytes, &key.style, sizeof bytes);
      row += cell.protect ? 'p' : '-';
      for (const unsigned char b : bytes) row += std::to_string(b) + ",";
      row += std::to_string(key.link) + " ";
    }
    out.push_back(row);
  }
  return out;
}

// Feeding in bulk (runs of ASCII and text beyond ASCII at once, in chunks
// that may end inside a character) and byte by byte gives the same screen,
// over text with wide and combining characters, controls, styles, charset
// shifts and ill-formed sequences, on a screen narrower than a long run of
// ASCII and on a wider one.
TEST(TerminalTest, BulkAndByteByByteFeedingAgree) {
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {
      "plain words ", "\r\n", "\xe7\x95\x8c", "e\xcc\x81", "\t", "\x08", "\x0e#q\x0f", "0123456789",
      "a longer run of plain words, past sixteen bytes ", "\x1b[32m", "\x1b[m", "\x1b[1\"q", "\x1b[0\"q",
      "\xc3\x28", "\x1b[1m", "x", "\xce\xb1\xce\xb2\xce\xb3", "\xe2\x82\xac" "42",
      "\xcc\x81\xcc\x82",            // marks alone: at a row's start, after a wide character or the margin
      "\xf0\x9f\x98\x80",            // wide, beyond the Basic Multilingual Plane
      "\xe2\x80\x8b",                // zero width, not a mark
      "\xe0\x80\xaf\xed\xa0\x80",    // overlong, surrogate
      "\xf4\x90\x80\x80\xe2\x82"};   // beyond U+10FFFF, truncated
  for (int round = 0; round < 20; ++round) {
    std::string input;
    for (int i = 0; i < 400; ++i) input += pieces[rng() % pieces.size()];
    const std::uint16_t cols = round % 2 == 0 ? 13 : 41;
    Term bulk(cols, 4), bytes(cols, 4);
    for (Term* t : {&bulk, &bytes}) {
      t->t.configure_charset(CharsetSlot::G1, Charset::DecSpecial);
      t->t.set_attribute({.kind = SgrAttribute::Kind::Background, .color = Color::palette(1)});
      t->t.set_mode(Mode::Wraparound, round % 3 != 0);
    }
    if (round % 4 == 1) {
      bulk.t.set_mode(Mode::Insert, true);
      bytes.t.set_mode(Mode::Insert, true);
    }
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + rng() % 200);
      bulk.feed(std::string_view(input).substr(at, n));
      at += n;
    }
    for (char c : input) bytes.stream.next(static_cast<std::uint8_t>(c));
    ASSERT_TRUE(bulk.t.check_invariants());
    ASSERT_TRUE(bytes.t.check_invariants());
    EXPECT_EQ(history_text(bulk.t.screen()), history_text(bytes.t.screen()));
    EXPECT_EQ(active_text(bulk.t.screen()), active_text(bytes.t.screen()));
    EXPECT_EQ(cell_attributes(bulk.t.screen()), cell_attributes(bytes.t.screen()));
    EXPECT_EQ(bulk.cursor(), bytes.cursor());
    EXPECT_EQ(bulk.t.screen().cursor().pending_wrap, bytes.t.screen().cursor().pending_wrap);
  }
}

// Text written over a row that holds a wide character or a combining mark,
// near the cursor or many columns past it, splits what it covers as
// printing one character at a time does: text beyond ASCII (printed in
// place), long and short runs of ASCII, and a lone character.
TEST(TerminalTest, PrintingOverWideCharactersAndMarksAgreesWithOneAtATime) {
  const std::vector<std::string> texts = {
      "h\xc3\xa9llo w\xc3\xb6rld, and a line of text that runs on past the wide one",
      "plain ASCII that runs on for more than sixteen columns to the end", "ab", "\xc3\xa9"};
  const std::vector<std::string> in_the_way = {"\xe7\x95\x8c", "e\xcc\x81"};
  for (const std::string& text : texts) {
    for (const std::string& obstacle : in_the_way) {
      for (const int col : {2, 9, 18, 30, 37}) {
        SCOPED_TRACE(text + " over " + obstacle + " at " + std::to_string(col));
        const std::string input = "\x1b[2;" + std::to_string(col) + "H" + obstacle + "\x1b[2;3H" + text;
        Term bulk(40, 4), bytes(40, 4);
        bulk.feed(input);
        for (char c : input) bytes.stream.next(static_cast<std::uint8_t>(c));
        ASSERT_TRUE(bytes.t.check_invariants());
        EXPECT_EQ(active_text(bulk.t.screen()), active_text(bytes.t.screen()));
        EXPECT_EQ(cell_attributes(bulk.t.screen()), cell_attributes(bytes.t.screen()));
        EXPECT_EQ(bulk.cursor(), bytes.cursor());
      }
    }
  }
}

// No verb sequence leaves the cursor outside the screen or a reference count
// wrong.
TEST(TerminalTest, RandomVerbSequencesKeepInvariants) {
  std::mt19937 rng(12345);
  Terminal t(12, 5);
  t.set_scrollback_budget(2000);
  for (int step = 0; step < 20000; ++step) {
    switch (rng() % 14) {
      case 0: t.print(U'a' + rng() % 26); break;
      case 1: t.print(U'\u754c'); break;
      case 2: t.print(U'\u0301'); break;
      case 3: t.linefeed(); break;
      case 4: t.carriage_return(); break;
      case 5: t.backspace(); break;
      case 6: t.horizontal_tab(static_cast<std::uint16_t>(rng() % 3)); break;
      case 7:
        t.set_attribute({.kind = SgrAttribute::Kind::Background,
                         .color = Color::palette(static_cast<std::uint8_t>(rng() % 4))});
        break;
      case 8: t.set_mode(Mode::AltScreenSaveCursorClear, rng() % 2); break;
      case 9: t.resize(static_cast<std::uint16_t>(1 + rng() % 15), static_cast<std::uint16_t>(1 + rng() % 7)); break;
      case 10: {
        const std::string uri = "http://x/" + std::to_string(rng() % 5);
        t.hyperlink_start({.uri = uri, .id = ""});
        break;
      }
      case 11: t.hyperlink_end(); break;
      case 12: t.set_mode(Mode::Wraparound, rng() % 2); break;
      case 13: t.enforce_scrollback_budget(); break;
    }
    if (step % 97 == 0) {
      ASSERT_TRUE(t.check_invariants()) << "step " << step;
    }
  }
  ASSERT_TRUE(t.check_invariants());
}

}  // namespace
}  // namespace quorl::vtcore
