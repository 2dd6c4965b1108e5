// The escape-sequence parser through the byte stream, with the recording
// handler: parameter collection, private markers and intermediates, controls
// inside sequences, C1, string terminators, DCS/APC, state across feeds, the
// ESC and CSI dispatch rows, and their exact log lines.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "support/recorder.hpp"
#include "support/stderr_capture.hpp"
#include "vtcore/stream.hpp"

namespace quorl::vtcore {
namespace {

using Events = std::vector<std::string>;

// Holds one run's output. Tests compare both fields exactly, so a stray warning fails a case just
// as a wrong or missing handler call does.
struct Result {
  // One string per handler call, in call order, such as "cursor_position 5 1". The recorder
  // appends through the pointer that run gives it.
  Events events;
  // Everything written to stderr while the bytes were fed. It is empty when nothing was written.
  std::string log;
};

// Feeds `input` whole, or one byte per feed.
Result run(std::string_view input, bool byte_by_byte = false) {
  // Built before the stream because the recorder keeps a pointer to r.events. Declaring it first
  // also destroys it last, after the stream.
  Result r;
  // The recorder is also given this Log, but run returns only the stderr text, not the Log.
  Log log;
  // Each handler action the stream dispatches becomes one line in r.events.
  Stream<test::Recorder> stream{test::Recorder{&r.events, &log}};
  // The capture is created before the first feed and stopped after the last, so every diagnostic
  // line produced while feeding lands in r.log.
  test::StderrCapture capture;
  // feed takes unsigned bytes. Reading the chars as uint8_t keeps high bytes such as "\x9b" at
  // 0x9b instead of a negative char value.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  if (byte_by_byte) {
    // One call per byte forces every partial sequence to survive the end of a feed.
    // ByteByByteFeedsGiveTheSameResult compares this mode with the whole-input mode.
    for (std::size_t i = 0; i < input.size(); ++i) stream.feed({bytes + i, 1});
  } else {
    // A single span covering the whole input, including any embedded NUL bytes, since the size
    // comes from the string_view.
    stream.feed({bytes, input.size()});
  }
  // stop ends the capture and returns the text gathered since it began.
  r.log = capture.stop();
  return r;
}

// One table row: a label, the bytes to feed, the expected handler lines and the expected
// diagnostic text.
struct Case {
  // Shown by SCOPED_TRACE, so a failing expectation names the row it came from.
  const char* name;
  std::string input;
  Events want;
  // Defaults to empty, so a row that gives no fourth value asserts that nothing at all was written
  // to stderr.
  std::string log = "";
};

// Runs every case in one whole feed, never byte by byte, and checks events and log separately so
// both mismatches are reported.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace scope ends with each loop pass, so only the current row's name is attached to its
    // failures.
    SCOPED_TRACE(c.name);
    const Result r = run(c.input);
    EXPECT_EQ(r.events, c.want);
    EXPECT_EQ(r.log, c.log);
  }
}

// Concatenates n copies of unit. For example, repeat("1;", 23) is 46 characters and ends in a
// separator, so "\x1b[" + that + "1m" carries 24 parameters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// n identical event lines, used where one parameter list dispatches the same action repeatedly,
// e.g. times("set_attribute 1", 24).
Events times(const std::string& event, std::size_t n) { return Events(n, event); }

// ---- Parameters -------------------------------------------------------------------

TEST(ParserTest, ParameterCollection) {
  // An empty slot is kept as 0 while an absent one takes the action's default. "\x1b[;5H" gives 0
  // 5, "\x1b[5;H" gives 5 then the default 1, and "\x1b[H" gives 1 1. Values clamp at 65535
  // however many digits arrive. The limit is 24 parameters: 23 "1;" plus "1m" dispatches 24
  // attributes, while a 25th value or a trailing 24th separator drops the sequence silently. In
  // the digits-past-the-limit row, 'm' still ends the sequence, so the following 'A' prints.
  check({
      {"trailing empty parameter not counted", "\x1b[5;H", {"cursor_position 5 1"}},
      {"empty first parameter is 0", "\x1b[;5H", {"cursor_position 0 5"}},
      {"no parameters take the defaults", "\x1b[H", {"cursor_position 1 1"}},
      {"explicit 0 passes as 0", "\x1b[0A", {"cursor_up 0"}},
      {"lone separator is one 0", "\x1b[;r", {"set_top_bottom_margin 0 0"}},
      {"saturates at 65535", "\x1b[70000A", {"cursor_up 65535"}},
      {"saturates with many digits", "\x1b[99999999999999999999A", {"cursor_up 65535"}},
      {"24 parameters dispatched", "\x1b[" + repeat("1;", 23) + "1m", times("set_attribute 1", 24)},
      {"final after a 24th separator dropped", "\x1b[" + repeat("1;", 24) + "m", {}},
      {"25th parameter drops the sequence", "\x1b[" + repeat("1;", 24) + "1m", {}},
      {"digits past the 24th are ignored, then the sequence ends", "\x1b[" + repeat("1;", 24) + "99mA",
       {"print U+0041"}},
      {"colon reaches SGR", "\x1b[4:3m", {"set_attribute 16"}},
      {"colon elsewhere is dropped", "\x1b[1:2H", {},
       "warning(parser): CSI colon or mixed separators only allowed for 'm' command, got: ESC [  { 1:2 } H\n"},
      {"mixed separators with a marker", "\x1b[?1;2:3h", {},
       "warning(parser): CSI colon or mixed separators only allowed for 'm' command, got: ESC [ ? { 1, 2:3 } h\n"},
      {"colon in XTMODKEYS passes the gate", "\x1b[>4:2m", {"set_modify_key_format 4"}},
  });
}

// A marker such as '?' counts only before any digit. After a parameter, or doubled, it voids the
// sequence, yet the final byte still ends it, which is why "A" after "\x1b[1?h" prints.
TEST(ParserTest, PrivateMarkersAndIntermediates) {
  // In the five-'!' row the first warning reports the count and the dispatch line still shows four
  // intermediates ("!!!!"). The extra intermediate is dropped but the sequence still reaches the
  // CSI p rule and its fallback message. An intermediate followed by a digit, as in "\x1b[ 1q",
  // produces no event and no log.
  check({
      {"DEC private mode", "\x1b[?25l", {"set_mode 25 0"}},
      {"ANSI mode", "\x1b[4h", {"set_mode 4 1"}},
      {"marker after a parameter ignores the sequence", "\x1b[1?h" "A", {"print U+0041"}},
      {"second marker ignores the sequence", "\x1b[??25h", {}},
      {"parameter after an intermediate ignores it", "\x1b[ 1q", {}},
      {"intermediate after parameters", "\x1b[?7$p", {"request_mode 7"}},
      {"space intermediate", "\x1b[3 q", {"set_cursor_style 3"}},
      {"quote intermediate", "\x1b[1\"q", {"set_protected_mode 2"}},
      {"designate G1", "\x1b)0", {"configure_charset 1 3"}},
      {"fifth intermediate dropped with its line", "\x1b[!!!!!p", {},
       "warning(parser): invalid intermediates count\n"
       "warning(stream): ignoring unimplemented CSI p with intermediates: ESC [ !!!! {  } p\n"},
      {"ESC with intermediates", "\x1b#8", {"decaln"}},
  });
}

// ---- Controls inside sequences ------------------------------------------------------

TEST(ParserTest, ControlsInsideSequences) {
  // C0 controls such as LF, CR and BS run immediately and the sequence resumes, so "1\n2" still
  // collects 12. CAN and SUB abandon the sequence, and the final byte then prints as plain text.
  // The warning rows show a state difference: 0x10 and CAN warn right after "\x1b[" but 0x10 is
  // silent once a digit has been read. DEL and bytes 0xA0-0xFF are skipped inside CSI.
  check({
      {"LF runs inside CSI without ending it", "\x1b[1\n2H", {"linefeed", "cursor_position 12 1"}},
      {"CR and BS inside ESC", "\x1b\r\b" "7", {"carriage_return", "backspace", "save_cursor"}},
      {"ETX inside CSI warns as in ground", "\x1b[\x03" "A", {"cursor_up 1"},
       "warning(stream): invalid C0 character, ignoring: 0x3\n"},
      {"0x10 in CSI entry warns", "\x1b[\x10" "A", {"cursor_up 1"},
       "warning(stream): invalid C0 character, ignoring: 0x10\n"},
      {"0x10 in the parameter state is silent", "\x1b[2\x10" "A", {"cursor_up 2"}},
      {"CAN abandons a CSI", "\x1b[2\x18J", {"print U+004A"}},
      {"SUB abandons a CSI", "\x1b[2\x1aJ", {"print U+004A"}},
      {"CAN in CSI entry warns", "\x1b[\x18J", {"print U+004A"},
       "warning(stream): invalid C0 character, ignoring: 0x18\n"},
      {"CAN in ESC warns", "\x1b\x18" "7", {"print U+0037"},
       "warning(stream): invalid C0 character, ignoring: 0x18\n"},
      {"ESC restarts a sequence", "\x1b[2\x1b[3J", {"erase_display 3 0"}},
      {"DEL ignored inside CSI", "\x1b[1\x7f" "A", {"cursor_up 1"}},
      {"bytes A0-FF ignored inside CSI", "\x1b[1\xc3" "A", {"cursor_up 1"}},
  });
}

// Outside a sequence a lone 0x80-0x9F byte prints U+FFFD. After an ESC the same byte runs as ESC
// plus (byte - 0x40), e.g. 0x84 becomes ESC D. The info line names both forms. Inside a sequence,
// 0x9B, 0x9D and 0x90 start CSI, OSC and DCS, and 0x9C ends the sequence without dispatch. The
// "\x1b(\x81" row logs an empty intermediate list, showing the collected '(' is discarded when the
// C1 byte arrives.
TEST(ParserTest, C1InSequencesAndRawBytesInGround) {
  check({
      {"raw 0x84 in ground prints U+FFFD", "\x84", {"print U+FFFD"}},
      {"raw 0x9B in ground prints U+FFFD", "\x9b" "A", {"print U+FFFD", "print U+0041"}},
      {"ESC then IND", "\x1b\x84", {"index"}, "info(stream): executing C1 0x84 as ESC D\n"},
      {"NEL inside CSI ends it", "\x1b[5\x85" "A", {"next_line", "print U+0041"},
       "info(stream): executing C1 0x85 as ESC E\n"},
      {"HTS, RI", "\x1b\x88\x1b\x8d", {"tab_set", "reverse_index"},
       "info(stream): executing C1 0x88 as ESC H\ninfo(stream): executing C1 0x8d as ESC M\n"},
      {"SS2, SS3", "\x1b\x8e\x1b\x8f", {"invoke_charset 0 2 0", "invoke_charset 0 3 0"},
       "info(stream): executing C1 0x8e as ESC N\ninfo(stream): executing C1 0x8f as ESC O\n"},
      {"SPA, EPA", "\x1b\x96\x1b\x97", {"set_protected_mode 1", "set_protected_mode 0"},
       "info(stream): executing C1 0x96 as ESC V\ninfo(stream): executing C1 0x97 as ESC W\n"},
      {"DECID", "\x1b\x9a", {"device_attributes 0"}, "info(stream): executing C1 0x9a as ESC Z\n"},
      {"0x81 is ESC A without intermediates", "\x1b(\x81", {},
       "info(stream): executing C1 0x81 as ESC A\nwarning(stream): invalid charset intermediate: {  }\n"},
      {"other C1 is unimplemented", "\x1b\x80", {},
       "info(stream): executing C1 0x80 as ESC @\nwarning(stream): unimplemented ESC action: ESC  @\n"},
      {"8-bit CSI inside a sequence", "\x1b[1\x9b" "2J", {"erase_display 2 0"}},
      {"8-bit ST ends a sequence", "\x1b[1\x9c" "A", {"print U+0041"}},
      {"8-bit OSC inside a sequence", "\x1b\x9d" "8;;u\x07", {"hyperlink_start  u"}},
      {"8-bit DCS inside a sequence", "\x1b\x90" "1$r\x1b\\A", {"print U+0041"}},
  });
}

// ---- Strings ------------------------------------------------------------------------

TEST(ParserTest, OscTerminators) {
  // Both BEL and ESC end an OSC. An ESC that is not followed by '\' still dispatches the OSC and
  // then starts a new sequence. The two colour-query rows differ only in their terminator, BEL
  // giving 0 and ST giving 1 in the second field. Inside the string, 0x9C is kept as payload, so
  // that title is rejected as invalid UTF-8. C0 bytes are skipped while DEL is kept. Several
  // recognised numbers (7, 52, the titles) dispatch nothing and log nothing.
  check({
      {"BEL", "\x1b]8;;http://x\x07", {"hyperlink_start  http://x"}},
      {"ST", "\x1b]8;id=7;http://x\x1b\\", {"hyperlink_start 7 http://x"}},
      {"ESC then another sequence", "\x1b]8;;u\x1b[2A", {"hyperlink_start  u", "cursor_up 2"}},
      {"ESC then a character", "\x1b]8;;u\x1b" "7", {"hyperlink_start  u", "save_cursor"}},
      {"CAN abandons", "\x1b]8;;u\x18" "A", {"print U+0041"},
       "warning(stream): invalid C0 character, ignoring: 0x18\n"},
      {"8-bit ST is payload", "\x1b]2;a\x9c\x07", {},
       "warning(stream): change title request: invalid utf-8, ignoring request\n"},
      {"C0 inside is ignored, DEL is payload", "\x1b]8;;a\x01\x7f" "b\x07", {"hyperlink_start  a\x7f" "b"}},
      {"colour query ended by BEL", "\x1b]4;1;?\x07", {"color_operations 1 0"}},
      {"colour query ended by ST", "\x1b]4;1;?\x1b\\", {"color_operations 1 1"}},
      {"empty URI ends the link", "\x1b]8;;\x07", {"hyperlink_end"}},
      {"unknown number", "\x1b]999;x\x07", {}},
      {"number without digits", "\x1b];x\x07", {}},
      {"OSC 7 dropped", "\x1b]7;file://host/tmp\x07", {}},
      {"OSC 52 dropped", "\x1b]52;c;aGVsbG8=\x07", {}},
      {"titles dropped", "\x1b]0;t\x07\x1b]2;t\x1b\\", {}},
      {"semantic prompt", "\x1b]133;A\x07", {"semantic_prompt A"}},
      {"pointer shape", "\x1b]22;pointer\x07", {"set_mouse_shape 3"}},
  });
}

// The payload limit is exactly 2048 bytes: ";" plus 2047 'u' is 2048 bytes and dispatches, while
// ";" plus 2048 'u' (2049 bytes) is dropped silently.
TEST(ParserTest, OscOverflowingTheBufferIsDropped) {
  // Far past the limit, so the drop happens well before the BEL arrives. The trailing "A" in its
  // row shows that the terminator still returns the parser to ground.
  const std::string uri(3000, 'u');
  check({
      // The payload is what follows "8;": ";" and the URI.
      {"2,048-byte payload kept", "\x1b]8;;" + std::string(2047, 'u') + "\x07",
       {"hyperlink_start  " + std::string(2047, 'u')}},
      {"one more byte drops it", "\x1b]8;;" + std::string(2048, 'u') + "\x07", {}},
      {"far longer drops it", "\x1b]8;;" + uri + "\x07" "A", {"print U+0041"}},
  });
}

// DCS, APC, PM and SOS bodies are consumed without any handler call or log. Bytes inside a DCS,
// including LF and "\x1b[1m", are never dispatched from within the body. In the row containing
// them, only the ESC of "\x1b[1m" ends the DCS and starts a new CSI, which is why "set_attribute
// 1" appears.
TEST(ParserTest, DcsAndApcStringsDoNothing) {
  check({
      {"DECRQSS", "\x1bP$qm\x1b\\A", {"print U+0041"}},
      {"XTGETTCAP", "\x1bP+q544e\x1b\\", {}},
      {"DCS with C0 and CSI bytes inside", "\x1bPq#0;2;0;0;0\n\x1b[1m\x1b\\", {"set_attribute 1"}},
      {"APC", "\x1b_Ga=T;AAAA\x1b\\A", {"print U+0041"}},
      {"PM and SOS", "\x1b^x\x1b\\\x1bXy\x1b\\", {}},
      {"8-bit ST ends DCS", "\x1bP1$r\x9c" "A", {"print U+0041"}},
      {"DCS ignore state", "\x1bP1?x\x1b\\", {}},
  });
}

// Mixes printable text, SGR with colons, DEC modes, an OSC 8 ended by ST and another by BEL,
// charset switches, a C1 after ESC, UTF-8 multibyte characters, a DCS and an unknown mode. Every
// one of these must span feed boundaries.
TEST(ParserTest, ByteByByteFeedsGiveTheSameResult) {
  const std::string input =
      "a\x1b[1;31mb\x1b[?1049h\x1b]8;id=1;http://x\x1b\\c\x1b]8;;\x07\x1b(0q\x1b(B"
      "\x1b[38:2::10:20:30m\x1b[5;H\x1b#3\x1b\x84\xc3\xa9\x1bP1$r\x1b\\\x1b[?9999h\xe2\x82\xac";
  // The reference run: the entire input in one feed.
  const Result whole = run(input);
  // The same bytes, each in its own feed.
  const Result split = run(input, true);
  // Handler calls must match in content and order. The next line also requires identical
  // diagnostics.
  EXPECT_EQ(split.events, whole.events);
  EXPECT_EQ(split.log, whole.log);
  // Guards against both runs producing nothing, which would make the equality checks pass
  // vacuously.
  EXPECT_GT(whole.events.size(), 10u);
}

// A handler whose hyperlink_start fails, as an allocation would.
struct FailingRecorder : test::Recorder {
  // Returns the derived object. Any call to hyperlink_start made through this reference resolves
  // to the throwing member below, which hides the base recorder's.
  FailingRecorder& actions() { return *this; }
  // Throws before anything is recorded, so a failed action leaves no line in the events vector.
  void hyperlink_start(HyperlinkStart) { throw std::bad_alloc(); }
};

// An exception from a handler propagates out of feed. The remaining bytes of that feed are not
// processed, and the parser keeps the state that the failing byte had led to.
TEST(ParserTest, FailedActionEndsItsByteAndTheParserGoesOn) {
  Events events;
  Log log;
  // Aggregate initialisation of the base Recorder with the events and log pointers.
  // FailingRecorder adds no fields of its own.
  Stream<FailingRecorder> stream{FailingRecorder{{&events, &log}}};
  const auto feed = [&](std::string_view s) {
    stream.feed({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  // The ESC after "u" ends the OSC and dispatches hyperlink_start, which throws. "[2AB" in this
  // call is never consumed, so 'B' is never printed.
  EXPECT_THROW(feed("\x1b]8;;u\x1b[2AB"), std::bad_alloc);
  // The ESC that ended the OSC failed: the parser is in the escape state, and
  // the OSC is not dispatched again.
  EXPECT_EQ(stream.parser().state(), ParseState::Escape);
  // Resumes from the escape state: '[' enters CSI, '2' is collected and 'A' dispatches.
  feed("[2A");
  // The list holds only this line: the throwing hyperlink_start recorded nothing, and neither the
  // OSC nor the unconsumed "[2AB" left any trace.
  EXPECT_EQ(events, (Events{"cursor_up 2"}));
}

// Feed boundaries can split a sequence anywhere. Collected parameters persist in the parser
// between calls.
TEST(ParserTest, SequenceContinuesInTheNextFeed) {
  Events events;
  Log log;
  Stream<test::Recorder> stream{test::Recorder{&events, &log}};
  const auto feed = [&](std::string_view s) {
    stream.feed({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  feed("\x1b[3");
  // "3" is held as a pending parameter, so nothing is dispatched yet.
  EXPECT_EQ(stream.parser().state(), ParseState::CsiParam);
  feed("J");
  // The final byte from the second feed completes the sequence using the digit from the first.
  EXPECT_EQ(events, (Events{"erase_display 3 0"}));
  // After dispatch the parser is back in ground, ready for printable text.
  EXPECT_TRUE(stream.parser().in_ground());
}

// ---- ESC table ----------------------------------------------------------------------

TEST(ParserTest, EscTable) {
  // SCS rows map '(' ')' '*' '+' to the first field 0-3 and finals '0', 'A', 'B' to 3, 2, 1. Any
  // other SCS intermediate, or more than one, logs the collected bytes in decimal, e.g. "{ 40, 33
  // }". Most single-letter commands reject any intermediate with their own warning. In the log,
  // the intermediates print between "ESC " and the final, which is why an empty list shows as two
  // spaces and a space intermediate as three. "ESC \" with or without '#' produces nothing.
  check({
      {"SCS G0 DEC special", "\x1b(0", {"configure_charset 0 3"}},
      {"SCS G1 British", "\x1b)A", {"configure_charset 1 2"}},
      {"SCS G2 ASCII", "\x1b*B", {"configure_charset 2 1"}},
      {"SCS G3", "\x1b+0", {"configure_charset 3 3"}},
      {"SCS without intermediate", "\x1b" "0", {}, "warning(stream): invalid charset intermediate: {  }\n"},
      {"SCS 96-set intermediate", "\x1b-A", {}, "warning(stream): invalid charset intermediate: { 45 }\n"},
      {"SCS two intermediates", "\x1b(!B", {}, "warning(stream): invalid charset intermediate: { 40, 33 }\n"},
      {"DECSC", "\x1b" "7", {"save_cursor"}},
      {"DECSC with intermediate", "\x1b#7", {}, "warning(stream): invalid command: ESC # 7\n"},
      {"DECRC", "\x1b" "8", {"restore_cursor"}},
      {"DECALN", "\x1b#8", {"decaln"}},
      {"ESC ( 8", "\x1b(8", {}, "warning(stream): unimplemented ESC action: ESC ( 8\n"},
      {"DECKPAM", "\x1b=", {"set_mode 66 1"}},
      {"DECKPNM", "\x1b>", {"set_mode 66 0"}},
      {"DECKPAM with intermediate", "\x1b =", {}, "warning(stream): unimplemented setMode: ESC   =\n"},
      {"IND", "\x1b" "D", {"index"}},
      {"IND with intermediate", "\x1b D", {}, "warning(stream): invalid index command: ESC   D\n"},
      {"NEL", "\x1b" "E", {"next_line"}},
      {"NEL with intermediate", "\x1b#E", {}, "warning(stream): invalid next line command: ESC # E\n"},
      {"HTS", "\x1bH", {"tab_set"}},
      {"HTS with intermediate", "\x1b#H", {}, "warning(stream): invalid tab set command: ESC # H\n"},
      {"RI", "\x1bM", {"reverse_index"}},
      {"RI with intermediate", "\x1b#M", {}, "warning(stream): invalid reverse index command: ESC # M\n"},
      {"SS2", "\x1bN", {"invoke_charset 0 2 0"}},
      {"SS2 with intermediate", "\x1b#N", {}, "warning(stream): invalid single shift 2 command: ESC # N\n"},
      {"SS3", "\x1bO", {"invoke_charset 0 3 0"}},
      {"SS3 with intermediate", "\x1b#O", {}, "warning(stream): invalid single shift 3 command: ESC # O\n"},
      {"SPA", "\x1bV", {"set_protected_mode 1"}},
      {"EPA", "\x1bW", {"set_protected_mode 0"}},
      {"DECID", "\x1bZ", {"device_attributes 0"}},
      {"DECID with intermediate", "\x1b#Z", {}, "warning(stream): unimplemented ESC callback: ESC # Z\n"},
      {"ST alone", "\x1b\\", {}},
      {"ST with intermediate", "\x1b#\\", {}},
      {"RIS", "\x1b" "c", {"full_reset"}},
      {"RIS with intermediate", "\x1b#c", {}, "warning(stream): invalid full reset command: ESC # c\n"},
      {"LS2", "\x1bn", {"invoke_charset 0 2 1"}},
      {"LS3", "\x1bo", {"invoke_charset 0 3 1"}},
      {"LS1R", "\x1b~", {"invoke_charset 1 1 1"}},
      {"LS2R", "\x1b}", {"invoke_charset 1 2 1"}},
      {"LS3R", "\x1b|", {"invoke_charset 1 3 1"}},
      {"LS1R with intermediate", "\x1b#~", {}, "warning(stream): invalid locking shift 1 right command: ESC # ~\n"},
      {"double height", "\x1b#3", {}, "warning(stream): unimplemented ESC action: ESC # 3\n"},
      {"DECBI", "\x1b" "6", {}, "warning(stream): unimplemented ESC action: ESC  6\n"},
      {"ESC % G", "\x1b%G", {}, "warning(stream): unimplemented ESC action: ESC % G\n"},
      {"S7C1T", "\x1b F", {}, "warning(stream): unimplemented ESC action: ESC   F\n"},
      {"ESC l", "\x1bl", {}, "warning(stream): unimplemented ESC action: ESC  l\n"},
  });
}

// ---- CSI table ----------------------------------------------------------------------

TEST(ParserTest, CsiCountForms) {
  // One CSI final whose action takes a single count. Several finals are aliases of another.
  struct Form {
    // The byte that ends the sequence.
    char final;
    // Name of the recorded handler call, followed by the count.
    const char* action;
    // Warning prefix used when more than one parameter is given. That line ends with the actual
    // final byte.
    const char* invalid;
    const char* shown;  // the final byte named in the with-intermediates line
  };
  // 'k', 'j' and '`' alias 'A', 'D' and 'G'. They dispatch the same action and share the
  // invalid-parameters text, but their marker warning names the primary letter.
  const std::vector<Form> forms = {
      {'A', "cursor_up", "invalid cursor up command: ", "A"},
      {'k', "cursor_up", "invalid cursor up command: ", "A"},
      {'B', "cursor_down", "invalid cursor down command: ", "B"},
      {'C', "cursor_right", "invalid cursor right command: ", "C"},
      {'D', "cursor_left", "invalid cursor left command: ", "D"},
      {'j', "cursor_left", "invalid cursor left command: ", "D"},
      {'G', "cursor_column", "invalid HPA command: ", "G"},
      {'`', "cursor_column", "invalid HPA command: ", "G"},
      {'I', "horizontal_tab", "invalid horizontal tab command: ", "I"},
      {'L', "insert_lines", "invalid IL command: ", "L"},
      {'M', "delete_lines", "invalid DL command: ", "M"},
      {'P', "delete_chars", "invalid delete characters command: ", "P"},
      {'S', "scroll_up", "invalid scroll up command: ", "S"},
      {'T', "scroll_down", "invalid scroll down command: ", "T"},
      {'X', "erase_chars", "invalid erase characters command: ", "X"},
      {'Z', "horizontal_tab_back", "invalid horizontal tab back command: ", "Z"},
      {'a', "cursor_column_relative", "invalid HPR command: ", "a"},
      {'b', "print_repeat", "invalid print repeat command: ", "b"},
      {'d', "cursor_row", "invalid VPA command: ", "d"},
      {'e', "cursor_row_relative", "invalid VPR command: ", "e"},
  };
  // Five checks per final: no parameter gives the default 1, an explicit 0 passes through as 0, a
  // value passes unchanged, two parameters are rejected, and a '?' marker is rejected.
  for (const Form& f : forms) {
    SCOPED_TRACE(f.final);
    const std::string fin(1, f.final);
    const std::string action(f.action);
    // Bare final: the default count is 1.
    EXPECT_EQ(run("\x1b[" + fin).events, (Events{action + " 1"}));
    // Unlike ICH in CsiTable, these actions receive 0 itself rather than 1.
    EXPECT_EQ(run("\x1b[0" + fin).events, (Events{action + " 0"}));
    EXPECT_EQ(run("\x1b[7" + fin).events, (Events{action + " 7"}));
    // Two counts are one too many. No action runs.
    const Result two = run("\x1b[1;2" + fin);
    EXPECT_TRUE(two.events.empty());
    // The empty intermediate list prints as two spaces between "[" and "{", and the parameters
    // print comma-separated.
    EXPECT_EQ(two.log, "warning(stream): " + std::string(f.invalid) + "ESC [  { 1, 2 } " + fin + "\n");
    // A private marker counts as an intermediate, so it falls through to the generic
    // with-intermediates message.
    const Result marked = run("\x1b[?3" + fin);
    EXPECT_TRUE(marked.events.empty());
    // Uses f.shown, so an alias is reported under its primary letter, while the trailing byte is
    // the one actually sent.
    EXPECT_EQ(marked.log, "warning(stream): ignoring unimplemented CSI " + std::string(f.shown) +
                              " with intermediates: ESC [ ? { 3 } " + fin + "\n");
  }
}

// Rows follow the dispatch rules for each final. ICH turns 0 into 1 while CUU passes 0. ED maps 22
// to mode 4, and a '?' sets the second field to 1 for every mode except 3. TBC accepts 0 and 3,
// rejects values above 255 with a different message from unknown ones, and needs exactly one
// parameter. DECSET walks its list, skipping unknown numbers with a warning and applying the rest.
// Several rows show that one sequence can dispatch several calls, such as SGR lists and CNL's
// cursor_down followed by carriage_return.
TEST(ParserTest, CsiTable) {
  check({
      // Cursor and lines.
      {"CNL", "\x1b[2E", {"cursor_down 2", "carriage_return"}},
      {"CPL", "\x1b[F", {"cursor_up 1", "carriage_return"}},
      {"CNL with two parameters", "\x1b[1;2E", {}, "warning(stream): invalid cursor next line command: ESC [  { 1, 2 } E\n"},
      {"CUP", "\x1b[3;4H", {"cursor_position 3 4"}},
      {"HVP", "\x1b[3;4f", {"cursor_position 3 4"}},
      {"CUP with three parameters", "\x1b[1;2;3H", {}, "warning(stream): invalid CUP command: ESC [  { 1, 2, 3 } H\n"},
      {"CUP with a marker", "\x1b[>H", {}, "warning(stream): ignoring unimplemented CSI H with intermediates: ESC [ > {  } H\n"},
      {"ICH default", "\x1b[@", {"insert_blanks 1"}},
      {"ICH 0 becomes 1", "\x1b[0@", {"insert_blanks 1"}},
      {"ICH with intermediates", "\x1b[1 @", {}, "warning(stream): ignoring unimplemented CSI @: ESC [   { 1 } @\n"},
      // Erasing.
      {"ED default", "\x1b[J", {"erase_display 0 0"}},
      {"ED modes", "\x1b[1J\x1b[2J\x1b[3J\x1b[22J",
       {"erase_display 1 0", "erase_display 2 0", "erase_display 3 0", "erase_display 4 0"}},
      {"DECSED protects all but the scrollback erase", "\x1b[?J\x1b[?3J\x1b[?22J",
       {"erase_display 0 1", "erase_display 3 0", "erase_display 4 1"}},
      {"ED unknown mode", "\x1b[4J", {}, "warning(stream): invalid erase display command: ESC [  { 4 } J\n"},
      {"ED other marker", "\x1b[>J", {}, "warning(stream): invalid erase display command: ESC [ > {  } J\n"},
      {"ED two parameters", "\x1b[1;2J", {}, "warning(stream): invalid erase display command: ESC [  { 1, 2 } J\n"},
      {"EL", "\x1b[K\x1b[1K\x1b[2K\x1b[?1K", {"erase_line 0 0", "erase_line 1 0", "erase_line 2 0", "erase_line 1 1"}},
      {"EL unknown", "\x1b[3K", {}, "warning(stream): invalid erase line command: ESC [  { 3 } K\n"},
      // Tabs.
      {"CTC", "\x1b[W\x1b[0W\x1b[2W\x1b[5W\x1b[?5W",
       {"tab_set", "tab_set", "tab_clear 0", "tab_clear 1", "tab_reset"}},
      {"CTC other value", "\x1b[3W", {}, "warning(stream): invalid cursor tabulation control: ESC [  { 3 } W\n"},
      {"DECST8C other value", "\x1b[?2W", {}, "warning(stream): invalid cursor tabulation control: ESC [ ? { 2 } W\n"},
      {"CTC two intermediates", "\x1b[$#W", {},
       "warning(stream): ignoring unimplemented CSI W with intermediates: ESC [ $# {  } W\n"},
      {"TBC", "\x1b[0g\x1b[3g", {"tab_clear 0", "tab_clear 1"}},
      {"TBC without parameter", "\x1b[g", {}, "warning(stream): invalid tab clear command: ESC [  {  } g\n"},
      {"TBC two parameters", "\x1b[0;3g", {}, "warning(stream): invalid tab clear command: ESC [  { 0, 3 } g\n"},
      {"TBC unknown mode", "\x1b[5g", {}, "warning(stream): unknown tab clear mode: 5\n"},
      {"TBC mode above 255", "\x1b[256g", {}, "warning(stream): invalid tab clear mode: ESC [  { 256 } g\n"},
      {"TBC with intermediates", "\x1b[?3g", {}, "warning(stream): ignoring unimplemented CSI g with intermediates: ESC [ ? { 3 } g\n"},
      // Queries.
      {"DA", "\x1b[c\x1b[0c\x1b[>c\x1b[>0c\x1b[=c",
       {"device_attributes 0", "device_attributes 0", "device_attributes 1", "device_attributes 1", "device_attributes 2"}},
      {"DA other marker", "\x1b[?c", {}, "warning(stream): invalid device attributes command: ESC [ ? {  } c\n"},
      {"DSR", "\x1b[5n\x1b[6n\x1b[?996n", {"device_status 0", "device_status 1", "device_status 2"}},
      {"DSR without parameter", "\x1b[n", {}, "warning(stream): invalid device status report command: ESC [  {  } n\n"},
      {"DSR two parameters", "\x1b[5;6n", {}, "warning(stream): invalid device status report command: ESC [  { 5, 6 } n\n"},
      {"DECXCPR is not answered", "\x1b[?6n", {}, "warning(stream): invalid device status report command: ESC [ ? { 6 } n\n"},
      {"CSI > n resets the key format", "\x1b[>1;2n", {"set_modify_key_format 0"}},
      {"CSI n other intermediate", "\x1b[=5n", {}, "warning(stream): unknown CSI n with intermediate: 61\n"},
      {"CSI n several intermediates", "\x1b[?5$n", {},
       "warning(stream): ignoring unimplemented CSI n with intermediates: ESC [ ?$ { 5 } n\n"},
      {"DECRQM", "\x1b[?1049$p\x1b[?9999$p", {"request_mode 1049", "request_mode 9999"}},
      {"DECRQM two parameters", "\x1b[?1;2$p", {}, "warning(stream): invalid DECRQM command: ESC [ ?$ { 1, 2 } p\n"},
      {"DECRQM for an ANSI mode", "\x1b[4$p", {},
       "warning(stream): ignoring unimplemented CSI p with intermediates: ESC [ $ { 4 } p\n"},
      {"CSI p without intermediates", "\x1b[p", {},
       "warning(stream): ignoring unimplemented CSI p with intermediates: ESC [  {  } p\n"},
      {"XTVERSION", "\x1b[>q\x1b[>0q", {"xtversion", "xtversion"}},
      {"XTWINOPS 18", "\x1b[18t", {"size_report"}},
      {"XTWINOPS 14, 16, 21, 22, 23", "\x1b[14t\x1b[16t\x1b[21t\x1b[22;0t\x1b[23;2t\x1b[22t", {}},
      {"XTWINOPS without parameters", "\x1b[t", {}, "error(stream): ignoring CSI t with no parameters: ESC [  {  } t\n"},
      {"XTWINOPS 18 with more", "\x1b[18;1t", {}, "warning(stream): ignoring CSI 18 t with extra parameters: ESC [  { 18, 1 } t\n"},
      {"XTWINOPS title stack bad", "\x1b[22;5t", {}, "warning(stream): ignoring CSI 22 t with invalid parameters: ESC [  { 22, 5 } t\n"},
      {"XTWINOPS unknown", "\x1b[8;24;80t", {}, "warning(stream): ignoring CSI t with unimplemented parameter: ESC [  { 8, 24, 80 } t\n"},
      {"XTWINOPS with intermediates", "\x1b[>18t", {}, "warning(stream): ignoring unimplemented CSI t with intermediates: ESC [ > { 18 } t\n"},
      {"kitty query", "\x1b[?u", {"kitty_keyboard_query"}},
      // Replies read back by a terminal that echoes them would ask again without end.
      {"kitty flags reply", "\x1b[?1u", {},
       "warning(stream): ignoring a kitty keyboard flags reply: ESC [ ? { 1 } u\n"},
      {"secondary device attributes reply", "\x1b[>1;10;0c", {},
       "warning(stream): ignoring a secondary device attributes reply: ESC [ > { 1, 10, 0 } c\n"},
      // Modes.
      {"SM/RM each parameter", "\x1b[4;20h\x1b[20l", {"set_mode 4 1", "set_mode 20 1", "set_mode 20 0"}},
      {"DECSET unknown number, then the next", "\x1b[?9999;25h", {"set_mode 25 1"},
       "warning(stream): unimplemented mode: 9999\n"},
      {"ANSI list has no 25", "\x1b[25h", {}, "warning(stream): unimplemented mode: 25\n"},
      {"DEC list has no 20", "\x1b[?20l", {}, "warning(stream): unimplemented mode: 20\n"},
      {"SM with no parameters", "\x1b[h", {}},
      {"SM other marker", "\x1b[>1h", {}, "warning(stream): invalid set mode command: ESC [ > { 1 } h\n"},
      {"XTSAVE, XTRESTORE", "\x1b[?1049;7s\x1b[?7r", {"save_mode 1049", "save_mode 7", "restore_mode 7"}},
      {"XTSAVE a mouse mode", "\x1b[?9s", {"save_mode 9"}},
      {"XTSAVE unknown number", "\x1b[?77s", {}, "warning(stream): unimplemented save mode: 77\n"},
      {"XTRESTORE unknown number", "\x1b[?77r", {}, "warning(stream): unimplemented restore mode: 77\n"},
      // Margins and SCO forms.
      {"DECSTBM", "\x1b[r\x1b[5r\x1b[2;9r", {"set_top_bottom_margin 0 0", "set_top_bottom_margin 5 0", "set_top_bottom_margin 2 9"}},
      {"DECSTBM three parameters", "\x1b[1;2;3r", {}, "warning(stream): invalid DECSTBM command: ESC [  { 1, 2, 3 } r\n"},
      {"DECSTBM with intermediates", "\x1b[>1r", {}, "warning(stream): ignoring unimplemented CSI r with intermediates: ESC [ > { 1 } r\n"},
      {"CSI s ambiguous", "\x1b[s", {"set_left_right_margin_ambiguous"}},
      {"DECSLRM", "\x1b[5s\x1b[2;9s", {"set_left_right_margin 5 0", "set_left_right_margin 2 9"}},
      {"DECSLRM three parameters", "\x1b[1;2;3s", {}, "warning(stream): invalid DECSLRM command: ESC [  { 1, 2, 3 } s\n"},
      {"SCORC", "\x1b[u\x1b[1;2u", {"restore_cursor", "restore_cursor"}},
      // Rendition, keyboard, pointer, cursor.
      {"SGR reset", "\x1b[m", {"set_attribute 0"}},
      {"SGR list", "\x1b[1;4;38;5;200;7m", {"set_attribute 1", "set_attribute 16", "set_attribute 17", "set_attribute 5"}},
      {"SGR unknown attributes dropped", "\x1b[10;1;26m", {"set_attribute 1"}},
      {"XTMODKEYS", "\x1b[>m\x1b[>0m\x1b[>1m\x1b[>2m\x1b[>4m\x1b[>4;2m\x1b[>4;1m",
       {"set_modify_key_format 0", "set_modify_key_format 0", "set_modify_key_format 1", "set_modify_key_format 2",
        "set_modify_key_format 3", "set_modify_key_format 4", "set_modify_key_format 3"}},
      {"XTMODKEYS unknown resource", "\x1b[>3m", {}, "warning(stream): invalid setModifyKeyFormat: ESC [ > { 3 } m\n"},
      {"XTMODKEYS three parameters", "\x1b[>4;2;1m", {}, "warning(stream): invalid setModifyKeyFormat: ESC [ > { 4, 2, 1 } m\n"},
      {"CSI m other intermediate", "\x1b[?1m", {}, "warning(stream): unknown CSI m with intermediate: 63\n"},
      {"CSI m several intermediates", "\x1b[?1$m", {}, "warning(stream): ignoring unimplemented CSI m with intermediates: ESC [ ?$ { 1 } m\n"},
      {"DECSCUSR", "\x1b[ q\x1b[6 q", {"set_cursor_style 0", "set_cursor_style 6"}},
      {"DECSCUSR 7", "\x1b[7 q", {}, "warning(stream): invalid cursor style value: 7\n"},
      {"DECSCUSR two parameters", "\x1b[1;2 q", {}, "warning(stream): invalid set cursor style command: ESC [   { 1, 2 } q\n"},
      {"DECSCA", "\x1b[\"q\x1b[1\"q\x1b[2\"q", {"set_protected_mode 0", "set_protected_mode 2", "set_protected_mode 0"}},
      {"DECSCA 3", "\x1b[3\"q", {}, "warning(stream): invalid set protected mode command: ESC [ \" { 3 } q\n"},
      {"CSI q other", "\x1b[q", {}, "warning(stream): ignoring unimplemented CSI q with intermediates: ESC [  {  } q\n"},
      {"XTSHIFTESCAPE", "\x1b[>s\x1b[>0s\x1b[>1s",
       {"set_mouse_shift_capture 0", "set_mouse_shift_capture 0", "set_mouse_shift_capture 1"}},
      {"XTSHIFTESCAPE 2", "\x1b[>2s", {}, "warning(stream): invalid XTSHIFTESCAPE command: ESC [ > { 2 } s\n"},
      {"CSI s other intermediate", "\x1b[=1s", {}, "warning(stream): unknown CSI s with intermediate: 61\n"},
      {"CSI s several intermediates", "\x1b[?1$s", {}, "warning(stream): ignoring unimplemented CSI s with intermediates: ESC [ ?$ { 1 } s\n"},
      {"kitty push", "\x1b[>5u\x1b[>u\x1b[>1;2u", {"kitty_keyboard_push 5", "kitty_keyboard_push 0", "kitty_keyboard_push 0"}},
      {"kitty push too big", "\x1b[>32u", {}, "warning(stream): invalid pushKittyKeyboard command: ESC [ > { 32 } u\n"},
      {"kitty pop", "\x1b[<3u\x1b[<u\x1b[<0u\x1b[<1;2u", {"kitty_keyboard_pop 3", "kitty_keyboard_pop 1", "kitty_keyboard_pop 0", "kitty_keyboard_pop 1"}},
      {"kitty set", "\x1b[=5u\x1b[=5;1u\x1b[=5;2u\x1b[=5;3u",
       {"kitty_keyboard_set 0 5", "kitty_keyboard_set 0 5", "kitty_keyboard_set 1 5", "kitty_keyboard_set 2 5"}},
      {"kitty set bad mode", "\x1b[=5;4u", {}, "warning(stream): invalid setKittyKeyboard command: ESC [ = { 5, 4 } u\n"},
      {"kitty set big flags", "\x1b[=32u", {}, "warning(stream): invalid setKittyKeyboard command: ESC [ = { 32 } u\n"},
      {"CSI u other intermediate", "\x1b[$u", {}, "warning(stream): unknown CSI u with intermediate: 36\n"},
      {"CSI u several", "\x1b[?$u", {}, "warning(stream): ignoring unimplemented CSI u: ESC [ ?$ {  } u\n"},
      {"DECSASD", "\x1b[0$}\x1b[1$}", {"set_status_display 0", "set_status_display 1"}},
      {"DECSASD 2", "\x1b[2$}", {}, "warning(stream): unimplemented CSI callback: ESC [ $ { 2 } }\n"},
      {"DECSASD without intermediate", "\x1b[1}", {}, "warning(stream): unimplemented CSI callback: ESC [  { 1 } }\n"},
      // Finals with no rule.
      {"unimplemented finals", "\x1b[5x\x1b[i\x1b[?1~", {},
       "warning(stream): unimplemented CSI action: ESC [  { 5 } x\n"
       "warning(stream): unimplemented CSI action: ESC [  {  } i\n"
       "warning(stream): unimplemented CSI action: ESC [ ? { 1 } ~\n"},
  });
}

// Each listed final has no dispatch rule, so with parameter 1 it produces no event and one fixed
// warning line. The string_view over the literal excludes the terminating NUL, so only these 22
// bytes are tried.
TEST(ParserTest, EveryFinalWithoutARuleGetsTheUnimplementedLine) {
  // "\\" in the literal is one backslash byte, the same final that ST uses after ESC, here reached
  // only after "[1".
  for (char f : std::string_view("NOQRUVY[\\]^_iovwxyz{|~")) {
    SCOPED_TRACE(f);
    // Wrapping the prefix in std::string makes + append the char; adding a char to the bare
    // literal would offset the pointer instead.
    const Result r = run(std::string("\x1b[1") + f);
    EXPECT_TRUE(r.events.empty());
    // The parameter list prints as "{ 1 }" after the two spaces that mark an empty intermediate
    // list.
    EXPECT_EQ(r.log, std::string("warning(stream): unimplemented CSI action: ESC [  { 1 } ") + f + "\n");
  }
}

}  // namespace
}  // namespace quorl::vtcore
