// The replay through the C interface: exact bytes of each step for the states
// that programs leave behind, the order of the steps, the size cap, and that
// rendering reads the terminal without changing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gvt.h"
#include "gvt_handle.hpp"
#include "support/dump.hpp"
#include "support/stderr_capture.hpp"
#include "vtcore/formatter.hpp"

namespace quorl::gvt {
namespace {

using namespace std::string_literals;

constexpr std::uint32_t budget = 8'388'608;
const std::string reset = "\x1b" "c\x1b[3J";
const std::string tabs10 = "\x1b[3g\x1b[9G\x1bH";  // the one default stop of 10 columns

std::string replay_of(std::uint16_t cols, std::uint16_t rows, std::string_view input) {
  Handle t(cols, rows, budget);
  test::StderrCapture quiet;
  EXPECT_EQ(t.feed("\x07"), 0);  // rendered even when `input` is empty
  EXPECT_EQ(t.feed(input), 0);
  return t.replay();
}

std::string tab_stops(std::uint16_t cols) {
  std::string s = "\x1b[3g";
  for (int c = 8; c + 1 < cols; c += 8) s += "\x1b[" + std::to_string(c + 1) + "G\x1bH";
  return s;
}

// ---- Whole replays of small terminals ------------------------------------------------

struct Whole {
  const char* name;
  std::string input;
  std::string want;  // on 10x3
};

TEST(ReplayTest, WholeReplaysOfSmallScreens) {
  const std::vector<Whole> cases = {
      {"text and a line break leave the cursor at the start of the next row", "hi\r\n",
       reset +
           "\x1b[H"
           "hi\r\n\r\n" +
           tabs10 +
           "\x1b[0m"
           "\x1b[2;1H"},
      {"an empty screen still gives T-1 line breaks", "\x07", reset + "\x1b[H\r\n\r\n" + tabs10 + "\x1b[0m\x1b[1;1H"},
      {"empty cells before a written one are spaces, trailing ones dropped", "\x1b[2;4Hx\x1b[1;8H",
       reset + "\x1b[H\r\n   x\r\n" + tabs10 + "\x1b[0m\x1b[1;8H"},
      {"spaces a program wrote count as text", "   \r\n", reset + "\x1b[H   \r\n\r\n" + tabs10 + "\x1b[0m\x1b[2;1H"},
      {"a row of background colour only is erased in it again", "\x1b[44m\x1b[2K\x1b[0m\r\n\r\nz",
       reset + "\x1b[H\x1b[0;44m\x1b[10X\x1b[0m\r\n\r\nz" + tabs10 + "\x1b[0m\x1b[3;2H"},
      {"trailing background cells are erased again, leading ones written", "\x1b[44m  \x1b[0mx\x1b[44m\x1b[K",
       reset + "\x1b[H\x1b[0;44m  \x1b[0mx\x1b[0;44m\x1b[7X\x1b[0m\r\n\r\n" + tabs10 + "\x1b[0m\x1b[44m\x1b[1;4H"},
      {"a wide character's cell left at the margin keeps the colour erased there",
       "\x1b[44m\x1b[2J\x1b[H123456789\xe7\x95\x8c\x1b[0m",
       reset +
           "\x1b[H\x1b[0;44m123456789\x1b[0m\x1b[0;44m\x1b[1X\x1b[0m\r\n\x1b[0;44m\xe7\x95\x8c\x1b[0m\x1b[0;44m\x1b[8X"
           "\x1b[0m\r\n\x1b[0;44m\x1b[10X\x1b[0m" +
           tabs10 + "\x1b[0m\x1b[2;3H"},
      {"a style is written where it changes and the pen reset before the line break",
       "\x1b[31mab\x1b[1mc\x1b[0md\r\n\x1b[41mef",
       reset + "\x1b[H\x1b[0;31mab\x1b[0;1;31mc\x1b[0md\r\n\x1b[0;41mef\x1b[0m\r\n" + tabs10 +
           "\x1b[0m\x1b[41m\x1b[2;3H"},
      {"a hyperlink is closed before the line break and reopened",
       "\x1b]8;;http://x\x07"
       "ab\r\ncd\x1b]8;;\x07",
       reset + "\x1b[H\x1b]8;;http://x\x1b\\ab\x1b]8;;\x1b\\\r\n\x1b]8;;http://x\x1b\\cd\x1b]8;;\x1b\\\r\n" + tabs10 +
           "\x1b[0m\x1b[2;3H"},
      {"a link with an id, open at the cursor", "\x1b]8;id=7;http://y\x1b\\q",
       reset + "\x1b[H\x1b]8;id=7;http://y\x1b\\q\x1b]8;;\x1b\\\r\n\r\n" + tabs10 +
           "\x1b[0m\x1b]8;id=7;http://y\x1b\\\x1b[1;2H"},
      {"a wide character is written once, a combining mark after its base",
       "a\xe7\x95\x8c"
       "e\xcc\x81",
       reset +
           "\x1b[H"
           "a\xe7\x95\x8c"
           "e\xcc\x81\r\n\r\n" +
           tabs10 + "\x1b[0m\x1b[1;5H"},
      {"a wide character that did not fit continues on the next row", "123456789\xe7\x95\x8c",
       reset +
           "\x1b[H"
           "123456789\r\n\xe7\x95\x8c\r\n" +
           tabs10 + "\x1b[0m\x1b[2;3H"},
      {"a four-byte character, wide", "\xf0\x9f\x98\x80x",
       reset + "\x1b[H\xf0\x9f\x98\x80x\r\n\r\n" + tabs10 + "\x1b[0m\x1b[1;4H"},
      {"two combining marks stay with their base", "e\xcc\x81\xcc\xa3z",
       reset + "\x1b[He\xcc\x81\xcc\xa3z\r\n\r\n" + tabs10 + "\x1b[0m\x1b[1;3H"},
      {"a joiner stays with the character before it",
       "ab\xe2\x80\x8d"
       "c",
       reset +
           "\x1b[Hab\xe2\x80\x8d"
           "c\r\n\r\n" +
           tabs10 + "\x1b[0m\x1b[1;4H"},
      {"an invalid byte is written as U+FFFD",
       "a\xff"
       "b",
       reset +
           "\x1b[Ha\xef\xbf\xbd"
           "b\r\n\r\n" +
           tabs10 + "\x1b[0m\x1b[1;4H"},
      {"a C1 code point printed as a character is written in UTF-8", "\xc2\x85q",
       reset + "\x1b[H\xc2\x85q\r\n\r\n" + tabs10 + "\x1b[0m\x1b[1;3H"},
      {"line drawing is written as the characters shown", "\x1b(0lqk\x1b(B",
       reset + "\x1b[H\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\r\n\r\n" + tabs10 + "\x1b[0m\x1b(B\x1b[1;4H"},
      {"a full row leaves the cursor waiting to wrap: its last character is printed again", "0123456789",
       reset +
           "\x1b[H"
           "0123456789\r\n\r\n" +
           tabs10 + "\x1b[1;10H9\x1b[0m"},
      {"history rows first, T-1 line breaks in all", "1\r\n2\r\n3\r\n4\r\n5",
       reset +
           "\x1b[H"
           "1\r\n2\r\n3\r\n4\r\n5" +
           tabs10 + "\x1b[0m\x1b[3;2H"},
      {"the alternate screen comes after the primary's rows and its own switch", "a\x1b[?1049h\x1b[Hb",
       reset +
           "a\r\n\r\n\x1b[0m\x1b[1;2H"
           "\x1b[?1049h"
           "\x1b[0m\x0f\x1b}\x1b[2J"
           "\x1b[H"
           "b\r\n\r\n" +
           tabs10 + "\x1b[0m\x1b[1;2H"},
      {"under the alternate screen the primary keeps its history", "1\r\n2\r\n3\r\n4\x1b[?1049h",
       reset +
           "1\r\n2\r\n3\r\n4\x1b[0m\x1b[3;2H"
           "\x1b[?1049h"
           "\x1b[0m\x0f\x1b}\x1b[2J"
           "\x1b[H\r\n\r\n" +
           tabs10 + "\x1b[0m\x1b[3;2H"},
  };
  for (const Whole& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay_of(10, 3, c.input), c.want);
  }
}

TEST(ReplayTest, EmptyScreenOfEightyByTwentyFour) {
  std::string want = reset + "\x1b[H";
  for (int i = 0; i < 23; ++i) want += "\r\n";
  want += tab_stops(80) + "\x1b[0m\x1b[1;1H";
  EXPECT_EQ(replay_of(80, 24, "\x07"), want);
}

TEST(ReplayTest, HundredHistoryRowsAboveTwentyFour) {
  std::string input;
  for (int i = 1; i <= 124; ++i) input += "line " + std::to_string(i) + (i < 124 ? "\r\n" : "");
  const std::string r = replay_of(80, 24, input);
  std::string rows;
  for (int i = 1; i <= 124; ++i) rows += "line " + std::to_string(i) + (i < 124 ? "\r\n" : "");
  EXPECT_EQ(r, reset + "\x1b[H" + rows + tab_stops(80) + "\x1b[0m\x1b[24;9H");
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 123);
}

// A row's text ends at its last written cell wherever that is: on either side
// of each stretch of eight cells counted from the margin (20 columns: 4|5 and
// 12|13), at the margin, and past a long gap.
TEST(ReplayTest, RowTextEndsAtItsLastWrittenCell) {
  struct EndCase {
    std::string input;
    std::string want;
  };
  std::vector<EndCase> cases;
  for (const int col : {1, 4, 5, 7, 12, 13, 17, 19, 20})
    cases.push_back({"\x1b[1;" + std::to_string(col) + "Hx", std::string(col - 1, ' ') + "x"});
  cases.push_back({"a\x1b[1;20Hb", "a" + std::string(18, ' ') + "b"});
  // Blank cells an erase coloured after the text: erased again in their colours.
  cases.push_back({"ab\x1b[44m\x1b[K\x1b[0m", "ab\x1b[0;44m\x1b[18X\x1b[0m"});
  cases.push_back(
      {"ab\x1b[41m\x1b[3X\x1b[5C\x1b[42m\x1b[2X\x1b[0m", "ab\x1b[0;41m\x1b[3X\x1b[5C\x1b[0;42m\x1b[2X\x1b[0m"});
  cases.push_back({"\xe7\x95\x8c\x1b[44m\x1b[K\x1b[0m", "\xe7\x95\x8c\x1b[0;44m\x1b[18X\x1b[0m"});
  cases.push_back({"\x1b[4mab\x1b[K\x1b[0m", "\x1b[0;4mab\x1b[0m"});  // no colour, nothing to erase
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string r = replay_of(20, 3, c.input);
    EXPECT_EQ(r.substr(0, r.find("\x1b[3g")), reset + "\x1b[H" + c.want + "\r\n\r\n");
  }
}

// Plain cells are written eight at a time: a row's bytes are the same
// whichever of its cells breaks a stretch of eight (a character that is not
// ASCII, a style, a wide character, a combining mark, an empty cell), and
// protection, which a replay carries only in the pen, changes none of them.
TEST(ReplayTest, RowBytesWhereverAStretchOfEightIsBroken) {
  struct RowCase {
    std::string input;
    std::string want;
  };
  const std::string e_acute = "\xc3\xa9", wide = "\xe7\x95\x8c", combining = "e\xcc\x81";
  std::vector<RowCase> cases = {
      {"abcdefghijklmnopq", "abcdefghijklmnopq"},
      {"\x1b[1\"q" "abcdefghijklmnop\x1b[0\"q", "abcdefghijklmnop"},
      {"ab\x1b[12Gc\x1b[20Gd", "ab" + std::string(9, ' ') + "c" + std::string(7, ' ') + "d"},
      {"abcdefgh\x1b[31mijklmnop\x1b[m", "abcdefgh\x1b[0;31mijklmnop\x1b[0m"},
      {"abcdefg\x1b[31mhijklmnop\x1b[m", "abcdefg\x1b[0;31mhijklmnop\x1b[0m"},
      {"\x1b[31mabcdefghijklmnop\x1b[mq", "\x1b[0;31mabcdefghijklmnop\x1b[0mq"},
  };
  RowCase alternating;  // every other cell red
  for (const char ch : std::string("abcdefghijklmnop")) {
    const bool red = (ch - 'a') % 2 == 0;
    alternating.input += (red ? "\x1b[31m" : "\x1b[m") + std::string(1, ch);
    alternating.want += (red ? "\x1b[0;31m" : "\x1b[0m") + std::string(1, ch);
  }
  cases.push_back(alternating);
  for (const int at : {0, 6, 7, 8, 15}) {
    const std::string head = std::string("abcdefghijklmnopq").substr(0, at);
    const std::string tail = "rstuvwxyz012345";
    for (const std::string& odd : {e_acute, wide, combining}) cases.push_back({head + odd + tail, head + odd + tail});
  }
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string r = replay_of(40, 2, c.input);
    EXPECT_EQ(r.substr(0, r.find("\x1b[3g")), reset + "\x1b[H" + c.want + "\r\n");
  }
}

// A mapping given back is taken by one buffer only, however many are filled
// at once afterwards.
TEST(ReplayTest, StorageGivenBackGoesToOneBufferAtATime) {
  const std::size_t size = std::size_t{1} << 20;
  vtcore::ByteBuffer first;
  first.append(std::string(size, 'x'));
  vtcore::ByteBuffer::dispose(first.release());
  vtcore::ByteBuffer a, b;
  for (std::size_t at = 0; at < size; at += 4096) {
    a.append(std::string(4096, 'a'));
    b.append(std::string(4096, 'b'));
  }
  EXPECT_EQ(a.view(), std::string(size, 'a'));
  EXPECT_EQ(b.view(), std::string(size, 'b'));
}

// The replay's buffer keeps its bytes as it grows from a small heap block
// into storage of its own, and hands them over whole.
TEST(ReplayTest, ByteBufferKeepsItsBytesWhateverItGrowsTo) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{300} << 10, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    std::string want(size, '\0');
    for (std::size_t i = 0; i < size; ++i) want[i] = static_cast<char>('a' + i % 23);
    vtcore::ByteBuffer buffer;
    for (std::size_t at = 0; at < size; at += 1000) buffer.append(std::string_view(want).substr(at, 1000));
    ASSERT_EQ(buffer.view(), want);
    buffer.reserve(2 * size + 1);
    ASSERT_EQ(buffer.view(), want);
    char* released = buffer.release();
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(std::string_view(released, size), want);
    EXPECT_EQ(buffer.size(), 0u);
    vtcore::ByteBuffer::dispose(released);
  }
  vtcore::ByteBuffer emptied;
  emptied.reserve(std::size_t{1} << 20);
  emptied.append("gone");
  emptied.erase(0, emptied.size());
  EXPECT_EQ(emptied.release(), nullptr);
}

// ---- One step of the replay at a time ----------------------------------------------

// The modes step of a replay without colours or alternate screen: between the
// reset and the home of the rows.
std::string modes_step(const std::string& r) { return r.substr(reset.size(), r.find("\x1b[H") - reset.size()); }

TEST(ReplayTest, ModesInTableOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\x1b[?3h\x1b[?40h\x1b[?3h", "\x1b[?40h\x1b[?3h"},  // 40 first, then 3 in table order
      {"\x1b[?3h", ""},                                  // 3 stays off while 40 is off
      {"\x1b[4h\x1b[12l", "\x1b[4h\x1b[12l"},
      {"\x1b[20h\x1b[2h", "\x1b[2h\x1b[20h"},
      {"\x1b[?25l\x1b[?7l\x1b[12l\x1b[?1036l\x1b[?1035l\x1b[?1007l",
       "\x1b[12l\x1b[?7l\x1b[?25l\x1b[?1007l\x1b[?1035l\x1b[?1036l"},
      {"\x1b[?2048h\x1b[?2031h\x1b[?2027h\x1b[?2026h\x1b[?2004h\x1b[?1045h\x1b[?1039h\x1b[?1004h\x1b[?66h"
       "\x1b[?45h\x1b[?12h\x1b[?8h\x1b[?5h\x1b[?4h\x1b[?1h",
       "\x1b[?1h\x1b[?4h\x1b[?5h\x1b[?8h\x1b[?12h\x1b[?45h\x1b[?66h\x1b=\x1b[?1004h\x1b[?1039h\x1b[?1045h\x1b[?2004h"
       "\x1b[?2026h\x1b[?2027h\x1b[?2031h\x1b[?2048h"},
      {"\x1b[?1016h\x1b[?1006h", "\x1b[?1006h\x1b[?1016h"},  // formats: values only
      // The mouse event mode comes last; its own mode is not repeated earlier.
      {"\x1b[?1000h\x1b[?1003h", "\x1b[?1000h\x1b[?1003h"},
      {"\x1b[?1003h\x1b[?1000h", "\x1b[?1003h\x1b[?1000h"},
      {"\x1b[?1002h\x1b[?1006h", "\x1b[?1006h\x1b[?1002h"},
      {"\x1b[?9h", "\x1b[?9h"},
      {"\x1b[?1000h\x1b[?1000l", ""},
      // Reporting switched off through another mode than the one that is
      // still set: nothing may switch it back on.
      {"\x1b[?1000h\x1b[?1002h\x1b[?1002l", ""},
      {"\x1b[?1000h\x1b[?1003h\x1b[?9h\x1b[?1000l\x1b[?4h", "\x1b[?4h"},
      {"\x1b[?1049h\x1b[?1049l", ""},
      {"\x1b[?69h", "\x1b[?69h"},
      {"\x1b[?6h\x1b[?1h", "\x1b[?1h"},  // origin waits for the final cursor
      // The keypad's mode also in the form every terminal knows.
      {"\x1b=", "\x1b[?66h\x1b="},
      {"\x1b=\x1b>", ""},
      {"\x1b[?66h", "\x1b[?66h\x1b="},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(modes_step(replay_of(80, 24, input)), want);
  }
}

// From the terminal extras to the end, after the rows of an empty screen.
std::string tail_steps(const std::string& r) { return r.substr(r.rfind("\r\n") + 2); }

TEST(ReplayTest, RegionMarginsTabsKeyboardAndCursor) {
  const std::string tabs = tab_stops(80);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[10;5H", tabs + "\x1b[0m\x1b[10;5H"},
      {"\x1b[5;20r", "\x1b[5;20r" + tabs + "\x1b[0m\x1b[1;1H"},
      {"\x1b[1;24r\x1b[3;3H", tabs + "\x1b[0m\x1b[3;3H"},  // the full screen is not written
      {"\x1b[5;20r\x1b[?6h\x1b[3;4H", "\x1b[5;20r" + tabs + "\x1b[0m\x1b[?6h\x1b[3;4H"},
      {"\x1b[5;20r\x1b[7;4H", "\x1b[5;20r" + tabs + "\x1b[0m\x1b[7;4H"},
      {"\x1b[?69h\x1b[5;30s\x1b[2;7H", "\x1b[5;30s" + tabs + "\x1b[0m\x1b[2;7H"},
      {"\x1b[?69h\x1b[5;30s\x1b[?6h\x1b[2;7H", "\x1b[5;30s" + tabs + "\x1b[0m\x1b[?6h\x1b[2;7H"},
      {"\x1b[?69h\x1b[1;80s", tabs + "\x1b[0m\x1b[1;1H"},
      {"\x1b[3g", "\x1b[3g\x1b[0m\x1b[1;1H"},
      {"\x1b[3g\x1b[1;80H\x1bH\x1b[1;5H\x1bH\x1b[1;1H\x1bH\x1b[1;1H", "\x1b[3g\x1b[1G\x1bH\x1b[5G\x1bH\x1b[80G\x1bH\x1b[0m\x1b[1;1H"},
      {"\x1b[1;17H\x1b[0g\x1b[1;1H", "\x1b[3g\x1b[9G\x1bH\x1b[25G\x1bH\x1b[33G\x1bH\x1b[41G\x1bH\x1b[49G\x1bH\x1b[57G\x1bH"
                                    "\x1b[65G\x1bH\x1b[73G\x1bH\x1b[0m\x1b[1;1H"},
      {"\x1b[>4;2m", tabs + "\x1b[>4;2m\x1b[0m\x1b[1;1H"},
      {"\x1b[>4;2m\x1b[>4;1m", tabs + "\x1b[0m\x1b[1;1H"},
      {"\x1b[>4;2m\x1b[>4m", tabs + "\x1b[0m\x1b[1;1H"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(tail_steps(replay_of(80, 24, input)), want);
  }
}

// The screen extras: everything after the tab stops up to the final cursor.
std::string screen_extras(const std::string& r, std::uint16_t cols = 80) {
  const std::size_t from = r.rfind(tab_stops(cols)) + tab_stops(cols).size();
  return r.substr(from, r.rfind("\x1b[") - from);
}

TEST(ReplayTest, PenLinkProtectionKeyboardAndCharsets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\x1b[0m"},
      {"\x1b[1;31m", "\x1b[0m\x1b[1;31m"},
      {"\x1b[2;3;5;7;8;9;53;21m", "\x1b[0m\x1b[2;3;4:2;5;7;8;9;53m"},
      {"\x1b[4:3;38;2;1;2;3;48;5;200;58;2;9;8;7m", "\x1b[0m\x1b[4:3;38;2;1;2;3;48;5;200;58;2;9;8;7m"},
      {"\x1b[4:4m\x1b[58;5;3m\x1b[97;100m", "\x1b[0m\x1b[4:4;97;100;58;5;3m"},
      {"\x1b[4:5;1m\x1b[22m", "\x1b[0m\x1b[4:5m"},
      {"\x1b[4m", "\x1b[0m\x1b[4m"},
      {"\x1b]8;;http://b\x07", "\x1b[0m\x1b]8;;http://b\x1b\\"},
      {"\x1b]8;id=x;http://a\x07", "\x1b[0m\x1b]8;id=x;http://a\x1b\\"},
      {"\x1b]8;;http://b\x07\x1b]8;;\x07", "\x1b[0m"},
      {"\x1b[1\"q", "\x1b[0m\x1b[1\"q"},
      {"\x1b[1\"q\x1b[0\"q", "\x1b[0m"},
      {"\x1bV", "\x1b[0m\x1b[1\"q"},
      {"\x1b[=5u", "\x1b[0m\x1b[=5;1u"},
      {"\x1b[>3u\x1b[>9u", "\x1b[0m\x1b[=9;1u"},
      {"\x1b[>3u\x1b[>9u\x1b[<u", "\x1b[0m\x1b[=3;1u"},
      {"\x1b(0", "\x1b[0m\x1b(0"},
      {"\x1b(B", "\x1b[0m\x1b(B"},
      {"\x1b)A\x0e", "\x1b[0m\x1b)A\x0e"},
      {"\x1b*B\x1bn", "\x1b[0m\x1b*B\x1bn"},
      {"\x1b+0\x1bo", "\x1b[0m\x1b+0\x1bo"},
      {"\x1b~", "\x1b[0m\x1b~"},
      {"\x1b|", "\x1b[0m\x1b|"},
      {"\x1b|\x1b}", "\x1b[0m"},
      {"\x1b)0\x0e\x0f", "\x1b[0m\x1b)0"},
      {"\x1b(0\x1b)A\x1b*B\x1b+0\x1bo\x1b~", "\x1b[0m\x1b(0\x1b)A\x1b*B\x1b+0\x1bo\x1b~"},
      {"\x1b(0\x1b" "c", "\x1b[0m"},  // a full reset
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(screen_extras(replay_of(80, 24, input)), want);
  }
}

TEST(ReplayTest, PrimaryScreenUnderTheAlternateScreen) {
  // G0 line drawing on the primary: written in its extras, undone after the
  // reset that precedes the alternate screen.
  const std::string r = replay_of(10, 3, "p\x1b(0\x1b[?1049h\x1b(B\x1b[2;3Hq");
  EXPECT_EQ(r, reset +
                   "p\r\n\r\n\x1b[0m\x1b(0\x1b[1;2H"
                   "\x1b[?1049h"
                   "\x1b[0m\x0f\x1b}\x1b[2J\x1b(B"
                   "\x1b[H"
                   "\r\n  q\r\n" +
                   tabs10 + "\x1b[0m\x1b(B\x1b[2;4H");
  // British G0 as well; ASCII needs nothing.
  EXPECT_NE(replay_of(10, 3, "\x1b(A\x1b[?1049h").find("\x0f\x1b}\x1b[2J\x1b(B\x1b[H"), std::string::npos);
  EXPECT_NE(replay_of(10, 3, "\x1b(B\x1b[?1049h").find("\x0f\x1b}\x1b[2J\x1b[H"), std::string::npos);
  // 1047 selects it too; the pen comes along to the alternate screen.
  const std::string legacy = replay_of(10, 3, "\x1b[1mx\x1b[?1047h");
  EXPECT_EQ(legacy, reset +
                        "\x1b[0;1mx\x1b[0m\r\n\r\n\x1b[0m\x1b[1m\x1b[1;2H"
                        "\x1b[?1047h"
                        "\x1b[0m\x0f\x1b}\x1b[2J"
                        "\x1b[H\r\n\r\n" +
                        tabs10 + "\x1b[0m\x1b[1m\x1b[1;2H");
  EXPECT_NE(replay_of(10, 3, "\x1b[?47h").find("\x1b[?47h\x1b[0m\x0f\x1b}\x1b[2J\x1b[H"), std::string::npos);
}

// ---- Cell colours ----------------------------------------------------------------

// The 16 basic colours keep their short forms, with and without bold, as
// foreground, background and pen: terminals brighten bold text only in those
// forms, so 38;5;n would make a re-attached screen look different.
TEST(ReplayTest, BasicColoursKeepTheirShortForms) {
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const std::string fg = std::to_string(i < 8 ? 30 + i : 90 + i - 8);
    const std::string bg = std::to_string(i < 8 ? 40 + i : 100 + i - 8);
    const std::string r = replay_of(20, 2, "\x1b[1;" + fg + "mF\x1b[0;" + bg + "mB\x1b[" + fg + "mN\x1b[1mX");
    EXPECT_NE(r.find("\x1b[H\x1b[0;1;" + fg + "mF\x1b[0;" + bg + "mB\x1b[0;" + fg + ";" + bg + "mN\x1b[0;1;" + fg + ";" +
                     bg + "mX\x1b[0m\r\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(screen_extras(r, 20), "\x1b[0m\x1b[1;" + fg + ";" + bg + "m");
  }
}

// Cells keep a palette index, not how it was written: indexes 0-15 come back
// short, the rest and the underline colour as ;5;n, RGB as RGB; a changed
// palette entry is still named by its index.
TEST(ReplayTest, OtherColourFormsInCells) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[38;5;1m", "31"},
      {"\x1b[48;5;9m", "101"},
      {"\x1b[38:5:15m", "97"},
      {"\x1b[38;5;16;48;5;255m", "38;5;16;48;5;255"},
      {"\x1b[4;58;5;1m", "4;58;5;1"},
      {"\x1b[38;2;1;2;3;48;2;0;0;0m", "38;2;1;2;3;48;2;0;0;0"},
      {"\x1b]4;9;rgb:01/02/03\x07\x1b[91m", "91"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    const std::string r = replay_of(20, 2, input + "c");
    EXPECT_NE(r.find("\x1b[H\x1b[0;" + want + "mc\x1b[0m"), std::string::npos) << r;
  }
  EXPECT_EQ(replay_of(20, 2, "\x1b]4;9;rgb:01/02/03\x07").rfind("\x1b]4;9;rgb:01/02/03\x1b\\", 6), 6u);
}

// ---- Rendering reads only ------------------------------------------------------------

TEST(ReplayTest, RenderingChangesNothing) {
  const std::string input =
      "\x1b]4;1;red\x07\x1b[31mcoloured\x1b]8;;http://x\x07link\r\n\x1b[?1049h\x1b[5;10r\x1b[?6h\x1b[2;3Hx"
      "\x1b(0\x1b[=3u\x1b[>4;2m\x1b[?1002h";
  Handle once(30, 12, budget), never(30, 12, budget);
  ASSERT_EQ(once.feed(input), 0);
  ASSERT_EQ(never.feed(input), 0);
  const std::string first = once.replay();
  EXPECT_EQ(once.replay(), first);
  // The rendered terminal goes on exactly like one that was never rendered.
  const std::string more = "more\x1b[?1049lafter\r\n";
  ASSERT_EQ(once.feed(more), 0);
  ASSERT_EQ(never.feed(more), 0);
  EXPECT_EQ(once.replay(), never.replay());
}

// `input` fed to one terminal, its replay to a second of the same size: both
// render the same replay, and again after `more` is fed to both.
void expect_continued_alike(std::uint16_t cols, std::uint16_t rows, const std::string& input,
                            const std::string& more) {
  SCOPED_TRACE(input);
  Handle source(cols, rows, budget), copy(cols, rows, budget);
  ASSERT_EQ(source.feed(input), 0);
  ASSERT_EQ(copy.feed(source.replay()), 0);
  EXPECT_EQ(copy.replay(), source.replay());
  ASSERT_EQ(source.feed(more), 0);
  ASSERT_EQ(copy.feed(more), 0);
  EXPECT_EQ(copy.replay(), source.replay());
}

// A resize leaves no wait to wrap that the replay cannot carry: a cursor
// whose row went into history stands on the top row, and over a blank there
// it does not wait; nor does one clamped to the last column past its text.
TEST(ReplayTest, AResizedTerminalGoesOnLikeOneFedItsReplay) {
  struct Case {
    std::uint16_t cols, rows;
    const char* input;
    std::uint16_t to_cols, to_rows;
  };
  const Case cases[] = {
      {10, 3, "\x1b[3;1Hzzz\x1b[1;1Habcdefghij", 5, 2},   // rewrapped
      {10, 3, "\x1b[3;1Hzzz\x1b[1;1Habcdefghij", 10, 2},  // rows only
      {20, 3, "ab\x1b[1;20H", 10, 3},                       // past its text
      {10, 3, "abcdefghij", 10, 2},                         // its character stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + std::to_string(c.to_cols) + "x" + std::to_string(c.to_rows));
    Handle source(c.cols, c.rows, budget), copy(c.to_cols, c.to_rows, budget);
    ASSERT_EQ(source.feed(c.input), 0);
    ASSERT_EQ(gvt_terminal_resize(source.h, c.to_cols, c.to_rows), 0);
    ASSERT_EQ(copy.feed(source.replay()), 0);
    ASSERT_EQ(source.feed("XY"), 0);
    ASSERT_EQ(copy.feed("XY"), 0);
    EXPECT_EQ(copy.replay(), source.replay());
  }
}

// A terminal fed the replay goes on like the source: origin mode set on the
// alternate screen must not home the primary's cursor that 1049 saves, nor
// shift tab stops inside left and right margins.
TEST(ReplayTest, ReplayedOriginModeKeepsThePrimaryCursorAndTabStops) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line1\r\nab\x1b[?1049h\x1b[5;10r\x1b[?6h\x1b[2;3Hx", "\x1b[?1049lX"},
      {"\x1b[?69h\x1b[3;15s\x1b[?6h\x1b[1;7H\x1bH\x1b[1;1H", "\tA\tB"},
      {"\x1b[?1049h\x1b[?69h\x1b[3;15s\x1b[?6h\x1b[1;7H\x1bH", "\r\tC\x1b[?6l\x1b[?1049lD"},
  };
  for (const auto& [input, more] : cases) expect_continued_alike(30, 12, input, more);
}

// A cursor waiting to wrap at the end of a row waits on the terminal fed the
// replay too (an attaching client's, or the next daemon's after a Live
// Handoff, which keeps it from then on): the next character starts the next
// row instead of overwriting the last column, with whatever the last
// character was and whatever is in force.
TEST(ReplayTest, ACursorWaitingToWrapWaitsAfterTheReplay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0123456789", "X"},
      {"\x1b[31;1m012345678\x1b]8;;http://x\x1b\\9\x1b]8;;\x1b\\\x1b[0m", "X"},
      {"01234567\xe7\x95\x8c", "X"},
      {"012345678e\xcc\x81", "X"},
      {"012345678\x1b(09", "q"},
      {"\x1b[4h0123456789", "X"},
      {"\x1b[2;3r\x1b[?6h\x1b[2;1H0123456789", "X\r\nY"},
      {"\x1b[?69h\x1b[2;6s\x1b[1;2Habcde", "X"},
      {"ab\x1b[?1049h\x1b[1;1H0123456789", "X"},
      {"\x1b]8;;http://y\x1b\\0123456789", "X"},
      // The wait goes with the primary's cursor into the alternate screen and back.
      {"0123456789\x1b[?1049h", "\x1b[?1049lX"},
      {"\x1b[4h0123456789\x1b[?1049h", "\x1b[?1049lX"},
  };
  for (const auto& [input, more] : cases) expect_continued_alike(10, 3, input, more);
}

// A cursor saved with ESC 7 (or 1048) before an attach or a Live Handoff is
// restored by ESC 8 on the terminal fed the replay as on the source: its
// place, pen, protection and origin mode.
TEST(ReplayTest, ASavedCursorIsRestoredAfterTheReplay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line1\r\nline2\r\nline3\x1b[2;3H\x1b" "7\x1b[3;6H", "\x1b" "8X"},
      {"\x1b[1;31;44m\x1b[2;4H\x1b" "7\x1b[0m\x1b[1;1Hplain", "\x1b" "8X"},
      {"\x1b[2;5r\x1b[?6h\x1b[2;2H\x1b" "7\x1b[?6l\x1b[1;1H", "\x1b" "8X\x1b[1;1HY"},
      {"\x1b[1\"q\x1b[3;3H\x1b" "7\x1b[0\"q\x1b[1;1H", "\x1b" "8P\x1b[?2J"},
      {"ab\x1b[?1049h\x1b[3;7H\x1b" "7\x1b[1;1Halt", "\x1b" "8X"},
      {"\x1b[2;8H\x1b[?1048h\x1b[1;1H", "\x1b[?1048lX"},
      {"\x1b[2;9H\x1b[?1049h\x1b[?1049l\x1b[1;1H", "\x1b" "8X"},
      // Saved in origin mode, outside margins set since: restored where it was.
      {"\x1b[?6h\x1b[5;1H\x1b" "7\x1b[?6l\x1b[1;3r", "\x1b[r\x1b" "8X"},
      {"\x1b[?6h\x1b[2;9H\x1b" "7\x1b[?6l\x1b[?69h\x1b[3;5s", "\x1b[?69l\x1b" "8X"},
      // Saved with a pen while the cursor waits to wrap in another.
      {"\x1b[31m\x1b" "7\x1b[0m\x1b[1;1H0123456789", "X"},
      // The primary's, saved before 47 or 1047 (terminfo's ESC 7 ESC [?47h), or
      // by 1049 in origin mode, restored after the alternate screen.
      {"ab\x1b[2;5H\x1b" "7\x1b[4;1H\x1b[?1047h", "\x1b[?1047l\x1b" "8X"},
      {"ab\x1b[2;5H\x1b" "7\x1b[4;1H\x1b[?47h", "\x1b[?47l\x1b" "8X"},
      {"\x1b[2;4r\x1b[?6h\x1b[?1049h", "\x1b[?1049l\x1b[1;1HX"},
  };
  for (const auto& [input, more] : cases) expect_continued_alike(10, 5, input, more);
}

// Output is read in chunks that can end inside a character or a sequence; a
// replay rendered there (an attach or a handoff between two chunks) ends with
// what the stream is inside of, so the rest of it continues the same way on
// the terminal fed the replay.
TEST(ReplayTest, ReplayBetweenTwoHalvesOfASequenceContinuesIt) {
  const std::string long_title = "\x1b]2;" + std::string(70'000, 't');
  const std::vector<std::vector<std::string>> cases = {
      {"MARK X\xe2\x82", "\xac Y\r\n"},
      {"MARK X\xe2", "\x82", "\xac Y"},
      {"X\xf0\x9f", "\x98\x80 Y"},
      {"X\xf0", "\x9f\x98", "\x80 Y"},
      {"X\x1b[3", "1mRED\x1b[0m Y"},
      {"X\x1b", "[3", "1;4", "mRED Y"},
      {"X\x1b[31mred\xe2", "\x82\xac Y"},
      {"X\x1b]0;tit", "le\x07 Y"},
      {"X\x1b]8;;http://e", "xample/\x1b\\link\x1b]8;;\x1b\\ Y"},
      {"X\x1b]2;a\x1b", "\\ Y"},
      {"X\x1bP1$r", "0m\x1b\\ Y"},
      {"X\x1b(", "0qqq\x1b(B Y"},
      {"X" + long_title, std::string(5'000, 't') + "\x07 Y"},
      {"\x1b[?1049hX\x1b[?104", "9l Y"},
  };
  for (const auto& parts : cases) {
    SCOPED_TRACE(::testing::PrintToString(parts.front().substr(0, 40)));
    for (std::size_t cut = 1; cut < parts.size(); ++cut) {
      Handle source(20, 5, budget), copy(20, 5, budget);
      for (std::size_t i = 0; i < cut; ++i) ASSERT_EQ(source.feed(parts[i]), 0);
      ASSERT_EQ(copy.feed(source.replay()), 0);
      for (std::size_t i = cut; i < parts.size(); ++i) {
        ASSERT_EQ(source.feed(parts[i]), 0);
        ASSERT_EQ(copy.feed(parts[i]), 0);
      }
      EXPECT_EQ(copy.replay(), source.replay()) << "replayed after part " << cut;
    }
  }
  // Between two sequences the replay ends with the screen's own bytes.
  Handle t(20, 5, budget);
  ASSERT_EQ(t.feed("X\x1b[31mred\xe2\x82\xac"), 0);
  EXPECT_EQ(t.record().unfinished.size(), 0u);
}

// ---- The size cap ------------------------------------------------------------------

// Rows of known, different sizes; the capped replay is the whole one without
// the fewest oldest rows (each with its line break) that bring it under the cap.
TEST(ReplayTest, CapLeavesOutTheFewestOldestRows) {
  Handle t(40, 4, budget);
  std::vector<std::string> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(std::string(1 + (i * 7) % 37, static_cast<char>('a' + i % 26)));
  std::string input;
  for (std::size_t i = 0; i < rows.size(); ++i) input += rows[i] + (i + 1 < rows.size() ? "\r\n" : "");
  ASSERT_EQ(t.feed(input), 0);
  const auto& terminal = t.record().terminal;
  ASSERT_EQ(terminal.primary().store().history(), rows.size() - 4);
  vtcore::ByteBuffer full_buffer;
  vtcore::format_replay(terminal, full_buffer);
  const std::string full(full_buffer.view());
  const std::size_t first = reset.size() + 3;  // after the home of the rows
  ASSERT_EQ(full.compare(first, rows[0].size() + 2, rows[0] + "\r\n"), 0);
  for (std::size_t cap = full.size() + 1; cap-- > 0;) {
    // Independently: drop rows until the rest fits, never an active row.
    std::size_t k = 0, removed = 0;
    while (full.size() - removed > cap && k < rows.size() - 4) removed += rows[k++].size() + 2;
    std::string want = full;
    want.erase(first, removed);
    vtcore::ByteBuffer capped;
    vtcore::format_replay(terminal, capped, cap);
    ASSERT_EQ(std::string(capped.view()), want) << "cap " << cap;
    if (k == rows.size() - 4) break;  // below this, the active area alone
  }
}

TEST(ReplayTest, CapWithTheAlternateScreenCutsThePrimaryHistory) {
  Handle t(20, 3, budget);
  ASSERT_EQ(t.feed("one\r\ntwo\r\nthree\r\nfour\r\nfive\x1b[?1049hALT"), 0);
  vtcore::ByteBuffer full_buffer;
  vtcore::format_replay(t.record().terminal, full_buffer);
  const std::string full(full_buffer.view());
  vtcore::ByteBuffer capped;
  vtcore::format_replay(t.record().terminal, capped, full.size() - 1);
  std::string want = full;
  want.erase(want.find("one\r\n"), 5);
  EXPECT_EQ(std::string(capped.view()), want);
}

// Screens over the cap even without history are written with less: first
// without hyperlinks, then without colours and attributes, each time with as
// much of the history as then fits. Their text (combining marks and wide
// characters included) always stays, even when it alone is over the cap. The
// oracles are terminals fed the same text without links, and without styling.
TEST(ReplayTest, ScreensOverTheCapLoseLinksThenStylesButNeverText) {
  const auto input = [](bool history, bool links, bool styles) {
    std::string s;
    if (history) {
      for (int i = 0; i < 12; ++i) s += "old " + std::to_string(i) + "\r\n";
    }
    const std::string cells = "ab" "e\xcc\x81" "cd\xe7\x95\x8c" "fghijklmnopq";  // 18 cells and a wide one
    std::size_t at = 0;
    for (int i = 0; at < cells.size(); ++i) {
      if (links) s += std::string("\x1b]8;;http://") + (i % 2 ? "a" : "b") + std::string(30, 'x') + "\x1b\\";
      if (styles) s += i % 2 ? "\x1b[0;1;31m" : "\x1b[0;4;44m";
      const std::size_t len = cells[at] == 'e' ? 3 : (cells[at] & 0x80) ? 3 : 1;
      s += cells.substr(at, len);
      at += len;
    }
    s += "\x1b]8;;\x1b\\\x1b[0m\r\nsecond row\r\nend";
    return s;
  };
  const auto terminal = [&](bool history, bool links, bool styles) {
    auto t = std::make_unique<Handle>(20, 3, budget);
    EXPECT_EQ(t->feed(input(history, links, styles)), 0);
    return t;
  };
  const auto format = [](Handle& t, std::size_t cap) {
    vtcore::ByteBuffer out;
    vtcore::format_replay(t.record().terminal, out, cap);
    return std::string(out.view());
  };
  constexpr std::size_t no_cap = SIZE_MAX;
  const auto source = terminal(true, true, true);
  const auto without_links = terminal(true, false, true);
  const auto text_only = terminal(true, false, false);
  // The same screens without history: what each detail needs at the least.
  const std::size_t least_full = format(*terminal(false, true, true), no_cap).size();
  const std::size_t least_without_links = format(*terminal(false, false, true), no_cap).size();
  const std::string screen_text = format(*terminal(false, false, false), no_cap);
  ASSERT_GT(least_full, least_without_links);
  ASSERT_GT(least_without_links, screen_text.size());

  std::size_t checked = 0;
  for (std::size_t cap = least_full; cap-- > 0;) {
    std::string want;
    if (cap >= least_without_links) {
      want = format(*without_links, cap);
    } else if (cap >= screen_text.size()) {
      want = format(*text_only, cap);
    } else {
      want = screen_text;  // over the cap: text is never left out
    }
    ASSERT_EQ(format(*source, cap), want) << "cap " << cap;
    ++checked;
  }
  EXPECT_GT(checked, 200u);
  // At a degraded detail the history comes back as far as it fits.
  EXPECT_NE(format(*source, least_full - 1).find("old 11"), std::string::npos);
}

// A replay that would pass 15 MiB leaves out history rows and fits exactly:
// it is at most 15 MiB, and one more row would not have fitted. What is kept
// is the newest history and the whole screen.
TEST(ReplayTest, ReplayStaysWithinFifteenMiB) {
  constexpr std::uint16_t cols = 1000;
  Handle t(cols, 10, 64u << 20);
  // Every cell in a style of its own: about 24 bytes per cell in the replay,
  // after a plain row number. Background indexes from 16 on keep their long form.
  std::string row;
  for (int c = 8; c < cols; ++c) row += "\x1b[38;5;" + std::to_string(c % 256) + ";48;5;" + std::to_string(16 + c / 256) + "m#";
  row += "\x1b[0m";
  std::string input;
  constexpr int lines = 900;
  for (int i = 0; i < lines; ++i) input += "\x1b[0m" + std::to_string(i) + "\x1b[9G" + row + "\r\n";
  ASSERT_EQ(t.feed(input), 0);
  const std::string r = t.replay();
  const std::size_t cap = std::size_t{15} << 20;
  ASSERT_LE(r.size(), cap);
  const std::size_t history = t.history();
  ASSERT_GT(history, 600u);
  // The oldest row kept is the one the cap stopped at; the row before it would
  // have pushed the replay past the cap.
  const std::size_t start = r.find("\x1b[H") + 3;
  const std::size_t first_break = r.find("\r\n", start);
  const std::string first_row = r.substr(start, first_break - start);
  const std::size_t row_bytes = first_row.size() + 2;
  EXPECT_GT(r.size() + row_bytes, cap);
  // Fed to a terminal of the same size, the replay gives the newest rows.
  Handle copy(cols, 10, 64u << 20);
  ASSERT_EQ(copy.feed(r), 0);
  const std::size_t kept = copy.history();
  EXPECT_LT(kept, history);
  EXPECT_GT(kept, 100u);
  const auto& src = t.record().terminal.primary().store();
  const auto& dst = copy.record().terminal.primary().store();
  for (std::size_t i = 0; i < 10 + kept; ++i)
    ASSERT_EQ(test::row_text(dst, dst.total() - 1 - i), test::row_text(src, src.total() - 1 - i)) << i;
}

}  // namespace
}  // namespace quorl::gvt
