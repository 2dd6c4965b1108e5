// The shim's C interface: statuses of every entry point, the panic line, the
// scrollback budget pass, the first replays and memory under random input.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gvt.h"
#include "gvt/gvt_terminal.hpp"
#include "gvt_handle.hpp"
#include "support/dump.hpp"
#include "support/stderr_capture.hpp"

namespace quorl::gvt {
namespace {

TEST(GvtTest, CreationStatuses) {
  EXPECT_EQ(gvt_terminal_new(0, 24, 100), nullptr);
  EXPECT_EQ(gvt_terminal_new(80, 0, 100), nullptr);
  Handle t(80, 24, 0);
  ASSERT_NE(t.h, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.h) % 8, 0u);
  EXPECT_FALSE(t.record().fed);
  EXPECT_EQ(t.record().scrollback_budget, 0u);
  EXPECT_EQ(t.record().responder_fn, nullptr);
}

TEST(GvtTest, RenderStatuses) {
  Handle t(80, 24, 1000);
  uint8_t* p = reinterpret_cast<uint8_t*>(&t);
  size_t n = 7;
  // Never fed: nothing, even after resizes.
  ASSERT_EQ(gvt_render_replay(t.h, &p, &n), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(gvt_terminal_resize(t.h, 100, 30), 0);
  ASSERT_EQ(gvt_render_replay(t.h, &p, &n), 0);
  EXPECT_EQ(p, nullptr);
  // NULL handle: -22 with the outputs cleared.
  p = reinterpret_cast<uint8_t*>(&t);
  n = 7;
  EXPECT_EQ(gvt_render_replay(nullptr, &p, &n), -22);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
  // NULL out pointers: -22 and the other output untouched.
  n = 7;
  EXPECT_EQ(gvt_render_replay(t.h, nullptr, &n), -22);
  EXPECT_EQ(n, 7u);
  p = reinterpret_cast<uint8_t*>(&t);
  EXPECT_EQ(gvt_render_replay(t.h, &p, nullptr), -22);
  EXPECT_EQ(p, reinterpret_cast<uint8_t*>(&t));
  // One byte makes it renderable.
  ASSERT_EQ(t.feed("\x07"), 0);
  EXPECT_FALSE(t.replay().empty());
}

TEST(GvtTest, FeedAndResizeStatuses) {
  Handle t(80, 24, 1000);
  EXPECT_EQ(gvt_terminal_feed(nullptr, reinterpret_cast<const uint8_t*>("a"), 1), -22);
  EXPECT_EQ(gvt_terminal_feed(t.h, nullptr, 0), 0);
  EXPECT_FALSE(t.record().fed);
  EXPECT_EQ(gvt_terminal_feed(t.h, nullptr, 5), -22);
  EXPECT_FALSE(t.record().fed);
  EXPECT_EQ(gvt_terminal_resize(nullptr, 80, 24), -22);
  EXPECT_EQ(gvt_terminal_resize(t.h, 0, 24), -22);
  EXPECT_EQ(gvt_terminal_resize(t.h, 80, 0), -22);
  EXPECT_EQ(t.record().terminal.cols(), 80);
  EXPECT_EQ(t.record().terminal.rows(), 24);
  EXPECT_EQ(gvt_terminal_resize(t.h, 80, 24), 0);
  EXPECT_FALSE(t.record().fed);
  EXPECT_EQ(t.feed("x"), 0);
  EXPECT_TRUE(t.record().fed);
}

TEST(GvtTest, NullArgumentsDoNothing) {
  gvt_terminal_free(nullptr);
  gvt_terminal_set_responder(nullptr, nullptr, nullptr);
  gvt_buffer_free(nullptr, 5);
  uint8_t byte = 0;
  gvt_buffer_free(&byte, 0);  // zero length: not released (it is not heap memory)
}

TEST(GvtTest, ResponderPairIsStoredAndCalledWithItsContext) {
  Handle t(10, 3, 0);
  struct Seen {
    std::vector<std::string> replies;
    void* ctx = nullptr;
  };
  static Seen seen;
  seen = {};
  const auto callback = [](void* ctx, const uint8_t* data, size_t len) {
    seen.ctx = ctx;
    seen.replies.emplace_back(reinterpret_cast<const char*>(data), len);
  };
  gvt_terminal_set_responder(t.h, nullptr, callback);
  t.record().respond(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\x1b[0n"), 4));
  EXPECT_EQ(seen.ctx, nullptr);
  EXPECT_EQ(seen.replies, std::vector<std::string>{"\x1b[0n"});
  gvt_terminal_set_responder(t.h, &seen, nullptr);  // NULL callback: replies off
  t.record().respond(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1));
  EXPECT_EQ(seen.replies.size(), 1u);
  EXPECT_EQ(t.record().responder_ctx, &seen);
}

TEST(GvtDeathTest, MisalignedHandlePanics) {
#if defined(QUORL_TEST_EMULATED)
  // A death test runs this executable again or forks it, neither of which
  // passes the child's output back under a user-mode emulator.
  GTEST_SKIP() << "death tests need the native processor";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* bad = reinterpret_cast<gvt_terminal*>(std::uintptr_t{0x1004});
  const auto line = ::testing::Eq(std::string("zidodu panic: incorrect alignment\n"));
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EXIT(gvt_terminal_free(bad), ::testing::KilledBySignal(SIGABRT), line);
  EXPECT_EXIT(gvt_terminal_feed(bad, p, 0), ::testing::KilledBySignal(SIGABRT), line);
  EXPECT_EXIT(gvt_terminal_resize(bad, 80, 24), ::testing::KilledBySignal(SIGABRT), line);
  EXPECT_EXIT(gvt_render_replay(bad, &p, &n), ::testing::KilledBySignal(SIGABRT), line);
  EXPECT_EXIT(gvt_terminal_set_responder(bad, nullptr, nullptr), ::testing::KilledBySignal(SIGABRT), line);
}

// ---- Scrollback budget ----------------------------------------------------------

static_assert(vtcore::history_rows_allowed(8'388'608, 1) == 524'288);
static_assert(vtcore::history_rows_allowed(8'388'608, 80) == 12'945);
static_assert(vtcore::history_rows_allowed(8'388'608, 120) == 8'665);
static_assert(vtcore::history_rows_allowed(8'388'608, 132) == 7'884);
static_assert(vtcore::history_rows_allowed(8'388'608, 200) == 5'216);
static_assert(vtcore::history_rows_allowed(8'388'608, 65'535) == 16);

std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

TEST(GvtTest, BudgetDropsTheOldestRowsBeyondTheAllowance) {
  // 12,989 line feeds make 12,990 rows on a 24-row screen: 12,966 history
  // rows, 21 too many.
  Handle t(80, 24, 8'388'608);
  ASSERT_EQ(t.feed(numbered_lines(0, 12989)), 0);
  ASSERT_EQ(t.history(), 12945u);
  EXPECT_EQ(test::row_text(t.record().terminal.primary().store(), 0), "21");
  EXPECT_EQ(test::active_text(t.record().terminal.primary())[0], "12966");
}

TEST(GvtTest, BudgetTable) {
  struct Case {
    const char* name;
    std::uint16_t cols;
    std::uint32_t budget;
    int lines;
    std::size_t want_history;
  };
  const std::vector<Case> cases = {
      {"budget 0 keeps no history", 80, 0, 100, 0},
      {"budget 880 at 10 columns keeps 10 rows", 10, 880, 100, 10},
      {"budget 879 keeps 9", 10, 879, 100, 9},
      {"under the allowance nothing goes", 10, 880, 8, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle t(c.cols, 2, c.budget);
    for (int i = 0; i < c.lines; ++i) ASSERT_EQ(t.feed(numbered_lines(i, i + 1)), 0);
    EXPECT_EQ(t.history(), c.want_history);
    EXPECT_EQ(test::active_text(t.record().terminal.primary())[0], std::to_string(c.lines - 1));
  }
}

// Within one feed the width can change only through DECCOLM, and only while
// mode 40 allows it: the rows kept while bytes stream in must still cover the
// end-of-feed allowance of the width the feed ends at.
TEST(GvtTest, HistoryWithinAFeedCoversTheWidthItEndsAt) {
  constexpr std::uint32_t budget = 10'640;  // 10 rows at 132 columns, 16 at 80
  static_assert(vtcore::history_rows_allowed(budget, 132) == 10 && vtcore::history_rows_allowed(budget, 80) == 16);
  struct Case {
    const char* name;
    std::string before;  // fed first, on its own
    std::string feed;
    std::size_t want_history;
    const char* want_oldest;
  };
  const std::string lines = numbered_lines(0, 30);
  const std::vector<Case> cases = {
      {"132 columns keep their own allowance", "", lines, 10, "19"},
      {"mode 40 and DECCOLM to 80 in the same feed", "", "[?40h" + lines + "[?3l", 16, "13"},
      {"mode 40 from an earlier feed", "[?40h", lines + "[?3l", 16, "13"},
      {"mode 40 switched off again before the lines", "[?40h", "[?40l" + lines, 10, "19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle t(132, 2, budget);
    if (!c.before.empty()) {
      ASSERT_EQ(t.feed(c.before), 0);
    }
    ASSERT_EQ(t.feed(c.feed), 0);
    EXPECT_EQ(t.history(), c.want_history);
    EXPECT_EQ(test::row_text(t.record().terminal.primary().store(), 0), c.want_oldest);
  }
}

TEST(GvtTest, ResizeLowersTheAllowanceAtOnce) {
  Handle t(80, 24, 8'388'608);
  ASSERT_EQ(t.feed(numbered_lines(0, 20000)), 0);
  ASSERT_EQ(t.history(), 12945u);
  ASSERT_EQ(gvt_terminal_resize(t.h, 200, 24), 0);
  EXPECT_EQ(t.history(), 5216u);
  ASSERT_EQ(gvt_terminal_resize(t.h, 80, 24), 0);  // a wider allowance brings nothing back
  EXPECT_EQ(t.history(), 5216u);
}

TEST(GvtTest, PrimaryIsTrimmedWhileTheAlternateScreenIsActive) {
  Handle t(10, 3, 880);
  ASSERT_EQ(t.feed(numbered_lines(0, 8)), 0);
  EXPECT_EQ(t.history(), 6u);
  t.record().terminal.set_mode(vtcore::Mode::AltScreenSaveCursorClear, true);
  ASSERT_TRUE(t.record().terminal.alternate_active());
  ASSERT_EQ(t.feed(numbered_lines(100, 200)), 0);
  EXPECT_EQ(t.record().terminal.screen().store().history(), 0u);  // the alternate screen keeps none
  EXPECT_EQ(t.history(), 6u);
  // A narrower resize while the alternate screen is active: the primary's top
  // rows move into history, which the pass then trims to the new allowance.
  ASSERT_EQ(gvt_terminal_resize(t.h, 20, 2), 0);
  EXPECT_EQ(t.history(), std::min<std::size_t>(7, vtcore::history_rows_allowed(880, 20)));
}

// ---- Replays of the simplest states ----------------------------------------------

TEST(GvtTest, ReplayOfTextAndNewline) {
  Handle t(10, 3, 8'388'608);
  ASSERT_EQ(t.feed("hi\r\n"), 0);
  const std::string want =
      "\x1b" "c\x1b[3J" "\x1b[H" "hi\r\n\r\n" "\x1b[3g\x1b[9G\x1bH" "\x1b[0m" "\x1b[2;1H";
  EXPECT_EQ(want.size(), 35u);
  EXPECT_EQ(t.replay(), want);
}

TEST(GvtTest, ReplayWithTheAlternateScreen) {
  Handle t(10, 3, 8'388'608);
  ASSERT_EQ(t.feed("a"), 0);
  t.record().terminal.set_mode(vtcore::Mode::AltScreenSaveCursorClear, true);
  t.record().terminal.cursor_position({.row = 1, .col = 1});
  ASSERT_EQ(t.feed("b"), 0);
  const std::string want =
      "\x1b"
      "c\x1b[3J"
      "a\r\n\r\n"
      "\x1b[0m"
      "\x1b[1;2H"
      "\x1b[?1049h"
      "\x1b[0m\x0f\x1b}\x1b[2J"
      "\x1b[H"
      "b\r\n\r\n"
      "\x1b[3g\x1b[9G\x1bH"
      "\x1b[0m"
      "\x1b[1;2H";
  EXPECT_EQ(want.size(), 68u);
  EXPECT_EQ(t.replay(), want);
}

TEST(GvtTest, ReplayOfAnEmptyScreen) {
  Handle t(80, 24, 8'388'608);
  ASSERT_EQ(t.feed("\x07"), 0);
  std::string want = "\x1b" "c\x1b[3J\x1b[H";
  for (int i = 0; i < 23; ++i) want += "\r\n";
  want += "\x1b[3g";
  for (int c = 9; c <= 73; c += 8) want += "\x1b[" + std::to_string(c) + "G\x1bH";
  want += "\x1b[0m\x1b[1;1H";
  EXPECT_EQ(t.replay(), want);
}

// ---- Random input ----------------------------------------------------------------

// Megabytes of random bytes: no failure, a valid state, and memory near the budget.
TEST(GvtTest, RandomBytesKeepMemoryNearBudget) {
#if defined(QUORL_SANITIZE_BUILD)
  constexpr std::size_t total = 8u << 20;
#else
  constexpr std::size_t total = 100u << 20;
#endif
  constexpr std::uint32_t budget = 8'388'608;
  Handle t(80, 24, budget);
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> chunk(64 * 1024);
  test::StderrCapture quiet;  // invalid-C0 warnings, rate-limited
  const std::size_t before = test::resident_bytes();
  std::size_t peak = 0;
  for (std::size_t done = 0; done < total; done += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(&chunk[i], &r, 8);
    }
    ASSERT_EQ(gvt_terminal_feed(t.h, chunk.data(), chunk.size()), 0);
    if (done % (8u << 20) == 0) peak = std::max(peak, test::resident_bytes());
  }
  peak = std::max(peak, test::resident_bytes());
  quiet.stop();
  EXPECT_TRUE(t.record().terminal.check_invariants());
  EXPECT_LE(t.history(), vtcore::history_rows_allowed(budget, 80));
  if (test::resident_memory_meaningful) {
    // Resident memory can also fall below `before` when earlier tests in the
    // same process gave memory back.
    const std::size_t growth = peak > before ? peak - before : 0;
    EXPECT_LT(growth, std::size_t{3} * budget) << "peak growth " << growth;
  }
  EXPECT_FALSE(t.replay().empty());
}

}  // namespace
}  // namespace quorl::gvt
