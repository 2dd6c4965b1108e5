// Replies to terminal queries through the responder, and the colour commands
// that the replies and the replay read: exact bytes, one call per reply, in
// input order, nothing sent or kept while no responder is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "gvt.h"
#include "gvt_handle.hpp"
#include "support/stderr_capture.hpp"

namespace quorl::gvt {
namespace {

using Calls = std::vector<std::string>;

// Responder callback for the tests: `ctx` must point at a `Calls`, and each call appends its bytes
// as one string, so the vector keeps both the count and the order of replies.
void record_call(void* ctx, const uint8_t* data, size_t len) {
  static_cast<Calls*>(ctx)->emplace_back(reinterpret_cast<const char*>(data), len);
}

// A terminal whose responder records every call.
struct Answering : Handle {
  Calls calls;
  // The responder stores the address of this object's `calls`, so an `Answering` must stay where
  // it was built; a copy would still report into the original's vector.
  Answering(std::uint16_t cols = 80, std::uint16_t rows = 24) : Handle(cols, rows, 8'388'608) {
    gvt_terminal_set_responder(h, &calls, record_call);
  }
  // The calls that feeding `input` makes.
  Calls ask(std::string_view input) {
    // Clearing first makes the result hold only the replies to this `input`, which is how
    // `run_cases` throws away the replies to its setup.
    calls.clear();
    test::StderrCapture quiet;  // dropped queries log a line
    // Every feed in these tests is expected to return 0, including feeds whose queries go
    // unanswered.
    EXPECT_EQ(feed(input), 0);
    return calls;
  }
};

// One table row: a name for the failure trace, input that puts the terminal in a state, the query,
// and the exact list of replies expected, where an empty list means no call at all.
struct Case {
  const char* name;
  std::string setup;  // fed first, its calls ignored
  std::string query;
  Calls want;
};

// Each case gets a fresh 80x24 terminal, so no state or recorded call leaks from one row into the
// next.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answering t;
    t.ask(c.setup);
    EXPECT_EQ(t.ask(c.query), c.want);
  }
}

// Expected replies shared by several rows, so the DA1, DA2 and XTVERSION spellings are written
// once.
const std::string da1 = "\x1b[?62;22c";
const std::string da2 = "\x1b[>1;10;0c";
const std::string xtversion = "\x1bP>|quorl-session (ghostty-vt)\x1b\\";

TEST(RepliesTest, IdentityAndStatus) {
  run_cases({
      {"DA1", "", "\x1b[c", {da1}},
      {"DA1 with a parameter", "", "\x1b[0c", {da1}},
      {"DECID", "", "\x1bZ", {da1}},
      {"DECID as the C1 control 0x9A", "", "\x1b\x9a", {da1}},
      {"DA2", "", "\x1b[>c", {da2}},
      {"DA2 with a parameter", "", "\x1b[>0c", {da2}},
      {"DA3 unanswered", "", "\x1b[=c", {}},
      {"XTVERSION", "", "\x1b[>q", {xtversion}},
      {"XTVERSION with a parameter", "", "\x1b[>0q", {xtversion}},
      {"DSR 5", "", "\x1b[5n", {"\x1b[0n"}},
      {"DSR without parameter", "", "\x1b[n", {}},
      {"DSR with two parameters", "", "\x1b[5;6n", {}},
      {"DEC DSR 6 unanswered", "", "\x1b[?6n", {}},
      {"colour scheme unanswered", "", "\x1b[?996n", {}},
      {"ENQ unanswered", "", "\x05", {}},
      {"DECRQSS unanswered", "", "\x1bP$qm\x1b\\", {}},
      {"XTGETTCAP unanswered", "", "\x1bP+q544e\x1b\\", {}},
      {"OSC 52 query unanswered", "", "\x1b]52;c;?\x07", {}},
  });
  // The XTVERSION reply is 32 bytes: the four-byte introducer ESC P > |, 26 bytes of text, and the
  // two-byte ST.
  EXPECT_EQ(xtversion.size(), 32u);
}

TEST(RepliesTest, CursorPosition) {
  run_cases({
      {"fresh", "", "\x1b[6n", {"\x1b[1;1R"}},
      {"moved", "\x1b[10;5H", "\x1b[6n", {"\x1b[10;5R"}},
      {"origin mode counts from the region", "\x1b[5;20r\x1b[?6h\x1b[3;7H", "\x1b[6n", {"\x1b[3;7R"}},
      {"without origin mode the screen row", "\x1b[5;20r\x1b[7;7H", "\x1b[6n", {"\x1b[7;7R"}},
      {"left margin under origin mode", "\x1b[?69h\x1b[10;40s\x1b[?6h\x1b[1;3H", "\x1b[6n", {"\x1b[1;3R"}},
      // A cursor saved under origin mode and restored after the region moved
      // below it is above the top margin: it reports row 1.
      {"above the region clamps to 1", "\x1b[10;20r\x1b[?6h\x1b" "7\x1b[15;20r\x1b" "8", "\x1b[6n", {"\x1b[1;1R"}},
      {"last column", "\x1b[24;80H", "\x1b[6n", {"\x1b[24;80R"}},
  });
}

TEST(RepliesTest, ModesSizeAndKeyboard) {
  run_cases({
      {"DECRQM set by default", "", "\x1b[?7$p", {"\x1b[?7;1$y"}},
      {"DECRQM reset", "", "\x1b[?1049$p", {"\x1b[?1049;2$y"}},
      {"DECRQM after set", "\x1b[?2004h", "\x1b[?2004$p", {"\x1b[?2004;1$y"}},
      {"DECRQM unknown", "", "\x1b[?9999$p", {"\x1b[?9999;0$y"}},
      {"DECRQM largest number", "", "\x1b[?65535$p", {"\x1b[?65535;0$y"}},
      {"DECRQM ANSI mode unanswered", "", "\x1b[4$p", {}},
      {"DECRQM two parameters unanswered", "", "\x1b[?7;25$p", {}},
      {"window size", "", "\x1b[18t", {"\x1b[8;24;80t"}},
      {"pixel sizes unanswered", "", "\x1b[14t\x1b[16t\x1b[21t", {}},
      {"window size with extra parameter", "", "\x1b[18;1t", {}},
      {"kitty flags fresh", "", "\x1b[?u", {"\x1b[?0u"}},
      {"kitty flags set", "\x1b[=5u", "\x1b[?u", {"\x1b[?5u"}},
      {"kitty flags pushed", "\x1b[>31u", "\x1b[?u", {"\x1b[?31u"}},
  });
  // Every DEC private mode of the table is known, with its creation value.
  Answering t;
  // One terminal serves every mode because DECRQM only reads state. ANSI modes are skipped since
  // `\x1b[4$p` gets no answer above. A mode whose creation value is on must report 1, and any
  // other must report 2, never 0.
  for (const auto& info : vtcore::mode_table) {
    if (info.ansi) continue;
    const std::string n = std::to_string(info.number);
    EXPECT_EQ(t.ask("\x1b[?" + n + "$p"), Calls{"\x1b[?" + n + ";" + (info.default_value ? "1" : "2") + "$y"});
  }
}

TEST(RepliesTest, ColourQueries) {
  run_cases({
      {"foreground, BEL", "", "\x1b]10;?\x07", {"\x1b]10;rgb:ffff/ffff/ffff\x07"}},
      {"background, ST", "", "\x1b]11;?\x1b\\", {"\x1b]11;rgb:0000/0000/0000\x1b\\"}},
      {"cursor falls back to white", "", "\x1b]12;?\x07", {"\x1b]12;rgb:ffff/ffff/ffff\x07"}},
      {"cursor follows the foreground override", "\x1b]10;rgb:12/34/56\x07", "\x1b]12;?\x07",
       {"\x1b]12;rgb:1212/3434/5656\x07"}},
      {"cursor override", "\x1b]10;rgb:12/34/56\x07\x1b]12;rgb:00/ff/00\x07", "\x1b]12;?\x07",
       {"\x1b]12;rgb:0000/ffff/0000\x07"}},
      {"default palette entry 1", "", "\x1b]4;1;?\x07", {"\x1b]4;1;rgb:cccc/6666/6666\x07"}},
      {"palette entry 255, ST", "", "\x1b]4;255;?\x1b\\", {"\x1b]4;255;rgb:eeee/eeee/eeee\x1b\\"}},
      {"cube entry", "", "\x1b]4;16;?\x07\x1b]4;231;?\x07",
       {"\x1b]4;16;rgb:0000/0000/0000\x07", "\x1b]4;231;rgb:ffff/ffff/ffff\x07"}},
      {"set then query in one command sees the old value", "", "\x1b]4;1;rgb:ff/00/00;1;?\x1b\\",
       {"\x1b]4;1;rgb:cccc/6666/6666\x1b\\"}},
      {"the next command sees the new value", "\x1b]4;1;rgb:ff/00/00\x1b\\", "\x1b]4;1;?\x1b\\",
       {"\x1b]4;1;rgb:ffff/0000/0000\x1b\\"}},
      {"two queries, two calls in order", "", "\x1b]4;3;?;200;?\x07",
       {"\x1b]4;3;rgb:f0f0/c6c6/7474\x07", "\x1b]4;200;rgb:ffff/0000/d7d7\x07"}},
      {"OSC 10 with two values reports 10 and 11", "", "\x1b]10;?;?\x07",
       {"\x1b]10;rgb:ffff/ffff/ffff\x07", "\x1b]11;rgb:0000/0000/0000\x07"}},
      {"reset foreground", "\x1b]10;rgb:12/34/56\x07\x1b]110\x07", "\x1b]10;?\x07", {"\x1b]10;rgb:ffff/ffff/ffff\x07"}},
      {"reset background", "\x1b]11;rgb:12/34/56\x07\x1b]111\x07", "\x1b]11;?\x07", {"\x1b]11;rgb:0000/0000/0000\x07"}},
      {"reset cursor", "\x1b]12;rgb:12/34/56\x07\x1b]112\x07", "\x1b]12;?\x07", {"\x1b]12;rgb:ffff/ffff/ffff\x07"}},
      {"special colour unanswered", "", "\x1b]5;0;?\x07", {}},
      {"dynamic 13 unanswered", "", "\x1b]13;?\x07", {}},
      {"dynamic 19 unanswered", "", "\x1b]19;?\x07", {}},
      {"kitty query unanswered", "", "\x1b]21;foreground=?\x07", {}},
  });
}

// The default palette as queries report it: the 16 base colours, xterm's
// 6x6x6 cube and its 24 greys.
TEST(RepliesTest, DefaultPalette) {
  const char* base[16] = {"1d1f21", "cc6666", "b5bd68", "f0c674", "81a2be", "b294bb", "8abeb7", "c5c8c6",
                          "666666", "d54e53", "b9ca4a", "e7c547", "7aa6da", "c397d8", "70c0b1", "eaeaea"};
  // Two lowercase hex digits per channel, for example 95 gives "5f".
  const auto hex = [](int v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", v);
    return std::string(b);
  };
  // Widens each 8-bit channel to the 16-bit form that queries report by repeating its two digits,
  // so "cc6666" becomes "cccc/6666/6666".
  const auto doubled = [](const std::string& rgb) {
    return rgb.substr(0, 2) + rgb.substr(0, 2) + "/" + rgb.substr(2, 2) + rgb.substr(2, 2) + "/" + rgb.substr(4, 2) +
           rgb.substr(4, 2);
  };
  Answering t;
  std::string query = "\x1b]4";
  // All 256 queries go in one OSC 4 command, which must still produce 256 separate calls in index
  // order.
  for (int i = 0; i < 256; ++i) query += ";" + std::to_string(i) + ";?";
  const Calls calls = t.ask(query + "\x07");
  ASSERT_EQ(calls.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    std::string rgb;
    if (i < 16) {
      rgb = base[i];
    } else if (i < 232) {
      // Cube levels: 0 stays 0 and v from 1 to 5 gives 55 + 40v, so 1 is 95 and 5 is 255. Entry
      // 231 has c = 215, which splits into 5, 5, 5 and gives "ffffff". Entry 16 has c = 0 and
      // gives black.
      const auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
      const int c = i - 16;
      rgb = hex(level(c / 36)) + hex(level(c / 6 % 6)) + hex(level(c % 6));
    } else {
      // Greys step by 10 from 8. Entry 232 is 08 and entry 255 is 8 + 230 = 238, which is the
      // "eeee/eeee/eeee" expected in ColourQueries.
      rgb = hex(8 + 10 * (i - 232)) + hex(8 + 10 * (i - 232)) + hex(8 + 10 * (i - 232));
    }
    EXPECT_EQ(calls[i], "\x1b]4;" + std::to_string(i) + ";rgb:" + doubled(rgb) + "\x07");
  }
}

TEST(RepliesTest, QueriesInInputOrderWithinOneFeed) {
  Answering t;
  // The four printable bytes "text" move the cursor from column 1 to column 5 before the final
  // query, so the cursor report reads 1;5. The earlier replies come before it, in input order.
  EXPECT_EQ(t.ask("\x1b[5n" "text\x1b[c" "\x1b]11;?\x07" "\x1b[6n"),
            (Calls{"\x1b[0n", da1, "\x1b]11;rgb:0000/0000/0000\x07", "\x1b[1;5R"}));
}

TEST(RepliesTest, NothingIsQueuedWithoutAResponder) {
  Handle t(80, 24, 8'388'608);
  // These queries arrive before any responder exists. The check after installing one shows that
  // their replies were dropped, not held back.
  ASSERT_EQ(t.feed("\x1b[c\x1b[6n\x1b]4;1;?\x07"), 0);
  // Colour commands still act.
  ASSERT_EQ(t.feed("\x1b]4;1;rgb:ff/00/00\x1b\\"), 0);
  Calls calls;
  gvt_terminal_set_responder(t.h, &calls, record_call);
  // Installing a responder and feeding plain text must not flush any earlier reply.
  ASSERT_EQ(t.feed("x"), 0);
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(t.feed("\x1b]4;1;?\x07"), 0);
  EXPECT_EQ(calls, Calls{"\x1b]4;1;rgb:ffff/0000/0000\x07"});
  // The colour set while no responder was installed is still part of the state, and the replay
  // writes it in two-digit form ended by ST.
  EXPECT_NE(t.replay().find("\x1b]4;1;rgb:ff/00/00\x1b\\"), std::string::npos);
  // Removing the responder again stops the calls.
  gvt_terminal_set_responder(t.h, &calls, nullptr);
  ASSERT_EQ(t.feed("\x1b[c"), 0);
  EXPECT_EQ(calls.size(), 1u);
}

TEST(RepliesTest, ResponderContextIsPassedUnchanged) {
  Handle t(80, 24, 0);
  // `seen` starts non-null, so finding null afterwards proves the callback ran and received the
  // null context. It is static because a lambda without captures is needed to convert to a plain
  // function pointer.
  static void* seen = reinterpret_cast<void*>(1);
  gvt_terminal_set_responder(t.h, nullptr, [](void* ctx, const uint8_t*, size_t) { seen = ctx; });
  ASSERT_EQ(t.feed("\x1b[c"), 0);
  EXPECT_EQ(seen, nullptr);
}

// ---- Colour operations as the replay shows them -------------------------------------

// The palette and override steps of the replay: entries whose mask bit is set,
// ascending, then the overrides present.
std::string colour_steps(Handle& t) {
  const std::string r = t.replay();
  const std::size_t start = 6;  // after ESC c ESC [3J
  // Walks the OSC steps that follow the reset. Each step is taken to end in ESC backslash, and the
  // walk stops at the first byte that does not start a new OSC.
  std::size_t end = start;
  while (r.compare(end, 2, "\x1b]") == 0) end = r.find("\x1b\\", end) + 2;
  return r.substr(start, end - start);
}

TEST(RepliesTest, ColourOperationsInTheReplay) {
  // Each pair is the input and the colour steps the replay must show. Palette entries come first
  // in ascending index order, then overrides 10, 11 and 12, whatever order they were set in.
  // Queries and resets leave nothing behind, and names or `#` forms are stored as two-digit rgb.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\x1b]4;200;rgb:12/34/56\x1b\\\x1b]4;3;rgb:ff/ff/ff\x1b\\",
       "\x1b]4;3;rgb:ff/ff/ff\x1b\\\x1b]4;200;rgb:12/34/56\x1b\\"},
      {"\x1b]4;1;rgb:cc/66/66\x07", "\x1b]4;1;rgb:cc/66/66\x1b\\"},  // set to its own value: still set
      {"\x1b]4;1;red;200;blue\x07\x1b]104\x07", ""},
      {"\x1b]4;1;red;200;blue\x07\x1b]104;1\x07", "\x1b]4;200;rgb:00/00/ff\x1b\\"},
      {"\x1b]4;1;#0a0b0c\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:0a/0b/0c\x1b\\"},
      {"\x1b]11;rgb:00/00/80\x07", "\x1b]11;rgb:00/00/80\x1b\\"},
      {"\x1b]12;#010203\x07\x1b]11;#040506\x07\x1b]10;#070809\x07",
       "\x1b]10;rgb:07/08/09\x1b\\\x1b]11;rgb:04/05/06\x1b\\\x1b]12;rgb:01/02/03\x1b\\"},
      {"\x1b]10;rgb:12/34/56\x07\x1b]110\x07", ""},
      {"\x1b]13;red\x07\x1b]5;0;red\x07", ""},  // kept nowhere
      {"\x1b]21;1=red;cursor=#00ff00\x07", "\x1b]4;1;rgb:ff/00/00\x1b\\\x1b]12;rgb:00/ff/00\x1b\\"},
      {"\x1b]21;1=red;cursor=#00ff00\x07\x1b]21;1=;cursor=\x07", ""},
      {"\x1b]21;selection_background=red;foreground=?\x07", ""},
      {"\x1b]4;7;red\x07\x1b" "c", "\x1b]4;7;rgb:ff/00/00\x1b\\"},  // a full reset keeps colours
      {"\x1b]11;red\x07\x1b[?1049h\x1b[?1049l", "\x1b]11;rgb:ff/00/00\x1b\\"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    Handle t(10, 3, 8'388'608);
    // Some of these inputs are dropped commands that write a line to stderr.
    test::StderrCapture quiet;
    ASSERT_EQ(t.feed(input + "x"), 0);
    EXPECT_EQ(colour_steps(t), want);
  }
}

TEST(RepliesTest, ColourStateAfterKittyAndResetCommands) {
  Answering t;
  t.ask("\x1b]4;1;rgb:ff/00/00;200;rgb:01/02/03\x07");
  // The mask bit is what marks an entry as overridden. After OSC 104 with no argument the mask is
  // empty and queries report the default palette again.
  EXPECT_TRUE(t.record().terminal.colors().mask.test(1));
  t.ask("\x1b]104\x07");
  EXPECT_TRUE(t.record().terminal.colors().mask.none());
  EXPECT_EQ(t.ask("\x1b]4;1;?;200;?\x07"),
            (Calls{"\x1b]4;1;rgb:cccc/6666/6666\x07", "\x1b]4;200;rgb:ffff/0000/d7d7\x07"}));
  t.ask("\x1b]21;1=red\x07");
  EXPECT_TRUE(t.record().terminal.colors().mask.test(1));
  EXPECT_EQ(t.ask("\x1b]21;cursor=#00ff00\x07\x1b]12;?\x07"), Calls{"\x1b]12;rgb:0000/ffff/0000\x07"});
  // An empty kitty `cursor=` value removes the cursor override, and the query falls back to white
  // because the foreground is not overridden.
  EXPECT_EQ(t.ask("\x1b]21;cursor=\x07\x1b]12;?\x07"), Calls{"\x1b]12;rgb:ffff/ffff/ffff\x07"});
}

}  // namespace
}  // namespace quorl::gvt
