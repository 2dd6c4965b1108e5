// The SGR parser: a pure function from the parameters of CSI ... m to one
// attribute at a time. Semicolon forms (38;5;n, 38;2;r;g;b) and colon groups
// (4:3, 38:2::r:g:b, 38:2:r:g:b, 58:5:n) both; a colon group after anything
// but 4, 38, 48 and 58 is consumed whole as one unknown attribute. Inline:
// it runs for every coloured stretch of output.
#pragma once

#include <cstdint>

#include "vtcore/action_params.hpp"
#include "vtcore/sequence.hpp"

namespace quorl::vtcore {

struct SgrStep {
  SgrAttribute attr;
  std::uint8_t used;  // parameters consumed, at least 1
};

namespace sgr_detail {

constexpr SgrStep kind(SgrAttribute::Kind k, std::size_t used = 1) {
  return {.attr = {.kind = k, .underline = Underline::None, .color = {}}, .used = static_cast<std::uint8_t>(used)};
}

constexpr SgrStep underline(Underline u, std::size_t used = 1) {
  return {.attr = {.kind = SgrAttribute::Kind::Underline, .underline = u, .color = {}},
          .used = static_cast<std::uint8_t>(used)};
}

constexpr SgrStep color(SgrAttribute::Kind k, Color c, std::size_t used) {
  return {.attr = {.kind = k, .underline = Underline::None, .color = c}, .used = static_cast<std::uint8_t>(used)};
}

constexpr SgrAttribute::Kind color_kind(std::uint16_t p) {
  return p == 38 ? SgrAttribute::Kind::Foreground
         : p == 48 ? SgrAttribute::Kind::Background
                   : SgrAttribute::Kind::UnderlineColor;
}

constexpr bool is_byte(std::uint16_t v) { return v <= 255; }

constexpr Color rgb_of(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  return Color::rgb({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)});
}

// A colon group [38|48|58, type, ...] of `len` parameters starting at `at`.
constexpr SgrStep colon_color(const Sequence& s, std::size_t at, std::size_t len) {
  const auto k = color_kind(s.params[at]);
  const std::uint16_t* p = &s.params[at];
  if (p[1] == 5 && len >= 3 && is_byte(p[2])) return color(k, Color::palette(static_cast<std::uint8_t>(p[2])), len);
  if (p[1] == 2 && len >= 5) {
    // 38:2:r:g:b, or 38:2:colour-space:r:g:b with the colour space ignored.
    const std::uint16_t* c = len >= 6 ? p + 3 : p + 2;
    if (is_byte(c[0]) && is_byte(c[1]) && is_byte(c[2])) return color(k, rgb_of(c[0], c[1], c[2]), len);
  }
  return kind(SgrAttribute::Kind::Unknown, len);
}

// 38;5;n and 38;2;r;g;b. When the values are missing the rest is consumed,
// since it was meant as values; another type consumes itself and the 38.
constexpr SgrStep semicolon_color(const Sequence& s, std::size_t at) {
  const auto k = color_kind(s.params[at]);
  const std::size_t left = s.param_count - at;
  if (left < 2) return kind(SgrAttribute::Kind::Unknown, left);
  const std::uint16_t* p = &s.params[at];
  switch (p[1]) {
    case 5:
      if (left < 3) return kind(SgrAttribute::Kind::Unknown, left);
      if (!is_byte(p[2])) return kind(SgrAttribute::Kind::Unknown, 3);
      return color(k, Color::palette(static_cast<std::uint8_t>(p[2])), 3);
    case 2:
      if (left < 5) return kind(SgrAttribute::Kind::Unknown, left);
      if (!is_byte(p[2]) || !is_byte(p[3]) || !is_byte(p[4])) return kind(SgrAttribute::Kind::Unknown, 5);
      return color(k, rgb_of(p[2], p[3], p[4]), 5);
    default:
      return kind(SgrAttribute::Kind::Unknown, 2);
  }
}

constexpr Underline underline_style(std::uint16_t v) {
  switch (v) {
    case 0: return Underline::None;
    case 2: return Underline::Double;
    case 3: return Underline::Curly;
    case 4: return Underline::Dotted;
    case 5: return Underline::Dashed;
    default: return Underline::Single;  // 1, and every style we do not know
  }
}

}  // namespace sgr_detail

// The attribute that starts at parameter `at` (< param_count) of an SGR sequence.
constexpr SgrStep next_sgr(const Sequence& s, std::size_t at) {
  using K = SgrAttribute::Kind;
  using namespace sgr_detail;
  const std::uint16_t p = s.params[at];
  if (s.colon_after(at) && at + 1 < s.param_count) {
    std::size_t len = 2;
    while (at + len < s.param_count && s.colon_after(at + len - 1)) ++len;
    if (p == 4) return underline(underline_style(s.params[at + 1]), len);
    if (p == 38 || p == 48 || p == 58) return colon_color(s, at, len);
    return kind(K::Unknown, len);
  }
  switch (p) {
    case 0: return kind(K::Reset);
    case 1: return kind(K::Bold);
    case 2: return kind(K::Faint);
    case 3: return kind(K::Italic);
    case 4: return underline(Underline::Single);
    case 5:
    case 6: return kind(K::Blink);
    case 7: return kind(K::Inverse);
    case 8: return kind(K::Invisible);
    case 9: return kind(K::Strikethrough);
    case 21: return underline(Underline::Double);
    case 22: return kind(K::ResetBoldFaint);
    case 23: return kind(K::ResetItalic);
    case 24: return underline(Underline::None);
    case 25: return kind(K::ResetBlink);
    case 27: return kind(K::ResetInverse);
    case 28: return kind(K::ResetInvisible);
    case 29: return kind(K::ResetStrikethrough);
    case 38:
    case 48:
    case 58: return semicolon_color(s, at);
    case 39: return kind(K::ResetForeground);
    case 49: return kind(K::ResetBackground);
    case 53: return kind(K::Overline);
    case 55: return kind(K::ResetOverline);
    case 59: return kind(K::ResetUnderlineColor);
    default: break;
  }
  if (p >= 30 && p <= 37) return color(K::Foreground, Color::palette(static_cast<std::uint8_t>(p - 30)), 1);
  if (p >= 40 && p <= 47) return color(K::Background, Color::palette(static_cast<std::uint8_t>(p - 40)), 1);
  if (p >= 90 && p <= 97) return color(K::Foreground, Color::palette(static_cast<std::uint8_t>(p - 90 + 8)), 1);
  if (p >= 100 && p <= 107) return color(K::Background, Color::palette(static_cast<std::uint8_t>(p - 100 + 8)), 1);
  return kind(K::Unknown);
}

}  // namespace quorl::vtcore
