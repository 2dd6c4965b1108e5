// What the next characters are drawn with, through the terminal actions called as the
// dispatch calls them: attributes onto the pen, SGR forms, charset designation and
// shifts, hyperlinks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "actions_fixture.hpp"

namespace quorl::vtcore {
namespace {

using namespace test_support;

TEST(ActionsTest, AttributesOntoThePen) {
  using K = SgrAttribute::Kind;
  struct Case {
    const char* name;
    std::vector<SgrAttribute> attrs;
    std::function<void(Style&)> want;
  };
  const std::vector<Case> cases = {
      {"bold faint italic", {{.kind = K::Bold}, {.kind = K::Faint}, {.kind = K::Italic}},
       [](Style& s) { s.set(Bold, true); s.set(Faint, true); s.set(Italic, true); }},
      {"22 ends bold and faint", {{.kind = K::Bold}, {.kind = K::Faint}, {.kind = K::ResetBoldFaint}}, [](Style&) {}},
      {"flags and their resets",
       {{.kind = K::Blink}, {.kind = K::Inverse}, {.kind = K::Invisible}, {.kind = K::Strikethrough},
        {.kind = K::Overline}, {.kind = K::ResetInverse}, {.kind = K::ResetOverline}},
       [](Style& s) { s.set(Blink, true); s.set(Invisible, true); s.set(Strikethrough, true); }},
      {"double underline (21, 4:2)", {{.kind = K::Underline, .underline = Underline::Double}},
       [](Style& s) { s.underline = Underline::Double; }},
      {"underline none (24, 4:0)",
       {{.kind = K::Underline, .underline = Underline::Curly}, {.kind = K::Underline, .underline = Underline::None}},
       [](Style&) {}},
      {"colours", {{.kind = K::Foreground, .color = Color::palette(9)}, {.kind = K::Background, .color = Color::rgb({1, 2, 3})},
                   {.kind = K::UnderlineColor, .color = Color::palette(200)}},
       [](Style& s) { s.fg = Color::palette(9); s.bg = Color::rgb({1, 2, 3}); s.underline_color = Color::palette(200); }},
      {"colour resets",
       {{.kind = K::Foreground, .color = Color::palette(9)}, {.kind = K::Background, .color = Color::palette(1)},
        {.kind = K::UnderlineColor, .color = Color::palette(2)}, {.kind = K::ResetForeground},
        {.kind = K::ResetBackground}, {.kind = K::ResetUnderlineColor}},
       [](Style&) {}},
      {"unknown leaves the pen", {{.kind = K::Italic}, {.kind = K::Unknown}}, [](Style& s) { s.set(Italic, true); }},
      {"reset", {{.kind = K::Italic}, {.kind = K::Foreground, .color = Color::palette(1)}, {.kind = K::Reset}}, [](Style&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(4, 2);
    for (const auto& a : c.attrs) term.t.set_attribute(a);
    Style want{};
    c.want(want);
    EXPECT_EQ(term.t.screen().cursor().pen, want);
  }
}

TEST(ActionsTest, CharsetDesignationAndShifts) {
  struct Case {
    const char* name;
    Action run;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"G0 DEC special graphics", [](Terminal& t) { t.configure_charset(CharsetSlot::G0, Charset::DecSpecial); },
       "lqk#", "\u250c\u2500\u2510#"},
      {"G0 British", [](Terminal& t) { t.configure_charset(CharsetSlot::G0, Charset::British); }, "#q", "\u00a3q"},
      {"G0 ASCII back", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G0, Charset::DecSpecial);
         t.configure_charset(CharsetSlot::G0, Charset::Ascii);
       }, "q", "q"},
      {"SO and SI", [](Terminal& t) { t.configure_charset(CharsetSlot::G1, Charset::DecSpecial); },
       "q\x0eq\x0fq", "q\u2500q"},
      {"LS2 then LS3", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G2, Charset::DecSpecial);
         t.configure_charset(CharsetSlot::G3, Charset::British);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G2, true);
       }, "q#", "\u2500#"},
      {"LS3", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G3, Charset::British);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G3, true);
       }, "#q", "\u00a3q"},
      {"SS2 maps one character", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G2, Charset::DecSpecial);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G2, false);
       }, "qq", "\u2500q"},
      {"SS3 maps one character", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G3, Charset::DecSpecial);
         t.invoke_charset(CharsetBank::GL, CharsetSlot::G3, false);
       }, "xx", "\u2502x"},
      {"GR shifts leave UTF-8 text alone", [](Terminal& t) {
         t.configure_charset(CharsetSlot::G1, Charset::DecSpecial);
         t.invoke_charset(CharsetBank::GR, CharsetSlot::G1, true);
       }, "q\xc3\xa9", "q\u00e9"},
      {"non-ASCII is never mapped", [](Terminal& t) { t.configure_charset(CharsetSlot::G0, Charset::DecSpecial); },
       "\xe2\x82\xac", "\u20ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Term term(10, 1);
    c.run(term.t);
    term.feed(c.text);
    EXPECT_EQ(term.text()[0], c.want);
  }
  Term term(10, 1);
  term.t.invoke_charset(CharsetBank::GR, CharsetSlot::G3, true);
  term.t.invoke_charset(CharsetBank::GL, CharsetSlot::G1, true);
  EXPECT_EQ(term.t.screen().cursor().charsets.gr, CharsetSlot::G3);
  EXPECT_EQ(term.t.screen().cursor().charsets.gl, CharsetSlot::G1);
}

// Every SGR form onto the pen, through the parser; each case starts from a
// pen with bold, italic and a red foreground.
TEST(ActionsTest, SgrFormsOntoThePen) {
  struct Case {
    const char* params;
    std::function<void(Style&)> change;
  };
  const auto flag = [](StyleFlag f, bool on) { return [f, on](Style& s) { s.set(f, on); }; };
  const auto ul = [](Underline u) { return [u](Style& s) { s.underline = u; }; };
  const auto fg = [](Color c) { return [c](Style& s) { s.fg = c; }; };
  const auto bg = [](Color c) { return [c](Style& s) { s.bg = c; }; };
  const auto ulc = [](Color c) { return [c](Style& s) { s.underline_color = c; }; };
  const auto none = [](Style&) {};
  const std::vector<Case> cases = {
      {"", [](Style& s) { s = Style{}; }},
      {"0", [](Style& s) { s = Style{}; }},
      {"2", flag(Faint, true)},
      {"4", ul(Underline::Single)},
      {"4:1", ul(Underline::Single)},
      {"21", ul(Underline::Double)},
      {"4:2", ul(Underline::Double)},
      {"4:3", ul(Underline::Curly)},
      {"4:4", ul(Underline::Dotted)},
      {"4:5", ul(Underline::Dashed)},
      {"4:7", ul(Underline::Single)},
      {"4:3;24", ul(Underline::None)},
      {"4:3;4:0", ul(Underline::None)},
      {"5", flag(Blink, true)},
      {"6", flag(Blink, true)},
      {"7", flag(Inverse, true)},
      {"8", flag(Invisible, true)},
      {"9", flag(Strikethrough, true)},
      {"53", flag(Overline, true)},
      {"22", flag(Bold, false)},
      {"23", flag(Italic, false)},
      {"5;25", none},
      {"7;27", none},
      {"8;28", none},
      {"9;29", none},
      {"53;55", none},
      {"34", fg(Color::palette(4))},
      {"97", fg(Color::palette(15))},
      {"41", bg(Color::palette(1))},
      {"107", bg(Color::palette(15))},
      {"38;5;200", fg(Color::palette(200))},
      {"48;5;17", bg(Color::palette(17))},
      {"58;5;9", ulc(Color::palette(9))},
      {"38;2;1;2;3", fg(Color::rgb({1, 2, 3}))},
      {"48;2;4;5;6", bg(Color::rgb({4, 5, 6}))},
      {"58;2;7;8;9", ulc(Color::rgb({7, 8, 9}))},
      {"38:2::1:2:3", fg(Color::rgb({1, 2, 3}))},
      {"48:5:100", bg(Color::palette(100))},
      {"39", fg(Color{})},
      {"44;49", none},
      {"58;5;1;59", none},
      {"38;5", none},
      {"38;7;1", none},
      {"10", none},
      {"20", none},
      {"26", none},
      {"51", none},
      {"60", none},
      {"99", none},
      {"108", none},
      {"1:2:3", none},
      {"1:2;3", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Term term(4, 1);
    term.feed("\033[1;3;31m");
    term.feed(std::string("\033[") + c.params + "m");
    Style want{};
    want.set(Bold, true);
    want.set(Italic, true);
    want.fg = Color::palette(1);
    c.change(want);
    EXPECT_EQ(term.t.screen().cursor().pen, want);
  }
}

// A whole SGR sequence in the bytes fed is read without the parser's
// collecting; one split over several feeds goes through the parser. Both
// leave the same pen and print with it, whatever the sequence holds.
TEST(ActionsTest, SgrWholeOrSplitOverFeedsAgree) {
  const std::vector<std::string> texts = {
      "", "0", "01;34", "38;2;10;20;30;48;5;7", "38;5;256;1", "1;;3", ";", "4:3;9", "58;5;9", "?1", ">4;1", "1 ",
      "1\r;31", "\0331", "65535;1", "65536;3", "4294967297;3", "000000000001", "38;2;1;2;300;1",
      "38;2;256;0;0;1", "48;2;0;999;0", "38;2;0;0;255;48;2;255;0;0", "0;1", "00", "0", "0;",
      // 24 parameters are read; with a 24th separator the sequence is dropped.
      "1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;7;8;9;1;2;3;4;5;31", "1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;7;8;9;1;2;3;4;5;31;",
      "1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;31"};
  for (const std::string& text : texts) {
    // With one byte after the sequence and with enough that no parameter is
    // read near the end of the bytes.
    for (const std::string tail : {"x", "xyzxyzxy"}) {
      SCOPED_TRACE(text + "m" + tail);
      const std::string bytes = "\033[" + text + "m" + tail;
      Term whole(30, 2);
      Term split(30, 2);
      for (Term* term : {&whole, &split}) term->feed("\033[1;3;4:3;38;2;1;2;3;48;5;200;58;5;7m");
      whole.feed(bytes);
      for (char c : bytes) split.feed(std::string(1, c));
      EXPECT_EQ(whole.t.screen().cursor().pen, split.t.screen().cursor().pen);
      EXPECT_EQ(whole.text(), split.text());
      EXPECT_EQ(whole.cursor(), split.cursor());
    }
  }
}

// A link started after the pen had been interned was left off the next
// characters: the cursor kept the interned id of pen without link.
TEST(ActionsTest, HyperlinkStartAppliesToTheNextCharacters) {
  Term term(10, 1);
  term.feed("a\033]8;;http://x\007b\033]8;;\007c");
  const auto& store = term.t.screen().store();
  const auto link_of = [&](int col) { return store.styles().get(store.active(0).cells[col].style).link; };
  EXPECT_EQ(link_of(0), 0u);
  ASSERT_NE(link_of(1), 0u);
  EXPECT_EQ(store.styles().link(link_of(1)).uri, "http://x");
  EXPECT_EQ(link_of(2), 0u);
}

}  // namespace
}  // namespace quorl::vtcore
