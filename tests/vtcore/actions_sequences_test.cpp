// The terminal actions reached through the parser from whole byte sequences, and random
// runs: every action with random arguments, and random escape sequences, must keep the
// cursor and the margins inside the screen, and the replay of what they leave must
// rebuild the same state.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/stderr_capture.hpp"
#include "vtcore/formatter.hpp"
#include "actions_fixture.hpp"

namespace quorl::vtcore {
namespace {

using namespace test_support;

// The same actions reached through the parser from real byte sequences.
TEST(ActionsTest, SequencesInTheByteStream) {
  using Check = std::function<void(const Terminal&)>;
  // One parser scenario. A fresh terminal of cols by rows is fed input. Its row text must then
  // equal want, and the cursor must sit at cursor, given as {row, col} counted from 0. check holds
  // any further assertions and stays nullptr when the text and the cursor say enough.
  struct Case {
    const char* name;
    std::uint16_t cols, rows;
    std::string input;
    Rows want;
    Pos cursor;
    Check check = nullptr;
  };
  // UTF-8 bytes of one character that takes two columns. On a five-column row after "abcd" only
  // one column is free, so it has to move to the next row.
  const std::string wide = "\xe7\x95\x8c";
  // Printing "5" leaves the cursor at {4, 1}. Two "CSI A" moves from there give the {2, 1} the
  // first case expects.
  const std::string five = "1\r\n2\r\n3\r\n4\r\n5";  // five rows, cursor on the last
  // Builds a check on the margins. A Region is written {top, bottom, left, right}, so the full
  // 10x6 screen is {0, 5, 0, 9}.
  const auto region = [](Region r) { return [r](const Terminal& t) { EXPECT_EQ(t.region(), r); }; };
  // Builds a check on the pen. The mutator is applied to a default Style, so every field it leaves
  // alone must still be at its default on the cursor's pen.
  const auto pen = [](std::function<void(Style&)> f) {
    return [f](const Terminal& t) {
      Style want{};
      f(want);
      EXPECT_EQ(t.screen().cursor().pen, want);
    };
  };
  // A traced case, the DECRC one. "CSI ? 6 h" homes to {0, 0}, and ESC 7 saves that position with
  // origin mode on. "CSI 3;5 r" then sets rows 2-4 and "CSI 4;8 s" sets columns 3-7, each homing
  // again. ESC 8 brings back the saved home, which must lie inside the current margins, so it
  // lands at screen {2, 3}. The X is printed there and the cursor ends at {2, 4}.
  const std::vector<Case> cases = {
      {"CSI A and CSI 0 A move up one", 4, 5, five + "\033[A\033[0A", {"1", "2", "3", "4", "5"}, {2, 1}},
      {"CSI 0 L, M, S, T, P, I do nothing", 4, 5, five + "\033[2;1H\033[0L\033[0M\033[0S\033[0T\033[0P\033[0I",
       {"1", "2", "3", "4", "5"}, {1, 0}},
      {"CSI L inserts one line", 4, 5, five + "\033[2;1H\033[L", {"1", "", "2", "3", "4"}, {1, 0}},
      {"CSI 2 M deletes two", 4, 5, five + "\033[2;1H\033[2M", {"1", "4", "5", "", ""}, {1, 0}},
      {"CSI 2 S and CSI T", 4, 5, five + "\033[2S\033[T", {"", "3", "4", "5", ""}, {4, 1}},
      {"CSI 5;H is row 5, CSI ;5H column 5", 10, 6, "\033[5;H\033[;5H", {"", "", "", "", "", ""}, {0, 4}},
      {"CNL and CPL", 10, 6, "\033[3;5H\033[2E\033[F", {"", "", "", "", "", ""}, {3, 0}},
      {"CHA, HPA, VPA, HPR, VPR", 10, 6, "\033[3G\033[2`\033[4d\033[3a\033[e", {"", "", "", "", "", ""}, {4, 4}},
      {"HT with no stop moves to the right margin", 12, 1, "\033[?69h\033[2;6s\t\tx", {"     x"}, {0, 5}},
      {"CSI 0 g on a column without a stop", 20, 1, "\033[3G\033[0g\r\tx", {"        x"}, {0, 9}},
      {"CSI 2 W clears the stop at the cursor", 20, 1, "\033[9G\033[2W\r\tx", {"                x"}, {0, 17},
       [](const Terminal& t) { EXPECT_FALSE(t.tabs().is_set(8)); }},
      {"HTS, CSI W, CBT, CSI 3 g, CSI ? 5 W", 20, 1, "\033[4G\033H\033[6G\033[W\033[Z\033[3g\033[?5W",
       {""}, {0, 3}, [](const Terminal& t) { EXPECT_TRUE(t.tabs().is_set(8) && !t.tabs().is_set(3)); }},
      {"CSI 10;5 r changes nothing", 10, 6, "\033[3;4H\033[10;5r", {"", "", "", "", "", ""}, {2, 3},
       region({0, 5, 0, 9})},
      {"CSI 2;5 r sets rows 2 to 5 and homes", 10, 6, "\033[3;4H\033[2;5r", {"", "", "", "", "", ""}, {0, 0},
       region({1, 4, 0, 9})},
      {"CSI 5;10 s needs mode 69; CSI s saves the cursor", 10, 2, "\033[2;3H\033[5;10s\033[s\033[H\033[u", {"", ""},
       {1, 2}, region({0, 1, 0, 9})},
      {"CSI s under mode 69 resets the margins", 10, 2, "\033[?69h\033[3;6s\033[2;3H\033[s", {"", ""}, {0, 0},
       region({0, 1, 0, 9})},
      {"CSI 0 SP q is a steady block", 4, 1, "\033[5 q\033[0 q", {""}, {0, 0},
       [](const Terminal& t) {
         // "CSI 5 SP q" gives a blinking bar. The 0 that follows must reset both the shape and the
         // blinking flag, not the shape alone.
         EXPECT_EQ(t.screen().cursor().shape, CursorShape::Block);
         EXPECT_FALSE(t.modes().get(Mode::CursorBlinking));
       }},
      {"CSI 6 SP q is a steady bar", 4, 1, "\033[1 q\033[6 q", {""}, {0, 0},
       [](const Terminal& t) {
         // The blinking block from 1 is replaced by 6, a steady bar, so blinking must be cleared
         // as well.
         EXPECT_EQ(t.screen().cursor().shape, CursorShape::Bar);
         EXPECT_FALSE(t.modes().get(Mode::CursorBlinking));
       }},
      {"CSI b before any print", 10, 1, "\033[b", {""}, {0, 0}},
      {"x then CSI 3 b", 10, 1, "x\033[3b", {"xxxx"}, {0, 4}},
      {"ESC # 8", 4, 3, "\033[2;3r\033[?6h\033#8", {"EEEE", "EEEE", "EEEE"}, {0, 0},
       [](const Terminal& t) {
         // DECALN puts the margins that "CSI 2;3 r" set back to the full 4x3 screen, and it turns
         // off the origin mode that "CSI ? 6 h" turned on.
         EXPECT_EQ(t.region(), (Region{0, 2, 0, 3}));
         EXPECT_FALSE(t.modes().get(Mode::Origin));
       }},
      {"CSI ? 3 h needs mode 40", 80, 2, "ab\033[?3h", {"ab", ""}, {0, 2},
       [](const Terminal& t) { EXPECT_EQ(t.cols(), 80); }},
      {"CSI ? 40 h then CSI ? 3 h", 80, 2, "ab\033[?40h\033[?3h", {"", ""}, {0, 0},
       [](const Terminal& t) { EXPECT_EQ(t.cols(), 132); }},
      {"LNM: LF also returns", 10, 3, "\033[20hab\ncd", {"ab", "cd", ""}, {1, 2}},
      {"SGR 21 is double underline", 4, 1, "\033[21m", {""}, {0, 0},
       pen([](Style& s) { s.underline = Underline::Double; })},
      {"SGR 4:3 curly, 4:7 single", 4, 1, "\033[4:3m\033[4:7m", {""}, {0, 0},
       pen([](Style& s) { s.underline = Underline::Single; })},
      {"SGR 38;5 without an index leaves the pen", 4, 1, "\033[1m\033[38;5m", {""}, {0, 0},
       pen([](Style& s) { s.set(Bold, true); })},
      {"SGR colon colours", 4, 1, "\033[38:2::10:20:30;48:5:100;58:2::1:2:3m", {""}, {0, 0},
       pen([](Style& s) {
         // In the colon form the empty sub-parameter after 2 is skipped, and the next three give
         // red, green and blue. "48:5:100" is a palette index, and 58 targets the underline
         // colour.
         s.fg = Color::rgb({10, 20, 30});
         s.bg = Color::palette(100);
         s.underline_color = Color::rgb({1, 2, 3});
       })},
      {"nine kitty pushes keep eight", 4, 1, "\033[>1u\033[>2u\033[>3u\033[>4u\033[>5u\033[>6u\033[>7u\033[>8u\033[>9u\033[<8u",
       {""}, {0, 0}, [](const Terminal& t) { EXPECT_EQ(t.screen().kitty.current(), 0); }},
      {"kitty pop 0 does nothing", 4, 1, "\033[>5u\033[<0u", {""}, {0, 0},
       [](const Terminal& t) { EXPECT_EQ(t.screen().kitty.current(), 5); }},
      {"ECH 5 at the last column", 5, 1, "abcde\033[5X", {"abcd"}, {0, 4}},
      {"ESC V ... ESC W then ED 2 keeps the cells between", 8, 1, "ab\033Vpp\033Wcd\033[2J", {"  pp"}, {0, 6},
       [](const Terminal& t) { EXPECT_EQ(t.screen().protected_mode, ProtectedMode::Iso); }},
      {"DECSCA then DECSED", 8, 1, "ab\033[1\"qpp\033[0\"qcd\033[?2J", {"  pp"}, {0, 6}},
      {"charsets: ESC ( 0, ESC ) A with SO/SI, ESC * 0 with SS2", 12, 1, "q\033(0q\033)A\016#\017q\033(B\033*0\033Nqq",
       {"q\u2500\u00a3\u2500\u2500q"}, {0, 6}},
      {"charsets: LS2 and LS3", 12, 1, "\033*0\033+A\033nq\033o#\017q", {"\u2500\u00a3q"}, {0, 3}},
      {"1049 keeps the primary beneath", 6, 2, "main\033[?1049h\033[Halt", {"alt", ""}, {0, 3},
       [](const Terminal& t) { EXPECT_EQ(test::active_text(t.primary()), (Rows{"main", ""})); }},
      {"1049 back restores the cursor", 6, 2, "main\033[?1049h\033[2;2Halt\033[?1049l", {"main", ""}, {0, 4}},
      {"IL inside a region", 4, 5, five + "\033[2;4r\033[3;1H\033[L", {"1", "2", "", "3", "5"}, {2, 0}},
      {"wide character at the right edge", 5, 2, "abcd" + wide, {"abcd", wide}, {1, 2}},
      {"RIS", 10, 2, "\033[1m\033[2;2r\033[?7lab\033c", {"", ""}, {0, 0},
       [](const Terminal& t) {
         // Before RIS the bytes turned on bold, sent "CSI 2;2 r" and turned autowrap off.
         // Afterwards autowrap is on again, the pen is default and the margins cover the whole
         // 10x2 screen.
         EXPECT_TRUE(t.modes().get(Mode::Wraparound));
         EXPECT_TRUE(t.screen().cursor().pen.is_default());
         EXPECT_EQ(t.region(), (Region{0, 1, 0, 9}));
       }},
      {"RIS keeps a palette change", 10, 1, "\033]4;1;rgb:12/34/56\007\033c", {""}, {0, 0},
       [](const Terminal& t) { EXPECT_EQ(t.colors().palette[1], (Rgb{0x12, 0x34, 0x56})); }},
      {"XTSAVE and XTRESTORE re-apply the side effect", 10, 2, "\033[?6h\033[?6s\033[?6l\033[2;3H\033[?6r", {"", ""}, {0, 0},
       [](const Terminal& t) { EXPECT_TRUE(t.modes().get(Mode::Origin)); }},
      {"DECSC and DECRC", 10, 2, "\033[2;5H\0337\033[H\0338", {"", ""}, {1, 4}},
      {"DECRC in origin mode stays within margins set since", 10, 6,
       "\033[?6h\0337\033[3;5r\033[?69h\033[4;8s\0338X", {"", "", "   X", "", "", ""}, {2, 4}},
      {"IND, NEL and RI", 10, 3, "a\033Db\033Ec\033M\033Md", {"ad", " b", "c"}, {0, 2}},
  };
  // Each case builds its own terminal, so no mode, margin or charset leaks into the next case.
  // SCOPED_TRACE names the case that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(c.cols, c.rows);
    term.feed(c.input);
    EXPECT_EQ(term.text(), c.want);
    EXPECT_EQ(term.cursor(), c.cursor);
    // Only cases that supply a check run one; the rest are judged on text and cursor alone.
    if (c.check) c.check(term.t);
  }
}

// Every action with random arguments, in random order, on a small terminal
// that also resizes: after each one the cursor and the margins lie inside the
// screen and the cell and style bookkeeping holds.
TEST(ActionsTest, RandomActionsKeepTheStateValid) {
  // A fixed seed makes the whole run repeatable, so the step and action index in a failure message
  // lead back to the same call.
  std::mt19937 rng(20240607);
  // Draws a count from one of four bands chosen by rng() % 4. The bands are: 0, to reach the rules
  // where zero means the default; 1 to 3; 0 to 19, near the 12x6 screen's size; or any 16-bit
  // value, to force clamping.
  const auto count = [&] {
    switch (rng() % 4) {
      case 0: return std::uint16_t{0};
      case 1: return static_cast<std::uint16_t>(1 + rng() % 3);
      case 2: return static_cast<std::uint16_t>(rng() % 20);
      default: return static_cast<std::uint16_t>(rng());
    }
  };
  // Picks any entry of mode_table, so the random set, save and restore calls reach every mode the
  // table lists, screen switches and column modes included.
  const auto any_mode = [&] { return mode_table[rng() % mode_table.size()].mode; };
  // One lambda per action. All of them capture rng by reference, so their arguments are drawn
  // afresh on each call, and a failure reports the list index.
  const std::vector<Action> actions = {
      [&](Terminal& t) { t.print(U'a' + rng() % 26); },
      [&](Terminal& t) { t.print(U'\u754c'); },
      [&](Terminal& t) { t.print(U'\u0301'); },
      [&](Terminal& t) {
        // print_ascii takes a span of bytes, so the string's characters are passed through a
        // reinterpret_cast of its data.
        const std::string s = "run of text";
        t.print_ascii({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      },
      [&](Terminal& t) { t.print_repeat(count() % 50); },
      [&](Terminal& t) { t.backspace(); },
      [&](Terminal& t) { t.carriage_return(); },
      [&](Terminal& t) { t.linefeed(); },
      [&](Terminal& t) { t.index(); },
      [&](Terminal& t) { t.next_line(); },
      [&](Terminal& t) { t.reverse_index(); },
      [&](Terminal& t) { t.horizontal_tab(count()); },
      [&](Terminal& t) { t.horizontal_tab_back(count()); },
      [&](Terminal& t) { t.cursor_up(count()); },
      [&](Terminal& t) { t.cursor_down(count()); },
      [&](Terminal& t) { t.cursor_left(count()); },
      [&](Terminal& t) { t.cursor_right(count()); },
      [&](Terminal& t) { t.cursor_position({.row = count(), .col = count()}); },
      [&](Terminal& t) { t.cursor_column(count()); },
      [&](Terminal& t) { t.cursor_row(count()); },
      [&](Terminal& t) { t.cursor_column_relative(count()); },
      [&](Terminal& t) { t.cursor_row_relative(count()); },
      [&](Terminal& t) { t.erase_display(static_cast<EraseDisplay>(rng() % 5), rng() % 2); },
      [&](Terminal& t) { t.erase_line(static_cast<EraseLine>(rng() % 3), rng() % 2); },
      [&](Terminal& t) { t.erase_chars(count()); },
      [&](Terminal& t) { t.delete_chars(count()); },
      [&](Terminal& t) { t.insert_blanks(count()); },
      [&](Terminal& t) { t.insert_lines(count()); },
      [&](Terminal& t) { t.delete_lines(count()); },
      [&](Terminal& t) { t.scroll_up(count()); },
      [&](Terminal& t) { t.scroll_down(count()); },
      [&](Terminal& t) { t.tab_set(); },
      [&](Terminal& t) { t.tab_clear(static_cast<TabClear>(rng() % 2)); },
      [&](Terminal& t) { t.tab_reset(); },
      [&](Terminal& t) { t.set_mode(any_mode(), rng() % 2); },
      [&](Terminal& t) { t.set_mode(Mode::LeftRightMargins, true); },
      [&](Terminal& t) { t.set_mode(Mode::Origin, rng() % 2); },
      [&](Terminal& t) { t.set_mode(Mode::Enable132Columns, true); },
      [&](Terminal& t) { t.save_mode(any_mode()); },
      [&](Terminal& t) { t.restore_mode(any_mode()); },
      [&](Terminal& t) { t.set_top_bottom_margin(count() % 12, count() % 12); },
      [&](Terminal& t) { t.set_left_right_margin(count() % 20, count() % 20); },
      [&](Terminal& t) { t.set_left_right_margin_ambiguous(); },
      [&](Terminal& t) { t.save_cursor(); },
      [&](Terminal& t) { t.restore_cursor(); },
      [&](Terminal& t) { t.decaln(); },
      [&](Terminal& t) { if (rng() % 8 == 0) t.full_reset(); },
      [&](Terminal& t) { t.configure_charset(static_cast<CharsetSlot>(rng() % 4), static_cast<Charset>(rng() % 4)); },
      [&](Terminal& t) { t.invoke_charset(static_cast<CharsetBank>(rng() % 2), static_cast<CharsetSlot>(rng() % 4), rng() % 2); },
      [&](Terminal& t) {
        // Erasing keeps the pen's background colour in the blanks it leaves. A background drawn
        // from three palette entries therefore gives erased cells non-default styles.
        t.set_attribute({.kind = SgrAttribute::Kind::Background, .color = Color::palette(static_cast<std::uint8_t>(rng() % 3))});
      },
      [&](Terminal& t) { t.set_attribute({.kind = static_cast<SgrAttribute::Kind>(rng() % 24)}); },
      [&](Terminal& t) { t.set_cursor_style({.value = static_cast<std::uint8_t>(rng() % 8)}); },
      [&](Terminal& t) { t.set_protected_mode(static_cast<ProtectedMode>(rng() % 3)); },
      [&](Terminal& t) { t.kitty_keyboard_push(static_cast<std::uint8_t>(rng())); },
      [&](Terminal& t) { t.kitty_keyboard_pop(count()); },
      [&](Terminal& t) { t.kitty_keyboard_set(static_cast<KittySetMode>(rng() % 3), static_cast<std::uint8_t>(rng())); },
      [&](Terminal& t) { t.hyperlink_start({.uri = rng() % 2 ? "http://a" : "http://b", .id = ""}); },
      [&](Terminal& t) { t.hyperlink_end(); },
      [&](Terminal& t) {
        // Only one call in four resizes, to 1-14 columns by 1-8 rows. One-column and one-row
        // screens therefore also occur after arbitrary state.
        if (rng() % 4 == 0)
          t.resize(static_cast<std::uint16_t>(1 + rng() % 14), static_cast<std::uint16_t>(1 + rng() % 8));
      },
      [&](Terminal& t) { t.enforce_scrollback_budget(); },
  };
#if defined(QUORL_SANITIZE_BUILD)
  // Each step runs much slower in a sanitizer build, so it takes a tenth of the steps.
  constexpr int steps = 15000;
#else
  constexpr int steps = 150000;
#endif
  Terminal t(12, 6);
  t.set_scrollback_budget(3000);
  for (int step = 0; step < steps; ++step) {
    // which is drawn before the call so that the failure message can name it.
    const std::size_t which = rng() % actions.size();
    actions[which](t);
    const Cursor& c = t.screen().cursor();
    const Region& r = t.region();
    // ASSERT stops at the first bad step, since every later step would start from a broken state.
    // The bounds are read from whichever screen is active.
    ASSERT_TRUE(c.col < t.cols() && c.row < t.rows() && r.top <= r.bottom && r.bottom < t.rows() &&
                r.left <= r.right && r.right < t.cols())
        << "step " << step << " action " << which;
    // check_invariants covers what these bounds cannot see: the cell and style bookkeeping.
    ASSERT_TRUE(t.check_invariants()) << "step " << step << " action " << which;
  }
}

// Random escape sequences through the parser, with parameters that are often
// 0, small, near the screen size or huge: after each sequence the cursor and
// the margins lie inside the screen and the bookkeeping holds.
TEST(ActionsTest, RandomSequencesKeepTheStateValid) {
  // Another fixed seed, so the byte sequences repeat from run to run.
  std::mt19937 rng(777);
  // "" is an omitted parameter and "0" an explicit zero. Values up to 69999 go past the 65535 that
  // a 16-bit count holds.
  const auto param = [&]() -> std::string {
    switch (rng() % 5) {
      case 0: return "";
      case 1: return "0";
      case 2: return std::to_string(1 + rng() % 4);
      case 3: return std::to_string(rng() % 16);
      default: return std::to_string(rng() % 70000);
    }
  };
  // Builds one to three parameters joined by ';': rng() % 3 adds zero, one or two more.
  const auto params = [&] {
    std::string out = param();
    for (unsigned n = rng() % 3; n > 0; --n) out += ";" + param();
    return out;
  };
  // Final bytes of CSI sequences. Combined with no marker, "?" or ">", and with an optional space
  // or "$" intermediate, they name many commands and also forms that no command takes.
  const std::string finals = "@ABCDEFGHIJKLMPSTXZ`abdefghlmnrsu";
  // Whole sequences the generator below cannot build: ESC forms, C0 controls, UTF-8 text with a
  // wide character and a combining accent, hyperlinks, and mode switches for margins, origin, 132
  // columns and the alternate screens.
  const std::vector<std::string> fixed = {
      "\0337", "\0338", "\033#8", "\033D", "\033E", "\033H", "\033M", "\033N", "\033O", "\033V", "\033W",
      "\033n", "\033o", "\033~", "\033(0", "\033)A", "\033*B", "\033c", "\016", "\017", "\r", "\n", "\b",
      "\t", "\xe7\x95\x8c", "e\xcc\x81", "text", "\033[?69h", "\033[?6h", "\033[?40h", "\033[?1049h",
      "\033[?1049l", "\033[?47h", "\033[?1047l", "\033[?45h", "\033[?1045h", "\033[?7l", "\033[?7h", "\033[4h",
      "\033[4l", "\033[20h", "\033[44m", "\033[0m", "\033]8;;http://x\007", "\033]8;;\007", "\033[1\"q",
  };
  // A third of the time a fixed sequence is used. Otherwise it is CSI, then a marker ("?" in one
  // draw of six, ">" in one, none in four), the parameters, a space in one draw of ten, "$" in one
  // of twenty, and a final byte. For example: "\033[?0;5h".
  const auto sequence = [&]() -> std::string {
    if (rng() % 3 == 0) return fixed[rng() % fixed.size()];
    std::string marker;
    switch (rng() % 6) {
      case 0: marker = "?"; break;
      case 1: marker = ">"; break;
      default: break;
    }
    std::string seq = "\033[" + marker + params();
    if (rng() % 10 == 0) seq += " ";
    if (rng() % 20 == 0) seq += "$";
    return seq + finals[rng() % finals.size()];
  };
  test::StderrCapture quiet;  // unknown forms write their warning lines
#if defined(QUORL_SANITIZE_BUILD)
  constexpr int steps = 8000;
#else
  constexpr int steps = 60000;
#endif
  // Term couples a Terminal with the stream that parses bytes into it. The loop feeds that stream
  // directly, one sequence per step.
  Term term(11, 5);
  term.t.set_scrollback_budget(2500);
  for (int step = 0; step < steps; ++step) {
    const std::string seq = sequence();
    term.stream.feed({reinterpret_cast<const std::uint8_t*>(seq.data()), seq.size()});
    // Every 5000th step (4999, 9999, ...) also resizes. The sequences that follow then run against
    // a new size with the old cursor, margins and saved state.
    if (step % 5000 == 4999) term.t.resize(static_cast<std::uint16_t>(1 + rng() % 14), static_cast<std::uint16_t>(1 + rng() % 7));
    const Terminal& t = term.t;
    const Cursor& c = t.screen().cursor();
    const Region& r = t.region();
    ASSERT_TRUE(c.col < t.cols() && c.row < t.rows() && r.top <= r.bottom && r.bottom < t.rows() &&
                r.left <= r.right && r.right < t.cols())
        << "step " << step;
    ASSERT_TRUE(t.check_invariants()) << "step " << step;
  }
}

// format_replay writes the terminal's state as bytes into out. It is returned as a string so two
// replays can be compared with ASSERT_EQ and printed on failure.
std::string replay_of(const Terminal& t) {
  ByteBuffer out;
  format_replay(t, out);
  return std::string(out.view());
}

// What the actions leave behind, rendered as a replay and fed to a fresh
// terminal, renders the same replay again. Two things the replay cannot carry
// are kept out: origin mode (its homing moves the cursor the replay has just
// placed, and its margins shift the tab stops written after it) and the
// alternate screen (the receiver carries G1-G3 and protection over from the
// primary screen).
TEST(ActionsTest, ReplayOfRandomSequencesRebuildsTheState) {
  // A fixed seed, so every round's input is the same on each run.
  std::mt19937 rng(4242);
  // Like the generator above but with no separate "0" case; rng() % 4 in the second band can still
  // give 0.
  const auto param = [&]() -> std::string {
    switch (rng() % 4) {
      case 0: return "";
      case 1: return std::to_string(rng() % 4);
      case 2: return std::to_string(rng() % 16);
      default: return std::to_string(rng() % 70000);
    }
  };
  // h, l and n are missing and no marker is ever added, so random sequences set no modes. Modes
  // change only through the fixed list, which sets neither origin mode nor an alternate screen.
  const std::string finals = "@ABCDEFGHIJKLMPSTXZ`abdefgmrsu";
  const std::vector<std::string> fixed = {
      "\0337", "\0338", "\033#8", "\033D", "\033E", "\033H", "\033M", "\033N", "\033V", "\033W", "\033n",
      "\033~", "\033(0", "\033)A", "\016", "\017", "\r\n", "\b", "\t", "\xe7\x95\x8c", "e\xcc\x81", "text",
      "\033[?69h", "\033[?7l", "\033[?7h", "\033[4h", "\033[4l", "\033[44m", "\033[1;4:3;38;5;9m",
      "\033[0m", "\033]8;;http://x\007", "\033]8;;\007", "\033[1\"q", "\033[>3u", "\033[>4;2m", "\033[?1003h",
  };
  test::StderrCapture quiet;
  // 150 rounds, each on a fresh 11x5 source fed 150 random pieces.
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Term source(11, 5);
    source.t.set_scrollback_budget(20000);  // keeps each round's history short
    std::string input;
    for (int i = 0; i < 150; ++i) {
      if (rng() % 3 == 0) {
        input += fixed[rng() % fixed.size()];
      } else {
        input += "\033[" + param() + (rng() % 2 ? ";" + param() : "") + finals[rng() % finals.size()];
      }
    }
    source.feed(input);
    // Cleared through the test access rather than set_mode, so no homing side effect moves the
    // cursor the actions left.
    TerminalTestAccess::modes(source.t).set(Mode::Origin, false);
    const std::string first = replay_of(source.t);
    // The copy takes the source's size at the end of the round, so wrapping and margins replay in
    // the same geometry.
    Term copy(source.t.cols(), source.t.rows());
    // The same budget as the source, so history is trimmed alike on both sides.
    copy.t.set_scrollback_budget(20000);
    copy.feed(first);
    // Comparing replay with replay checks every piece of state the replay writes, with no
    // field-by-field comparison of the two terminals.
    ASSERT_EQ(replay_of(copy.t), first);
  }
}

}  // namespace
}  // namespace quorl::vtcore
