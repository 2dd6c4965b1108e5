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
#include "support/stderr_capture.hpp"

namespace quorl::gvt {
namespace {

// Random output that looks like what programs send: text and controls mixed
// with ESC, CSI, OSC, DCS, APC and C1 forms, well-formed or broken anywhere.
class SequenceGenerator {
 public:
  explicit SequenceGenerator(std::uint64_t seed) : rng_(seed) {}

  void append(std::string& out) {
    switch (pick(12)) {
      case 0: out += text(); break;
      case 1: out += static_cast<char>(pick(0x20)); break;  // a C0 control
      case 2: out += "\x1b"; out += static_cast<char>(0x20 + pick(0x60)); break;
      case 3: out += "\x1b"; out += static_cast<char>(0x20 + pick(0x10)); out += static_cast<char>(0x30 + pick(0x4F)); break;
      case 4:
      case 5:
      case 6: out += csi(); break;
      case 7: out += osc(); break;
      case 8: out += string_sequence(); break;
      case 9: out += static_cast<char>(0x80 + pick(0x20)); break;  // C1 or stray byte
      case 10: out += pick(2) ? "\x18" : "\x1a"; break;
      default:
        for (int n = pick(8); n > 0; --n) out += static_cast<char>(pick(256));
        break;
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  std::string text() {
    static constexpr std::string_view pieces[] = {"hello", " ", "\r\n", "\xc3\xa9", "\xe7\x95\x8c", "\xf0\x9f\x98\x80",
                                                  "e\xcc\x81", "\t", "x"};
    std::string s;
    for (int n = 1 + pick(6); n > 0; --n) s += pieces[pick(std::size(pieces))];
    return s;
  }

  std::string number() {
    static constexpr int common[] = {0, 1, 2, 3, 4, 5, 6, 7, 22, 25, 38, 48, 58, 47, 1047, 1048, 1049, 3, 40, 69, 2004};
    switch (pick(4)) {
      case 0: return std::to_string(common[pick(std::size(common))]);
      case 1: return std::to_string(pick(300));
      case 2: return std::to_string(rng_() % 100000);
      default: return "";
    }
  }

  std::string csi() {
    std::string s = pick(8) ? "\x1b[" : "\x9b";
    if (pick(3) == 0) s += "<=>?"[pick(4)];
    for (int n = pick(pick(6) ? 6 : 30); n > 0; --n) {
      s += number();
      s += pick(6) ? ';' : ':';
    }
    s += number();
    for (int n = pick(4) ? 0 : pick(3); n > 0; --n) s += static_cast<char>(0x20 + pick(0x10));
    if (pick(20) == 0) s += static_cast<char>(pick(0x20));  // a control inside
    s += static_cast<char>(0x40 + pick(0x3F));
    return s;
  }

  std::string osc() {
    static constexpr std::string_view heads[] = {"0;", "1;", "2;", "4;", "5;", "8;;", "8;id=a;", "10;", "11;", "12;",
                                                 "21;", "22;", "52;c;", "104;", "110", "112;", "133;", "7;", "9999;"};
    static constexpr std::string_view bodies[] = {"?", "rgb:ff/00/00", "#fff", "red", "1;?", "1;rgb:1/2/3;2;?",
                                                  "foreground=?;1=red", "A", "D;0", "pointer", "http://x", "",
                                                  "\xc3\x28", "aGVsbG8="};
    std::string s = pick(8) ? "\x1b]" : "\x9d";
    s += heads[pick(std::size(heads))];
    s += bodies[pick(std::size(bodies))];
    if (pick(10) == 0) s += std::string(static_cast<std::size_t>(pick(4000)), 'a');
    static constexpr std::string_view ends[] = {"\x07", "\x1b\\", "\x1b", "\x18", ""};
    s += ends[pick(std::size(ends))];
    return s;
  }

  std::string string_sequence() {
    static constexpr std::string_view opens[] = {"\x1bP", "\x1b_", "\x1b^", "\x1bX", "\x90", "\x9f"};
    std::string s(opens[pick(std::size(opens))]);
    for (int n = pick(40); n > 0; --n) s += static_cast<char>(pick(256));
    s += pick(2) ? "\x1b\\" : "\x9c";
    return s;
  }

  std::mt19937_64 rng_;
};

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
