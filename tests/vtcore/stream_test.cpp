// The byte stream in the ground state: UTF-8 decoding with maximal-subpart
// substitution, C0 controls and their warning lines, ESC handing over to the
// parser, state kept across feeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "support/recorder.hpp"
#include "support/stderr_capture.hpp"
#include "vtcore/stream.hpp"

namespace quorl::vtcore {
namespace {

// events and log are declared before stream, so both exist by the time the recorder is built from
// their addresses.
struct Fixture {
  std::vector<std::string> events;
  Log log;
  Stream<test::Recorder> stream{test::Recorder{&events, &log}};

  void feed(const std::vector<std::uint8_t>& bytes) { stream.feed(bytes); }
};

// Builds the event text expected for each printed code point, with at least four upper-case hex
// digits: 0x41 gives "print U+0041" and 0x1F600 gives "print U+1F600".
std::vector<std::string> prints(std::initializer_list<unsigned> cps) {
  std::vector<std::string> out;
  for (unsigned cp : cps) {
    // Twenty-four bytes hold the eight-character prefix, up to eight hex digits of a 32-bit value
    // and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "print U+%04X", cp);
    out.emplace_back(buf);
  }
  return out;
}

TEST(StreamTest, Utf8DecodingTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> feeds;
    std::vector<std::string> want;
  };
  // Ill-formed input is replaced per maximal subpart. In C3 28 the 28 is not a continuation, so C3
  // alone becomes U+FFFD and 28 is decoded again as itself. In E0 80 the 80 cannot follow E0, so
  // each byte gets its own U+FFFD. A prefix cut off by the end of a feed prints nothing until more
  // bytes arrive.
  const std::vector<Case> cases = {
      {"ascii", {{0x41}}, prints({0x41})},
      {"two bytes", {{0xC3, 0xA9}}, prints({0xE9})},
      {"split across feeds", {{0xC3}, {0xA9}}, prints({0xE9})},
      {"euro split after two", {{0xE2, 0x82}, {0xAC}}, prints({0x20AC})},
      {"four bytes", {{0xF0, 0x9F, 0x98, 0x80}}, prints({0x1F600})},
      {"bad continuation reprocessed", {{0xC3, 0x28}}, prints({0xFFFD, 0x28})},
      {"overlong E0", {{0xE0, 0x80}}, prints({0xFFFD, 0xFFFD})},
      {"overlong C0", {{0xC0, 0xAF}}, prints({0xFFFD, 0xFFFD})},
      {"surrogate ED A0", {{0xED, 0xA0}}, prints({0xFFFD, 0xFFFD})},
      {"beyond U+10FFFF", {{0xF4, 0x90}}, prints({0xFFFD, 0xFFFD})},
      {"lone continuation", {{0x80}}, prints({0xFFFD})},
      {"F5", {{0xF5}}, prints({0xFFFD})},
      {"FF", {{0xFF}}, prints({0xFFFD})},
      {"truncated then ascii", {{0xE2, 0x82, 0x41}}, prints({0xFFFD, 0x41})},
      {"incomplete at end waits", {{0xE2, 0x82}}, {}},
      {"raw C1 byte", {{0x9B}}, prints({0xFFFD})},
      {"C1 code point is printed", {{0xC2, 0x9B}}, prints({0x9B})},
      {"DEL is printed", {{0x7F}}, prints({0x7F})},
      {"0x10 to 0x1A printed", {{0x10, 0x1A, 0x1C, 0x1F}}, prints({0x10, 0x1A, 0x1C, 0x1F})},
      {"max code point", {{0xF4, 0x8F, 0xBF, 0xBF}}, prints({0x10FFFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Each inner vector is its own feed call, so the split cases check that a partial sequence is
    // kept between calls.
    for (const auto& chunk : c.feeds) f.feed(chunk);
    EXPECT_EQ(f.events, c.want);
  }
}

TEST(StreamTest, BrokenSequenceBeforeEscEntersEscapeState) {
  Fixture f;
  // ESC closes the unfinished E2 82 as one U+FFFD, and ESC itself goes to the parser rather than
  // being replaced.
  f.feed({0xE2, 0x82, 0x1B});
  EXPECT_EQ(f.events, prints({0xFFFD}));
  EXPECT_FALSE(f.stream.parser().in_ground());
  f.feed({'c', 'A'});  // ESC c, then ground again
  EXPECT_EQ(f.events, (std::vector<std::string>{"print U+FFFD", "full_reset", "print U+0041"}));
}

TEST(StreamTest, C0ControlsInGroundState) {
  struct Case {
    std::uint8_t byte;
    std::vector<std::string> want;
    const char* log;
  };
  // Some C0 bytes are dropped silently and others with one warning line. VT and FF act as LF, SO
  // and SI switch the invoked charset, and 0x1A passes through as a printed character.
  const std::vector<Case> cases = {
      {0x00, {}, ""},
      {0x01, {}, ""},
      {0x02, {}, ""},
      {0x03, {}, "warning(stream): invalid C0 character, ignoring: 0x3\n"},
      {0x04, {}, "warning(stream): invalid C0 character, ignoring: 0x4\n"},
      {0x05, {}, ""},
      {0x06, {}, "warning(stream): invalid C0 character, ignoring: 0x6\n"},
      {0x07, {}, ""},
      {0x08, {"backspace"}, ""},
      {0x09, {"horizontal_tab 1"}, ""},
      {0x0A, {"linefeed"}, ""},
      {0x0B, {"linefeed"}, ""},
      {0x0C, {"linefeed"}, ""},
      {0x0D, {"carriage_return"}, ""},
      {0x0E, {"invoke_charset 0 1 1"}, ""},
      {0x0F, {"invoke_charset 0 0 1"}, ""},
      {0x1A, prints({0x1A}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    Fixture f;
    // Capture starts before the feed, so any warning written to stderr ends up in the string that
    // stop returns.
    test::StderrCapture capture;
    f.feed({c.byte});
    EXPECT_EQ(capture.stop(), c.log);
    EXPECT_EQ(f.events, c.want);
  }
}

// The run scanner against the bytes themselves: every run length across the
// 16- and 32-byte blocks, from aligned and unaligned starts, ended by each kind
// of byte that is not printable or by the end of the buffer.
TEST(StreamTest, PrintableRunEndsAtTheFirstOtherByte) {
  // Each ender lies outside 0x20 to 0x7E: C0 controls, ESC, DEL, a lone continuation, a UTF-8 lead
  // byte and a byte never valid in UTF-8.
  const std::uint8_t enders[] = {0x00, 0x0A, 0x1B, 0x1F, 0x7F, 0x80, 0x9B, 0xC3, 0xFF};
  for (const std::size_t from : {0u, 1u, 13u}) {
    for (std::size_t len = 0; len <= 100; ++len) {
      std::vector<std::uint8_t> bytes(from + len + 40);
      // k % 95 cycles through all 95 bytes from 0x20 to 0x7E, so the run stays printable until an
      // ender is placed.
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(0x20 + k % 95);
      const std::span<const std::uint8_t> whole(bytes);
      // Cutting the span to from + len leaves no ender, so the run must stop at the buffer's end.
      EXPECT_EQ(printable_run_end(whole.first(from + len), from), from + len) << from << " " << len;
      for (const std::uint8_t ender : enders) {
        // The next ender overwrites this one each time round. The 40 printable bytes after it
        // check that the scan does not run past it.
        bytes[from + len] = ender;
        EXPECT_EQ(printable_run_end(whole, from), from + len) << from << " " << len << " " << int{ender};
      }
    }
  }
}

// Writing the run while finding its end, in each way this processor allows:
// every run length around the 16-byte blocks, cut by each kind of
// byte or by the limit, writes exactly the run's cells and leaves the cells
// after them alone.
TEST(StreamTest, AsciiPrefixIsWrittenUpToItsEndOrTheLimit) {
  using ascii_detail::Isa;
  const std::uint8_t enders[] = {0x0A, 0x1B, 0x7F, 0x80, 0xFF};
  Cell blank{};
  blank.style = 7;
  blank.protect = 1;
  Cell untouched{};
  untouched.cp = 'Z';
  for (const Isa isa : {Isa::Portable, Isa::Avx2}) {
    // Isa values are compared by order, so instruction sets beyond what best_isa reports for this
    // machine are skipped.
    if (isa > ascii_detail::best_isa()) continue;
    for (std::size_t limit = 16; limit <= 70; ++limit) {
      for (std::size_t len = 0; len <= limit + 1; ++len) {
        for (const std::uint8_t ender : enders) {
          std::vector<std::uint8_t> text(limit + 8);
          for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<std::uint8_t>(0x20 + k % 95);
          if (len < text.size()) text[len] = ender;
          std::vector<Cell> cells(limit + 8, untouched);
          // With limit 16 and len 17 the ender falls past the limit, so only 16 cells are written.
          const std::size_t want = std::min(len, limit);
          ASSERT_EQ(ascii_detail::write_ascii_prefix_as(isa, cells.data(), text.data(), limit, blank), want)
              << int(isa) << " " << limit << " " << len;
          for (std::size_t k = 0; k < cells.size(); ++k) {
            Cell expect = untouched;
            if (k < want) {
              expect = blank;
              expect.cp = text[k];
            }
            // std::bit_cast needs equal sizes, so a Cell is eight bytes. Comparing whole words
            // also checks the style and protect copied from blank.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(cells[k]), std::bit_cast<std::uint64_t>(expect))
                << int(isa) << " " << limit << " " << len << " " << k;
          }
        }
      }
    }
  }
}

TEST(StreamTest, WarningsAreRateLimitedWithASummary) {
  Fixture f;
  test::StderrCapture capture;
  f.feed(std::vector<std::uint8_t>(10000, 0x03));
  f.log.warning("stream", "later");  // lines flow again only after a refill
  const std::string text = capture.stop();
  std::size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_GE(lines, static_cast<std::size_t>(Log::burst_lines));
  EXPECT_LT(lines, static_cast<std::size_t>(Log::burst_lines) + 50);
  // Dropped lines show either in the log's suppressed count or in a summary line that mentions
  // them.
  EXPECT_GT(f.log.suppressed() + (text.find("suppressed") != std::string::npos ? 1 : 0), 0u);
}

TEST(StreamTest, LongLogMessagesAreCut) {
  Log log;
  test::StderrCapture capture;
  log.warning("stream", std::string(1000, 'x'));
  const std::string text = capture.stop();
  EXPECT_EQ(text, "warning(stream): " + std::string(Log::max_message_bytes, 'x') + "\n");
}

}  // namespace
}  // namespace quorl::vtcore
