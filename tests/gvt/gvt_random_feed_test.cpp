// The whole feed path under random escape sequences, run in the sanitizer
// build too: no failure, a valid terminal after every chunk, a sequence split
// anywhere between feeds; and megabytes of clipboard (OSC 52) and other long
// strings leave memory where it was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gvt.h"
#include "gvt/gvt_terminal.hpp"
#include "gvt_handle.hpp"
#include "sequence_generator.hpp"
#include "support/stderr_capture.hpp"

namespace quorl::gvt {
namespace {

TEST(GvtRandomFeedTest, RandomSequencesKeepTheTerminalValid) {
#if defined(QUORL_SANITIZE_BUILD)
  constexpr std::size_t total = 2u << 20;
#else
  constexpr std::size_t total = 16u << 20;
#endif
  test::StderrCapture quiet;  // warning lines, rate-limited
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Handle t(seed == 2 ? 7 : 80, seed == 3 ? 2 : 24, 1u << 20);
    gvt_terminal_set_responder(t.h, nullptr, [](void*, const uint8_t*, size_t len) { EXPECT_GT(len, 0u); });
    SequenceGenerator gen(seed);
    std::mt19937_64 sizes(seed);
    std::string pending;
    std::size_t fed = 0;
    while (fed < total / 3) {
      while (pending.size() < 8192) gen.append(pending);
      // Any split point: sequences continue across feeds.
      const std::size_t n = 1 + sizes() % std::min<std::size_t>(pending.size(), 4096);
      ASSERT_EQ(t.feed(std::string_view(pending).substr(0, n)), 0);
      pending.erase(0, n);
      fed += n;
      if ((fed & 0xFFFF) < n) {
        ASSERT_TRUE(t.record().terminal.check_invariants());
      }
    }
    EXPECT_TRUE(t.record().terminal.check_invariants());
    // Whatever state the parser is in, CAN returns it to the ground state.
    ASSERT_EQ(t.feed("\x18"), 0);
    EXPECT_TRUE(t.record().stream.parser().in_ground());
    EXPECT_FALSE(t.replay().empty());
  }
}

// Megabytes of clipboard data inside one OSC 52, and of DCS and APC payloads:
// nothing is kept, so memory does not grow, and the terminal carries on.
TEST(GvtRandomFeedTest, LongStringsKeepMemoryBounded) {
#if defined(QUORL_SANITIZE_BUILD)
  constexpr std::size_t total = 8u << 20;
#else
  constexpr std::size_t total = 64u << 20;
#endif
  const std::string chunk = [] {
    std::string s;
    while (s.size() < (64u << 10)) s += "SGVsbG8sIHdvcmxkIQ==";
    return s;
  }();
  struct Case {
    const char* name;
    std::string_view open;
    std::string_view close;
  };
  const Case cases[] = {
      {"OSC 52", "\x1b]52;c;", "\x07"},
      {"OSC 8 past the buffer", "\x1b]8;;http://", "\x1b\\"},
      {"DCS", "\x1bPq", "\x1b\\"},
      {"APC", "\x1b_G", "\x1b\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle t(80, 24, 8'388'608);
    ASSERT_EQ(t.feed(c.open), 0);
    const std::size_t before = test::resident_bytes();
    for (std::size_t done = 0; done < total; done += chunk.size()) ASSERT_EQ(t.feed(chunk), 0);
    const std::size_t after = test::resident_bytes();
    ASSERT_EQ(t.feed(c.close), 0);
    ASSERT_EQ(t.feed("A"), 0);
    EXPECT_EQ(t.record().terminal.screen().cursor().col, 1);
    EXPECT_TRUE(t.record().stream.parser().in_ground());
    if (test::resident_memory_meaningful) {
      EXPECT_LT(after, before + (1u << 20)) << "grew by " << (after - before);
    }
  }
}

}  // namespace
}  // namespace quorl::gvt
