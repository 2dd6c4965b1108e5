// The SGR parser as a pure function: every attribute it knows, the colour
// forms with semicolons and colons, and what it does with unknown or broken
// parameters (the pen must not change, and the rest must still parse).
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "vtcore/sgr.hpp"

namespace quorl::vtcore {
namespace {

// "38;2;1;2;3" or "4:3" into a sequence, as the parser collects it.
Sequence seq(std::string_view text) {
  Sequence s{};
  std::uint32_t cur = 0;
  bool started = false;
  for (char c : text) {
    if (c == ';' || c == ':') {
      if (c == ':') s.params_sep |= 1u << s.param_count;
      s.params[s.param_count++] = static_cast<std::uint16_t>(cur);
      cur = 0;
      started = false;
    } else {
      cur = cur * 10 + static_cast<std::uint32_t>(c - '0');
      started = true;
    }
  }
  if (started) s.params[s.param_count++] = static_cast<std::uint16_t>(cur);
  return s;
}

std::string describe(const SgrAttribute& a) {
  using K = SgrAttribute::Kind;
  const auto color = [](Color c) {
    switch (c.kind) {
      case ColorKind::None: return std::string("none");
      case ColorKind::Palette: return "palette " + std::to_string(c.index());
      case ColorKind::Rgb:
        return "rgb " + std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b);
    }
    return std::string();
  };
  switch (a.kind) {
    case K::Reset: return "reset";
    case K::Bold: return "bold";
    case K::Faint: return "faint";
    case K::Italic: return "italic";
    case K::Blink: return "blink";
    case K::Inverse: return "inverse";
    case K::Invisible: return "invisible";
    case K::Strikethrough: return "strikethrough";
    case K::Overline: return "overline";
    case K::ResetBoldFaint: return "-bold-faint";
    case K::ResetItalic: return "-italic";
    case K::ResetBlink: return "-blink";
    case K::ResetInverse: return "-inverse";
    case K::ResetInvisible: return "-invisible";
    case K::ResetStrikethrough: return "-strikethrough";
    case K::ResetOverline: return "-overline";
    case K::Underline: return "underline " + std::to_string(static_cast<int>(a.underline));
    case K::Foreground: return "fg " + color(a.color);
    case K::Background: return "bg " + color(a.color);
    case K::UnderlineColor: return "ul " + color(a.color);
    case K::ResetForeground: return "-fg";
    case K::ResetBackground: return "-bg";
    case K::ResetUnderlineColor: return "-ul";
    case K::Unknown: return "unknown";
  }
  return "?";
}

// Every attribute of the sequence, with how many parameters each took.
std::vector<std::string> parse(std::string_view text) {
  const Sequence s = seq(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.param_count;) {
    const SgrStep step = next_sgr(s, i);
    EXPECT_GE(step.used, 1);
    i += step.used;
    out.push_back(describe(step.attr) + (step.used > 1 ? " /" + std::to_string(step.used) : ""));
  }
  return out;
}

TEST(SgrTest, Attributes) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"0;1;2;3;5;6;7;8;9", {"reset", "bold", "faint", "italic", "blink", "blink", "inverse", "invisible", "strikethrough"}},
      {"22;23;25;27;28;29", {"-bold-faint", "-italic", "-blink", "-inverse", "-invisible", "-strikethrough"}},
      {"4;21;24", {"underline 1", "underline 2", "underline 0"}},
      {"53;55", {"overline", "-overline"}},
      {"30;37;40;47;90;97;100;107",
       {"fg palette 0", "fg palette 7", "bg palette 0", "bg palette 7", "fg palette 8", "fg palette 15",
        "bg palette 8", "bg palette 15"}},
      {"39;49;59", {"-fg", "-bg", "-ul"}},
      {"10;20;26;50;51;52;54;56;57;60;89;98;99;108;65535",
       std::vector<std::string>(15, "unknown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse(c.in), c.want);
  }
}

TEST(SgrTest, ColourForms) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"38;5;200", {"fg palette 200 /3"}},
      {"48;5;0;1", {"bg palette 0 /3", "bold"}},
      {"58;5;9", {"ul palette 9 /3"}},
      {"38;2;10;20;30;1", {"fg rgb 10 20 30 /5", "bold"}},
      {"48;2;255;0;255", {"bg rgb 255 0 255 /5"}},
      {"38:5:200", {"fg palette 200 /3"}},
      {"38:2:10:20:30", {"fg rgb 10 20 30 /5"}},
      {"38:2::10:20:30", {"fg rgb 10 20 30 /6"}},
      {"48:2:1:10:20:30;1", {"bg rgb 10 20 30 /6", "bold"}},
      {"58:2::1:2:3", {"ul rgb 1 2 3 /6"}},
      // Broken colours leave the pen alone and never eat what follows them by accident.
      {"38;5", {"unknown /2"}},
      {"38", {"unknown"}},
      {"38;2;1;2", {"unknown /4"}},
      {"38;5;256;1", {"unknown /3", "bold"}},
      {"38;2;1;2;300;1", {"unknown /5", "bold"}},
      {"38;3;1", {"unknown /2", "bold"}},
      {"38:5:256", {"unknown /3"}},
      {"38:7:1:2;1", {"unknown /4", "bold"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse(c.in), c.want);
  }
}

TEST(SgrTest, ColonGroups) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"4:0;4:1;4:2;4:3;4:4;4:5", {"underline 0 /2", "underline 1 /2", "underline 2 /2", "underline 3 /2",
                                   "underline 4 /2", "underline 5 /2"}},
      {"4:7", {"underline 1 /2"}},
      {"4:3:9;1", {"underline 3 /3", "bold"}},
      // A group after anything but 4, 38, 48, 58 is one unknown attribute.
      {"1:2;3", {"unknown /2", "italic"}},
      {"7:1:1:1;9", {"unknown /4", "strikethrough"}},
      // A trailing colon with nothing after it ends no group.
      {"4:", {"underline 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse(c.in), c.want);
  }
}

// A pen with every part set, so that what an attribute keeps shows.
Style busy_pen() {
  Style busy{};
  busy.fg = Color::rgb({1, 2, 3});
  busy.bg = Color::palette(200);
  busy.underline_color = Color::rgb({9, 8, 7});
  busy.flags = 0xFF;
  busy.underline = Underline::Curly;
  return busy;
}

// A whole sequence applied at once must leave the pen as its attributes
// applied one by one do, from any pen: every single code, and mixed forms.
TEST(SgrTest, WholeSequenceOntoThePen) {
  const Style busy = busy_pen();
  Style bright{};
  bright.fg = Color::palette(9);
  bright.set(Bold, true);
  const Style pens[] = {Style{}, busy, bright};
  const auto one_by_one = [](Style pen, const Sequence& s) {
    if (s.param_count == 0) return Style{};
    for (std::size_t i = 0; i < s.param_count;) {
      const SgrStep step = next_sgr(s, i);
      i += step.used;
      apply_sgr(pen, step.attr);
    }
    return pen;
  };
  std::vector<std::string> texts = {
      "", "0;1;3;4;7;9;53", "22;23;24;25;27;28;29;55", "30;47;90;107;39;49;59", "38;5;200;48;2;1;2;3",
      "38;2;1;2;300;1", "38;5", "48;2;1;2", "38;5;256;4", "48;3;1", "58;5;9;58:2::1:2:3", "4:3;21;1:2;3",
      "38:2:10:20:30;48:5:7", "10;20;26;60;108;65535;5;6;8;2", "0;38;5;1;0", "38;2;1;2;3;48;2;4;5;6"};
  for (int code = 0; code <= 110; ++code) {
    texts.push_back(std::to_string(code));
    texts.push_back("7;" + std::to_string(code) + ";3");
    texts.push_back(std::to_string(code) + ":1;1");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Sequence s = seq(text);
    for (const Style& pen : pens) EXPECT_TRUE(apply_sgr(pen, s) == one_by_one(pen, s));
  }
}

// The sequence read straight from its bytes either leaves the pen as the
// collected parameters applied by apply_sgr do, or declines and leaves it
// alone; the forms coloured output sends are always taken.
TEST(SgrTest, ReadFromTheBytesAgreesOrDeclines) {
  const Style busy = busy_pen();
  const Style pens[] = {Style{}, busy};
  const std::vector<std::string> taken = {
      "", "0", "1", "01;34", "40;33;01", "00", "1;31", "38;5;200", "48;5;0", "38;2;1;2;3;48;2;4;5;6",
      "38;2;255;255;255;1", "0;38;5;1;0", ";", "1;", ";1", "1;;3", "38;5;;1", "38;2;;;;7", "108;65535;99999",
      "39;49;59", "10;20;26;60;5;6;8;2", "53;55;21;24"};
  std::vector<std::string> texts = taken;
  for (const char* t : {"38;5", "38", "48;2;1;2", "38;5;256;4", "38;2;1;2;300", "48;3;1", "58;5;9", "58;2;1;2;3",
                        "4:3", "38:5:1", "1:2;3", "38;5;", "38;2;1;2;", "100000", "000001", "1;2;3;4;5;6;7;8;9;1;2;3;4;5"})
    texts.emplace_back(t);
  for (int code = 0; code <= 110; ++code) {
    texts.push_back(std::to_string(code));
    texts.push_back("7;" + std::to_string(code) + ";3");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string bytes = text + "m";
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (const Style& pen : pens) {
      Style read = pen;
      const std::size_t used = apply_sgr_text(read, span);
      if (used == 0) {
        EXPECT_TRUE(read == pen);
        continue;
      }
      EXPECT_EQ(used, bytes.size());
      EXPECT_TRUE(read == apply_sgr(pen, seq(text)));
    }
  }
  for (const std::string& text : taken) {
    SCOPED_TRACE(text);
    Style pen = busy;
    const std::string bytes = text + "m;1m";
    EXPECT_EQ(apply_sgr_text(pen, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
              text.size() + 1);
  }
}

}  // namespace
}  // namespace quorl::vtcore
