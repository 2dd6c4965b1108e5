// Replies to terminal queries. Each is built on the stack (or is a constant)
// and handed to the responder in one call; nothing allocates, nothing is kept.
#include <charconv>
#include <cstdint>
#include <string_view>

#include "gvt_terminal.hpp"

namespace quorl::gvt {

namespace {

using vtcore::Rgb;

// A reply under construction in a fixed buffer. The sizes are chosen so that
// every reply fits; running past one is a broken invariant, not an input case.
template <std::size_t N>
class Reply {
 public:
  Reply& put(std::string_view s) {
    if (s.size() > N - size_) panic("reply buffer overflow");
    for (char c : s) bytes_[size_++] = static_cast<std::uint8_t>(c);
    return *this;
  }
  Reply& number(std::uint32_t v) {
    char digits[10];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec;
    return put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // An 8-bit component widened to 16 bits (v * 257): four lowercase hex digits.
  Reply& component(std::uint8_t v) {
    constexpr char hex[] = "0123456789abcdef";
    const char pair[2] = {hex[v >> 4], hex[v & 0xF]};
    return put(std::string_view(pair, 2)).put(std::string_view(pair, 2));
  }
  Reply& rgb(Rgb c) { return put("rgb:").component(c.r).put("/").component(c.g).put("/").component(c.b); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {bytes_, size_}; }

 private:
  std::uint8_t bytes_[N];
  std::size_t size_ = 0;
};

using ShortReply = Reply<32>;  // cursor position, mode, window size, keyboard flags
using ColorReply = Reply<64>;  // the longest, palette entry 255 ended with ST, is 28 bytes

std::span<const std::uint8_t> constant(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view primary_da = "\x1b[?62;22c";
constexpr std::string_view secondary_da = "\x1b[>1;10;0c";
constexpr std::string_view version = "\x1bP>|quorl-session (ghostty-vt)\x1b\\";
constexpr std::string_view operating_status = "\x1b[0n";
static_assert(version.size() == 32);

constexpr Rgb white{255, 255, 255};
constexpr Rgb black{0, 0, 0};

// What a query of OSC 10, 11 or 12 reports: the override, then the default,
// then (for the cursor) the foreground's, then a fixed colour.
Rgb dynamic_color_now(const vtcore::ColorState& c, std::uint8_t number) {
  switch (number) {
    case 10: return c.foreground.override_color.value_or(c.foreground.default_color.value_or(white));
    case 11: return c.background.override_color.value_or(c.background.default_color.value_or(black));
    default:
      if (c.cursor.override_color) return *c.cursor.override_color;
      if (c.cursor.default_color) return *c.cursor.default_color;
      return c.foreground.override_color.value_or(c.foreground.default_color.value_or(white));
  }
}

}  // namespace

void RespondingHandler::device_attributes(vtcore::DeviceAttributes which) {
  switch (which) {
    case vtcore::DeviceAttributes::Primary: return owner->respond(constant(primary_da));
    case vtcore::DeviceAttributes::Secondary: return owner->respond(constant(secondary_da));
    case vtcore::DeviceAttributes::Tertiary: return;  // no unit id to give
  }
}

void RespondingHandler::device_status(vtcore::DeviceStatus which) {
  switch (which) {
    case vtcore::DeviceStatus::OperatingStatus: return owner->respond(constant(operating_status));
    case vtcore::DeviceStatus::CursorPosition: {
      const vtcore::Terminal& t = *terminal;
      std::uint32_t row = t.screen().cursor().row;
      std::uint32_t col = t.screen().cursor().col;
      if (t.modes().get(vtcore::Mode::Origin)) {
        row = row >= t.region().top ? row - t.region().top : 0;
        col = col >= t.region().left ? col - t.region().left : 0;
      }
      ShortReply r;
      r.put("\x1b[").number(row + 1).put(";").number(col + 1).put("R");
      return owner->respond(r.bytes());
    }
    case vtcore::DeviceStatus::ColorScheme: return;  // the scheme is the client's to tell
  }
}

void RespondingHandler::request_mode(std::uint16_t number) {
  std::uint32_t state = 0;  // not recognised
  if (const auto mode = vtcore::mode_from_number(number, false)) state = terminal->modes().get(*mode) ? 1 : 2;
  ShortReply r;
  r.put("\x1b[?").number(number).put(";").number(state).put("$y");
  owner->respond(r.bytes());
}

void RespondingHandler::size_report(vtcore::SizeReport which) {
  switch (which) {
    case vtcore::SizeReport::TextAreaChars: {
      ShortReply r;
      r.put("\x1b[8;").number(terminal->rows()).put(";").number(terminal->cols()).put("t");
      return owner->respond(r.bytes());
    }
  }
}

void RespondingHandler::xtversion() { owner->respond(constant(version)); }

void RespondingHandler::kitty_keyboard_query() {
  ShortReply r;
  r.put("\x1b[?").number(terminal->screen().kitty.current()).put("u");
  owner->respond(r.bytes());
}

void RespondingHandler::color_queries(std::span<const vtcore::ColorOp> ops, vtcore::OscTerminator term) {
  const std::string_view end = term == vtcore::OscTerminator::Bel ? "\x07" : "\x1b\\";
  const vtcore::ColorState& colors = terminal->colors();
  for (const vtcore::ColorOp& op : ops) {
    if (op.kind != vtcore::ColorOp::Kind::Query) continue;
    ColorReply r;
    if (op.target.kind == vtcore::ColorTarget::Kind::Palette) {
      r.put("\x1b]4;").number(op.target.index).put(";").rgb(colors.palette[op.target.index]).put(end);
    } else if (op.target.kind == vtcore::ColorTarget::Kind::Dynamic && op.target.index >= 10 &&
               op.target.index <= 12) {
      r.put("\x1b]").number(op.target.index).put(";").rgb(dynamic_color_now(colors, op.target.index)).put(end);
    } else {
      continue;  // special colours and the dynamic colours 13-19 are not reported
    }
    owner->respond(r.bytes());
  }
}

}  // namespace quorl::gvt
