// Round trip over output recorded from real programs (tests/fixtures/vt): the
// replay R1 of a stream, fed to a fresh terminal of the same size, shows the
// same history, screen and cursor, and renders R2 == R1. Also at sizes other
// than the recording's, after the resize that an attach makes first, and over
// random sequences of every kind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gvt.h"
#include "gvt_handle.hpp"
#include "sequence_generator.hpp"
#include "support/dump.hpp"
#include "support/recorded_programs.hpp"
#include "support/stderr_capture.hpp"

namespace quorl::gvt {
namespace {

struct Seen {
  std::vector<std::string> history;
  std::vector<std::string> screen;
  std::pair<int, int> cursor;
  bool alternate;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(Handle& t) {
  const auto& term = t.record().terminal;
  return {test::history_text(term.primary()), test::active_text(term.screen()),
          {term.screen().cursor().row, term.screen().cursor().col}, term.alternate_active()};
}

// The replay R1 of `source`, fed to a fresh terminal of the size given, shows
// the same and renders R2 == R1.
void expect_round_trip(Handle& source, std::uint16_t cols, std::uint16_t rows, std::uint32_t budget = 8'388'608) {
  const std::string r1 = source.replay();
  Handle copy(cols, rows, budget);
  ASSERT_EQ(copy.feed(r1), 0);
  ASSERT_EQ(seen(copy), seen(source));
  if (source.record().terminal.alternate_active()) {
    ASSERT_EQ(test::active_text(copy.record().terminal.primary()),
              test::active_text(source.record().terminal.primary()));
  }
  ASSERT_EQ(copy.replay(), r1);
}

TEST(ReplayCorpusTest, RoundTripOfRecordedPrograms) {
  test::StderrCapture quiet;  // the programs send sequences the engine logs and drops
  for (const std::string& name : test::recorded_programs) {
    const std::string bytes = test::recorded_file(name);
    for (const auto& [cols, rows] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {50, 10}, {132, 40}}) {
      SCOPED_TRACE(name + " at " + std::to_string(cols) + "x" + std::to_string(rows));
      Handle source(cols, rows, 8'388'608);
      ASSERT_EQ(source.feed(bytes), 0);
      expect_round_trip(source, cols, rows);
    }
    {
      // An attach resizes the terminal to the client's window before the replay.
      SCOPED_TRACE(name + " resized to 60x20");
      Handle source(80, 24, 8'388'608);
      ASSERT_EQ(source.feed(bytes), 0);
      ASSERT_EQ(gvt_terminal_resize(source.h, 60, 20), 0);
      expect_round_trip(source, 60, 20);
    }
  }
}

// Cells erased in a background colour, which the replay erases again, and the
// alternate screen entered under the primary's pen and protection: the copy
// holds the same colours and the same pen, so it renders the same replay.
TEST(ReplayCorpusTest, RoundTripOfColouredErasesAndTheAlternateScreensPen) {
  const char* const cases[] = {
      "\x1b[41m\x1b[2J",
      "ab\x1b[44m\x1b[K\r\n\x1b[42m\x1b[3X\x1b[5C\x1b[45m\x1b[2X\x1b[0m",
      "\x1b[44mX\x1b[?1049h\x1b[0m\x1b[2J\x1b[Hhello",           // the alternate screen under a coloured pen
      "\x1b[44m\x1b[2J\x1b[H123456789\xe7\x95\x8c\x1b[0m",       // a wide character wrapped at the margin
      "\x1b[44m\x1b[2K\x1b[0;31m\x1b[1;10H\xe7\x95\x8c\x1b[0m",  // the margin's cell coloured, not erased
      "\x1b[44m\x1b[2K\x1b[3m\x1b[1;10H\xe7\x95\x8c\x1b[0m",  // the margin's cell in the pen: same colour, other style
      "\x1b[1\"q\x1b[?47h\x1b[0\"qab",                        // protection switched off on the alternate screen
      "\x1b[1\"q\x1b[?1049h\x1bWab",
      "\x1b[48;5;202m\x1b[2K\x1b[48;2;1;2;3m\x1b[3L\x1b[0mx\r\n\r\n\r\n\r\n\x1b[43m\x1b[S",
  };
  for (const char* bytes : cases) {
    for (const auto& [cols, rows] : {std::pair<std::uint16_t, std::uint16_t>{10, 3}, {7, 4}}) {
      SCOPED_TRACE(std::string(bytes) + " at " + std::to_string(cols));
      Handle source(10, 3, 8'388'608);
      ASSERT_EQ(source.feed(bytes), 0);
      ASSERT_EQ(gvt_terminal_resize(source.h, cols, rows), 0);
      expect_round_trip(source, cols, rows);
    }
  }
}

// The fixtures chained end to end in one terminal, each program starting where
// the last one stopped: many more states between them, and long history.
TEST(ReplayCorpusTest, RoundTripOfAllProgramsInOneSession) {
  test::StderrCapture quiet;
  Handle source(80, 24, 8'388'608);
  for (const std::string& name : test::recorded_programs) {
    SCOPED_TRACE(name);
    ASSERT_EQ(source.feed(test::recorded_file(name)), 0);
    expect_round_trip(source, 80, 24);
  }
}

// Wild random output, broken sequences and both screens included.
TEST(ReplayCorpusTest, RoundTripOfRandomSequences) {
  test::StderrCapture quiet;
#if defined(QUORL_SANITIZE_BUILD)
  constexpr std::uint64_t seeds = 500;
#else
  constexpr std::uint64_t seeds = 4000;
#endif
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    const auto cols = static_cast<std::uint16_t>(5 + seed % 30), rows = static_cast<std::uint16_t>(2 + seed % 9);
    Handle source(cols, rows, 20000);
    SequenceGenerator gen(seed);
    std::string input;
    for (int i = 0; i < 60; ++i) gen.append(input);
    ASSERT_EQ(source.feed(input + "\x18"), 0);
    ASSERT_NO_FATAL_FAILURE(expect_round_trip(source, cols, rows, 20000));
  }
}

// The same with resizes between the feeds, as attaching clients of other
// sizes make them: every reflow leaves a valid terminal, and the replay at
// the last size still rebuilds it.
TEST(ReplayCorpusTest, RoundTripOfRandomSequencesAcrossResizes) {
  test::StderrCapture quiet;
#if defined(QUORL_SANITIZE_BUILD)
  constexpr std::uint64_t seeds = 300;
#else
  constexpr std::uint64_t seeds = 2000;
#endif
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const auto size = [&](std::uint64_t most) { return static_cast<std::uint16_t>(1 + rng() % most); };
    std::uint16_t cols = size(30), rows = size(8);
    Handle source(cols, rows, 20000);
    SequenceGenerator gen(seed);
    for (int round = 0; round < 6; ++round) {
      std::string input;
      for (int i = 0; i < 15; ++i) gen.append(input);
      ASSERT_EQ(source.feed(input), 0);
      cols = size(round % 2 ? 40 : 12);
      rows = size(8);
      ASSERT_EQ(gvt_terminal_resize(source.h, cols, rows), 0);
      ASSERT_TRUE(source.record().terminal.check_invariants());
    }
    ASSERT_EQ(source.feed("\x18"), 0);
    ASSERT_NO_FATAL_FAILURE(expect_round_trip(source, cols, rows, 20000));
  }
}

}  // namespace
}  // namespace quorl::gvt
