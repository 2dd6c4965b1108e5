// The OSC command parser and colour strings as pure functions: which
// command each string names, the request lists of the colour commands, the
// colour forms and X11 names; and the OSC lines written through dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recorder.hpp"
#include "support/stderr_capture.hpp"
#include "vtcore/color_spec.hpp"
#include "vtcore/osc.hpp"
#include "vtcore/stream.hpp"

namespace quorl::vtcore {
namespace {

// Renders a parsed colour as "r,g,b" text, or "none" when there is no colour, so that the colour
// tests and describe() compare plain strings.
std::string rgb_text(std::optional<Rgb> c) {
  if (!c) return "none";
  return std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b);
}

// Each hex component is scaled from the largest value its digit count can hold to 0–255: "8" of
// "f" gives 8*255/15 = 136, "800" of "fff" gives 127 rather than 128, and "1d1d" gives
// 7453*255/65535 = 29. "#" forms split their digits into three equal parts, so "#fff000800"
// matches "rgb:fff/000/800". Names ignore case and spaces.
TEST(ColorSpecTest, Forms) {
  struct Case {
    std::string spec;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"rgb:ff/00/80", "255,0,128"},
      {"rgb:f/0/8", "255,0,136"},
      {"rgb:fff/000/800", "255,0,127"},
      {"rgb:ffff/0000/1d1d", "255,0,29"},
      {"rgb:FF/aB/0c", "255,171,12"},
      {"rgb:12/34/56", "18,52,86"},
      {"#f08", "255,0,136"},
      {"#ff0080", "255,0,128"},
      {"#fff000800", "255,0,127"},
      {"#ffff00001d1d", "255,0,29"},
      {"red", "255,0,0"},
      {"DarkSlateGray", "47,79,79"},
      {"dark slate gray", "47,79,79"},
      {"GREY50", "127,127,127"},
      {"alice blue", "240,248,255"},
      // Not colours.
      {"", "none"},
      {"rgb:", "none"},
      {"rgb:ff/00", "none"},
      {"rgb:ff/00/00/00", "none"},
      {"rgb:fffff/0/0", "none"},
      {"rgb:ff//00", "none"},
      {"rgb:gg/00/00", "none"},
      {"#ff", "none"},
      {"#fffffffffffffff", "none"},
      {"#ggg", "none"},
      {"notacolor", "none"},
      {"?", "none"},
      {std::string(100, 'a'), "none"},
  };
  // SCOPED_TRACE makes a failure report which spec it came from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(rgb_text(parse_color_spec(c.spec)), c.want);
  }
}

// A command as a line: kind and its contents.
std::string describe(const OscCommand& cmd) {
  using K = OscCommand::Kind;
  // Each command is flattened to one line holding its kind and fields, so a single string
  // comparison checks the whole parse.
  std::string out;
  switch (cmd.kind) {
    case K::None: return "none";
    case K::ChangeWindowTitle: return "title " + std::string(cmd.text);
    case K::ChangeWindowIcon: return "icon " + std::string(cmd.text);
    case K::HyperlinkStart: return "link id=" + std::string(cmd.link.id) + " uri=" + std::string(cmd.link.uri);
    case K::HyperlinkEnd: return "link end";
    case K::MouseShape:
      return "shape " + std::string(cmd.text) + (cmd.shape ? " known" : " unknown");
    case K::SemanticPrompt:
      return std::string("prompt ") + cmd.prompt.command + " " + std::string(cmd.prompt.options);
    case K::ColorOperation:
      out = "colors";
      for (const ColorOp& op : cmd.color_ops) {
        // These tables are indexed by each enum's numeric value, so their order must follow the
        // enumerator order of ColorOp::Kind and of the target kind.
        static constexpr const char* kinds[] = {"set", "query", "reset", "reset-palette"};
        static constexpr const char* targets[] = {"p", "s", "d"};
        out += std::string(" ") + kinds[static_cast<int>(op.kind)];
        // A palette reset carries no target, so only the other kinds print one.
        if (op.kind != ColorOp::Kind::ResetPalette)
          out += std::string(":") + targets[static_cast<int>(op.target.kind)] + std::to_string(op.target.index);
        if (op.kind == ColorOp::Kind::Set) out += "=" + rgb_text(op.rgb);
      }
      return out;
    case K::KittyColorProtocol:
      out = "kitty";
      // Palette entries print their index; every other key prints "k" followed by the key's enum
      // number.
      for (const KittyColorOp& op : cmd.kitty_ops) {
        static constexpr const char* kinds[] = {"set", "reset", "query"};
        out += std::string(" ") + kinds[static_cast<int>(op.kind)] + ":" +
               (op.key == KittyColorOp::Key::Palette ? std::to_string(op.index)
                                                     : "k" + std::to_string(static_cast<int>(op.key)));
        if (op.kind == KittyColorOp::Kind::Set) out += "=" + rgb_text(op.rgb);
      }
      return out;
  }
  // Reached only when the kind is outside every case of the switch.
  return "?";
}

// The collector is reset and then fed one byte at a time, as the stream would feed it; the command
// is always parsed with the St terminator.
std::string parse(std::string_view osc) {
  OscCollector collector;
  collector.reset();
  for (char c : osc) collector.put(static_cast<std::uint8_t>(c));
  const auto text = collector.text();
  // Input that yields no collected text reads "none", which is the same string a None command
  // produces.
  if (!text) return "none";
  // As the parser does: room for the lists only when the command needs it, so
  // that a number missing from osc_needs_scratch() fails here.
  std::unique_ptr<OscScratch> scratch;
  if (osc_needs_scratch(text->number)) scratch = std::make_unique<OscScratch>();
  return describe(parse_osc(*text, OscTerminator::St, scratch.get()));
}

TEST(OscTest, Commands) {
  struct Case {
    std::string osc;
    const char* want;
  };
  // Out-of-range indices (256), non-numeric indices ("x") and an index with no value after it are
  // dropped, and a list left with no valid operation gives "none". The dynamic colours (10 onward)
  // take one value per target in turn, skip empty slots and stop after 19. OSC 8 keeps ";" inside
  // the URI, and an empty URI ends the link. Numbers the parser does not handle, such as 7, 52 or
  // 1337, parse as "none".
  const std::vector<Case> cases = {
      {"0;hello", "title hello"},
      {"2;", "title "},
      {"2", "none"},
      {"1;icon", "icon icon"},
      {"4;1;rgb:ff/00/00;2;?", "colors set:p1=255,0,0 query:p2"},
      {"4;1;rgb:ff/00/00;1;?", "colors set:p1=255,0,0 query:p1"},
      {"4;256;red;3;blue;x;red;4", "colors set:p3=0,0,255"},
      {"4;1;nonsense", "none"},
      {"5;0;?;4;red;5;red", "colors query:s0 set:s4=255,0,0"},
      {"10;?", "colors query:d10"},
      {"10;red;?;blue", "colors set:d10=255,0,0 query:d11 set:d12=0,0,255"},
      {"19;?;?", "colors query:d19"},
      {"11;;?", "colors query:d12"},
      {"104", "colors reset-palette"},
      {"104;", "colors reset-palette"},
      {"104;1;;200", "colors reset:p1 reset:p200"},
      {"104;300", "none"},
      {"110", "colors reset:d10"},
      {"112;ignored", "colors reset:d12"},
      {"119", "colors reset:d19"},
      {"105", "none"},
      {"8;;http://example.com/a;b", "link id= uri=http://example.com/a;b"},
      {"8;id=x1:foo=bar;file:///tmp", "link id=x1 uri=file:///tmp"},
      {"8;foo=bar:id=;u", "link id= uri=u"},
      {"8;;", "link end"},
      {"8;id=1;", "link end"},
      {"8", "none"},
      {"8;nouri", "none"},
      {"21;foreground=?;1=red;cursor=;selection_background=#00ff00;bogus=red;2=nonsense;3",
       "kitty query:k1 set:1=255,0,0 reset:k5 set:k4=0,255,0"},
      {"21;", "none"},
      {"22;text", "shape text known"},
      {"22;nesw-resize", "shape nesw-resize known"},
      {"22;hand", "shape hand unknown"},
      {"133;A", "prompt A "},
      {"133;D;0", "prompt D 0"},
      {"133;B;k=v;x=y", "prompt B k=v;x=y"},
      {"133;AB", "none"},
      {"133;Z", "none"},
      {"133;", "none"},
      {"7;file:///tmp", "none"},
      {"52;c;aGk=", "none"},
      {"9;notify", "none"},
      {"777;notify;a;b", "none"},
      {"66;w=2;x", "none"},
      {"1337;File=x", "none"},
      {"x;1", "none"},
      {";1", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osc);
    EXPECT_EQ(parse(c.osc), c.want);
  }
}

// This walks every enum value from 0 through ZoomOut and checks that each name converts back to
// the same shape.
TEST(OscTest, MouseShapeNamesRoundTrip) {
  for (int i = 0; i <= static_cast<int>(MouseShape::ZoomOut); ++i) {
    const auto shape = static_cast<MouseShape>(i);
    EXPECT_EQ(mouse_shape_from_name(mouse_shape_name(shape)), shape) << mouse_shape_name(shape);
  }
  EXPECT_EQ(mouse_shape_name(MouseShape::NotAllowed), "not-allowed");
  // Name lookup is case-sensitive, so "Pointer" does not match "pointer".
  EXPECT_EQ(mouse_shape_from_name("Pointer"), std::nullopt);
}

// The OSC lines through the whole stream, with session text escaped and cut,
// and an icon name (a shell may set it to each command typed) never written.
TEST(OscTest, LogLines) {
  // The expected cut keeps 256 bytes of message in total, so the filler is 256 minus the length of
  // this prefix.
  const std::string shape_prefix = "unknown cursor shape: ";
  struct Case {
    const char* name;
    std::string input;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"icon", "\x1b]1;mysql -u root -pS3cret\x07", "info(stream): OSC 1 (change icon) received and ignored\n"},
      {"long shape name is cut at 256 bytes of message", "\x1b]22;" + std::string(1000, 'i') + "\x07",
       "warning(stream): " + shape_prefix + std::string(256 - shape_prefix.size(), 'i') + "\n"},
      {"title with bad UTF-8", "\x1b]2;\xc3\x28\x07",
       "warning(stream): change title request: invalid utf-8, ignoring request\n"},
      {"good title", "\x1b]0;t\xc3\xa9tle\x1b\\", ""},
      {"unknown shape with controls, C1 and bad UTF-8 escaped", "\x1b]22;ha\x7f\xc2\x85n\xff" "d\xc3\xa9\x07",
       "warning(stream): unknown cursor shape: ha\\x7f\\xc2\\x85n\\xffd\xc3\xa9\n"},
  };
  // Each case builds its own event list, Log, stream and stderr capture, so no output or state
  // carries over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    Log log;
    Stream<test::Recorder> stream{test::Recorder{&events, &log}};
    test::StderrCapture capture;
    // The case text is handed to the stream as raw bytes, and capture.stop() returns whatever
    // reached stderr while it was fed.
    stream.feed({reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()});
    EXPECT_EQ(capture.stop(), c.log);
  }
}

}  // namespace
}  // namespace quorl::vtcore
