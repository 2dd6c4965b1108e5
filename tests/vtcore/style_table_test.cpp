// The interned style and link table: ids are shared while referenced and
// recycled when released, so the table follows the live set.
#include <gtest/gtest.h>

#include "vtcore/style_table.hpp"

namespace quorl::vtcore {
namespace {

// Keys differ only in the red byte of the foreground colour and in the link id, so fg(1) and fg(2)
// intern separately.
StyleKey fg(std::uint8_t r, std::uint32_t link = 0) {
  StyleKey k;
  k.style.fg = Color::rgb({r, 0, 0});
  k.link = link;
  return k;
}

TEST(StyleTableTest, DefaultStyleIsIdZeroAndUncounted) {
  StyleTable t;
  EXPECT_EQ(t.acquire(StyleKey{}), StyleTable::default_id);
  t.release(StyleTable::default_id);
  EXPECT_EQ(t.live_styles(), 0u);
}

TEST(StyleTableTest, SameKeySharesAnIdUntilTheLastRelease) {
  StyleTable t;
  const auto a = t.acquire(fg(1));
  EXPECT_EQ(t.acquire(fg(1)), a);
  EXPECT_NE(t.acquire(fg(2)), a);
  EXPECT_EQ(t.live_styles(), 2u);
  // Two acquires of fg(1) give the id a count of two, so the first release leaves it live and the
  // second frees it.
  t.release(a);
  EXPECT_EQ(t.live_styles(), 2u);
  t.release(a);
  EXPECT_EQ(t.live_styles(), 1u);
  EXPECT_EQ(t.acquire(fg(3)), a);  // the freed entry is reused
  EXPECT_TRUE(t.check_invariants());
}

TEST(StyleTableTest, StreamOfDistinctStylesStaysAtTheLiveSet) {
  StyleTable t;
  std::vector<std::uint32_t> live;
  // i stays below 2^24, so its three bytes make every colour distinct. The window of 100 ids
  // releases the oldest each step.
  for (std::uint32_t i = 0; i < 200000; ++i) {
    StyleKey k;
    k.style.fg = Color::rgb({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i >> 16)});
    live.push_back(t.acquire(k));
    if (live.size() > 100) {
      t.release(live.front());
      live.erase(live.begin());
    }
  }
  EXPECT_EQ(t.live_styles(), 100u);
  // The size stays small only if released entries are recycled instead of the table growing with
  // all 200000 keys.
  EXPECT_LT(t.bytes(), 16u * 1024);
  EXPECT_TRUE(t.check_invariants());
}

TEST(StyleTableTest, ATableGrownPastTheHeapKeepsEveryStyle) {
  // Enough live styles that both arrays move into huge pages and grow there.
  constexpr std::uint32_t n = 150000;
  const auto key = [](std::uint32_t i) {
    StyleKey k;
    k.style.bg = Color::rgb({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i >> 16)});
    return k;
  };
  StyleTable t;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(t.acquire(key(i)));
  EXPECT_EQ(t.live_styles(), n);
  EXPECT_TRUE(t.check_invariants());
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(t.acquire(key(i)), ids[i]);
    ASSERT_EQ(t.get(ids[i]), key(i));
  }
  // Each id was acquired twice, once at insertion and once in the lookup loop, so a count of two
  // releases it.
  for (const std::uint32_t id : ids) t.release(id, 2);
  EXPECT_EQ(t.live_styles(), 0u);
  EXPECT_TRUE(t.check_invariants());
}

TEST(StyleTableTest, LinksLiveWhileAStyleOrCursorHoldsThem) {
  StyleTable t;
  const auto link = t.acquire_link("id", "http://a");
  EXPECT_EQ(t.acquire_link("id", "http://a"), link);
  EXPECT_NE(t.acquire_link("", "http://a"), link);
  const auto s = t.acquire(fg(1, link));
  // Both link acquires are released here, yet style s still references the link, so its text stays
  // readable.
  t.release_link(link);
  t.release_link(link);  // the style still holds it
  EXPECT_EQ(t.link(link).uri, "http://a");
  // Two links are live: this one and the one with an empty id, which differs from "id" even though
  // the URI matches.
  EXPECT_EQ(t.live_links(), 2u);
  t.release(s);
  EXPECT_EQ(t.live_links(), 1u);
  EXPECT_TRUE(t.check_invariants());
}

}  // namespace
}  // namespace quorl::vtcore
