// Allocation failure in the middle of a feed: -12, the bytes before it stay
// applied, the budget pass is skipped, and the terminal stays usable. This
// binary replaces the global operator new to fail on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "gvt.h"
#include "gvt/gvt_terminal.hpp"
#include "support/dump.hpp"

namespace {
// Allocations left before the next one fails; negative = never fail.
long g_allocations_left = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quorl::gvt {
namespace {

struct FailAfter {
  explicit FailAfter(long n) { g_allocations_left = n; }
  ~FailAfter() { g_allocations_left = -1; }
};

int32_t feed(gvt_terminal* h, std::string_view s) {
  return gvt_terminal_feed(h, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

TEST(GvtOomTest, FailureMidFeedKeepsEarlierBytesAndTheTerminalUsable) {
  // Every new history row allocates; the tenth allocation fails mid-feed.
  gvt_terminal* h = gvt_terminal_new(10, 3, 880);
  ASSERT_NE(h, nullptr);
  GvtTerminal& r = *from_handle(h);
  int32_t status;
  {
    FailAfter fail(9);
    status = feed(h, lines(0, 50));
  }
  EXPECT_EQ(status, -12);
  EXPECT_TRUE(r.fed);
  EXPECT_TRUE(r.terminal.check_invariants());
  const auto& store = r.terminal.primary().store();
  // Lines up to the failing scroll were applied; none after it.
  const std::size_t applied_rows = store.total();
  EXPECT_GT(applied_rows, 3u);
  EXPECT_LT(applied_rows, 50u);
  EXPECT_EQ(test::row_text(store, 0), "0");
  // Usable: the next feed continues, and the pass trims to the allowance.
  ASSERT_EQ(feed(h, lines(50, 80)), 0);
  EXPECT_EQ(store.history(), 10u);
  EXPECT_EQ(test::active_text(r.terminal.primary())[0], "78");
  gvt_terminal_free(h);
}

TEST(GvtOomTest, FailureLeavesHistoryUntilTheNextCompletePass) {
  // The history may stand above the allowance after a failed feed; a resize
  // to the same size runs the pass.
  gvt_terminal* h = gvt_terminal_new(10, 2, 0);
  GvtTerminal& r = *from_handle(h);
  r.terminal.set_scrollback_budget(880);  // within the feed: allow 10 rows
  int32_t status;
  {
    FailAfter fail(8);
    status = feed(h, lines(0, 40));
  }
  ASSERT_EQ(status, -12);
  EXPECT_GT(r.terminal.primary().store().history(), 0u);
  r.terminal.set_scrollback_budget(0);
  ASSERT_EQ(gvt_terminal_resize(h, 10, 2), 0);
  EXPECT_EQ(r.terminal.primary().store().history(), 0u);
  gvt_terminal_free(h);
}

TEST(GvtOomTest, EveryFailurePointLeavesAValidTerminal) {
  const std::string input =
      "abc\xe7\x95\x8c\r\n" + lines(0, 30) + std::string("e\xcc\x81\xcc\x82 x\t\x0e#\x0f\r\n");
  for (long n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    gvt_terminal* h = gvt_terminal_new(8, 3, 200);
    ASSERT_NE(h, nullptr);
    GvtTerminal& r = *from_handle(h);
    r.terminal.set_attribute({.kind = vtcore::SgrAttribute::Kind::Background,
                              .color = vtcore::Color::palette(2)});
    int32_t status;
    {
      FailAfter fail(n);
      status = feed(h, input);
    }
    EXPECT_TRUE(status == 0 || status == -12);
    ASSERT_TRUE(r.terminal.check_invariants());
    {
      FailAfter fail(n);
      status = gvt_terminal_resize(h, 5, 2);
    }
    EXPECT_TRUE(status == 0 || status == -12);
    ASSERT_TRUE(r.terminal.check_invariants());
    uint8_t* p = nullptr;
    size_t len = 0;
    ASSERT_EQ(gvt_render_replay(h, &p, &len), 0);
    gvt_buffer_free(p, len);
    ASSERT_EQ(feed(h, "more\r\n"), 0);
    gvt_terminal_free(h);
  }
}

}  // namespace
}  // namespace quorl::gvt
