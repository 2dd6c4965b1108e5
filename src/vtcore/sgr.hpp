// The SGR parser: a pure function from the parameters of CSI ... m to one
// attribute at a time. Semicolon forms (38;5;n, 38;2;r;g;b) and colon groups
// (4:3, 38:2::r:g:b, 38:2:r:g:b, 58:5:n) both; a colon group after anything
// but 4, 38, 48 and 58 is consumed whole as one unknown attribute. Inline:
// it runs for every coloured stretch of output.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "vtcore/action_params.hpp"
#include "vtcore/sequence.hpp"
#include "vtcore/style.hpp"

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

// What one attribute does to a pen.
constexpr void apply_sgr(Style& pen, const SgrAttribute& attr) {
  using K = SgrAttribute::Kind;
  switch (attr.kind) {
    case K::Reset: pen = Style{}; break;
    case K::Bold: pen.set(Bold, true); break;
    case K::Faint: pen.set(Faint, true); break;
    case K::Italic: pen.set(Italic, true); break;
    case K::Blink: pen.set(Blink, true); break;
    case K::Inverse: pen.set(Inverse, true); break;
    case K::Invisible: pen.set(Invisible, true); break;
    case K::Strikethrough: pen.set(Strikethrough, true); break;
    case K::Overline: pen.set(Overline, true); break;
    case K::ResetBoldFaint:
      pen.set(Bold, false);
      pen.set(Faint, false);
      break;
    case K::ResetItalic: pen.set(Italic, false); break;
    case K::ResetBlink: pen.set(Blink, false); break;
    case K::ResetInverse: pen.set(Inverse, false); break;
    case K::ResetInvisible: pen.set(Invisible, false); break;
    case K::ResetStrikethrough: pen.set(Strikethrough, false); break;
    case K::ResetOverline: pen.set(Overline, false); break;
    case K::Underline: pen.underline = attr.underline; break;
    case K::Foreground: pen.fg = attr.color; break;
    case K::Background: pen.bg = attr.color; break;
    case K::UnderlineColor: pen.underline_color = attr.color; break;
    case K::ResetForeground: pen.fg = Color{}; break;
    case K::ResetBackground: pen.bg = Color{}; break;
    case K::ResetUnderlineColor: pen.underline_color = Color{}; break;
    case K::Unknown: break;
  }
}

namespace sgr_detail {

// The pen as two words: fg and bg in the first, the rest in the second.
using PenBits = std::array<std::uint64_t, 2>;
static_assert(std::endian::native == std::endian::little && offsetof(Style, bg) == 4 && offsetof(Style, flags) == 12);
inline constexpr std::uint16_t edit_codes = 108;

// A parameter below 108 that is not 38, 48 or 58 and has no colon after it
// is an attribute of its own whose effect on the pen is fixed: some bits of
// the pen are kept and the others set to given values. Each such edit is
// derived here from next_sgr and apply_sgr, so the two cannot disagree.
struct PenEdit {
  PenBits keep{};
  PenBits set{};
};

constexpr bool has_own_edit(std::uint16_t p) { return p < edit_codes && p != 38 && p != 48 && p != 58; }

constexpr Style apply_code(Style pen, std::uint16_t p) {
  Sequence s{};
  s.params[0] = p;
  s.param_count = 1;
  apply_sgr(pen, next_sgr(s, 0).attr);
  return pen;
}

constexpr Style filled(std::uint8_t byte) {
  const Color c{static_cast<ColorKind>(byte), byte, byte, byte};
  return {c, c, c, byte, static_cast<Underline>(byte), static_cast<std::uint16_t>(byte * 0x101u)};
}

constexpr std::array<PenEdit, edit_codes> make_edits() {
  std::array<PenEdit, edit_codes> edits{};
  for (std::uint16_t p = 0; p < edit_codes; ++p) {
    if (!has_own_edit(p)) continue;
    const auto zeros = std::bit_cast<PenBits>(apply_code(filled(0x00), p));
    const auto ones = std::bit_cast<PenBits>(apply_code(filled(0xFF), p));
    PenEdit& e = edits[p];
    for (int k = 0; k < 2; ++k) {
      e.keep[k] = ones[k] & ~zeros[k];
      e.set[k] = zeros[k];
    }
    // Kept bits must follow the pen for any pen, not only the two above.
    for (std::uint8_t probe : {std::uint8_t{0x5A}, std::uint8_t{0xA5}, std::uint8_t{0x3C}}) {
      const auto in = std::bit_cast<PenBits>(filled(probe));
      const auto out = std::bit_cast<PenBits>(apply_code(filled(probe), p));
      for (int k = 0; k < 2; ++k)
        if (out[k] != ((in[k] & e.keep[k]) | e.set[k])) throw "an SGR attribute that is not a fixed edit";
    }
  }
  return edits;
}

inline constexpr std::array<PenEdit, edit_codes> edits = make_edits();

// Any other attribute, through the attribute parser; returns the parameters
// it took. Kept out of line, so the common forms above keep the pen in
// registers.
[[gnu::noinline]] constexpr std::size_t apply_other(PenBits& bits, const Sequence& s, std::size_t at) {
  const SgrStep step = next_sgr(s, at);
  Style pen = std::bit_cast<Style>(bits);
  apply_sgr(pen, step.attr);
  bits = std::bit_cast<PenBits>(pen);
  return step.used;
}

}  // namespace sgr_detail

// The pen after a whole SGR sequence: its attributes in turn, and a reset
// when it has no parameters.
constexpr Style apply_sgr(Style pen, const Sequence& s) {
  using namespace sgr_detail;
  if (s.param_count == 0) return Style{};
  PenBits bits = std::bit_cast<PenBits>(pen);
  for (std::size_t i = 0; i < s.param_count;) {
    const std::uint16_t p = s.params[i];
    if (has_own_edit(p) && !s.colon_after(i)) {
      const PenEdit& e = edits[p];
      bits[0] = (bits[0] & e.keep[0]) | e.set[0];
      bits[1] = (bits[1] & e.keep[1]) | e.set[1];
      ++i;
      continue;
    }
    if ((p == 38 || p == 48) && !s.colon_after(i)) {
      // 38;2;r;g;b and 38;5;n (48 the same), well formed, written straight
      // into the colour's half of the first word.
      const std::uint16_t* q = &s.params[i];
      const std::size_t left = s.param_count - i;
      std::uint32_t color = 0;
      std::size_t used = 0;
      if (left >= 5 && q[1] == 2 && is_byte(q[2]) && is_byte(q[3]) && is_byte(q[4])) {
        color = std::bit_cast<std::uint32_t>(rgb_of(q[2], q[3], q[4]));
        used = 5;
      } else if (left >= 3 && q[1] == 5 && is_byte(q[2])) {
        color = std::bit_cast<std::uint32_t>(Color::palette(static_cast<std::uint8_t>(q[2])));
        used = 3;
      }
      if (used != 0) {
        const unsigned shift = p == 38 ? 0 : 32;
        bits[0] = (bits[0] & ~(std::uint64_t{0xFFFFFFFF} << shift)) | std::uint64_t{color} << shift;
        i += used;
        continue;
      }
    }
    i += apply_other(bits, s, i);
  }
  return std::bit_cast<Style>(bits);
}

// `CSI ... m` read straight from its bytes, which start after the `[`: what
// the parser's collecting and apply_sgr() do to the pen, for the forms
// coloured output sends, without collecting the parameters first. It takes
// digits and ';' only, up to the final 'm' within `text`, at most 23
// separators and five digits a parameter, and among the parameters only
// attributes of their own (below 108, not 58) and well-formed `38;5;n`,
// `38;2;r;g;b` and their 48 forms. Returns the bytes up to and including the
// 'm', having applied the sequence to `pen`; anything else returns 0 with
// the pen untouched, and the sequence goes through the parser instead.
// Always inlined into the feed: as a call, saving and restoring its
// registers was an eighth of its instructions.
[[gnu::always_inline]] inline std::size_t apply_sgr_text(Style& pen, std::span<const std::uint8_t> text) {
  using namespace sgr_detail;
  const std::uint8_t* p = text.data();
  const std::uint8_t* const end = p + text.size();
  PenBits bits = std::bit_cast<PenBits>(pen);
  constexpr std::ptrdiff_t max_digits = 5;
  // A parameter starting before this has its digits and the byte after them
  // in the text.
  const std::uint8_t* const roomy = end - std::min<std::ptrdiff_t>(max_digits, end - p);
  std::size_t separators = 0;
  std::uint32_t value = 0;
  bool last = false;  // the parameter read was ended by the 'm'
  // The next parameter into `value`: false when it breaks the form above.
  // One ended by the 'm' without digits is no parameter (`present` false).
  bool present = false;
  const auto param = [&] {
    const std::uint8_t* const start = p;
    std::uint32_t v = 0;
    if (p < roomy) {
      // No end to look out for, and a loop of fixed length the compiler
      // unrolls.
      std::ptrdiff_t n = 0;
#pragma GCC unroll 6
      for (; n <= max_digits; ++n) {
        const unsigned d = static_cast<unsigned>(p[n] - '0');
        if (d > 9) break;
        v = v * 10u + d;
      }
      if (n > max_digits) return false;
      p += n;
    } else {
      while (p != end && static_cast<unsigned>(*p - '0') < 10u) v = v * 10u + (*p++ - '0');
      if (p == end || p - start > max_digits) return false;
    }
    const std::uint8_t b = *p++;
    value = v;
    if (b == ';') {
      present = true;
      ++separators;
      return true;
    }
    last = true;
    present = p - 1 != start;
    return b == 'm';
  };
  // A parameter that must be followed by one more, as a colour's are.
  const auto inner = [&] { return param() && !last; };
  do {
    if (!param()) return 0;
    if (!present) {
      if (separators == 0) bits = {};  // no parameters at all: a reset
      break;
    }
    const std::uint32_t code = value;
    if (code < edit_codes && has_own_edit(static_cast<std::uint16_t>(code))) {
      const PenEdit& e = edits[code];
      bits[0] = (bits[0] & e.keep[0]) | e.set[0];
      bits[1] = (bits[1] & e.keep[1]) | e.set[1];
    } else if (code == 38 || code == 48) {
      if (last || !inner()) return 0;
      std::uint32_t color;
      if (value == 5) {
        if (!param() || !present || value > 255) return 0;
        color = std::bit_cast<std::uint32_t>(Color::palette(static_cast<std::uint8_t>(value)));
      } else if (value == 2) {
        if (!inner()) return 0;
        const std::uint32_t r = value;
        if (!inner()) return 0;
        const std::uint32_t g = value;
        if (!param() || !present || (r | g | value) > 255) return 0;
        color = std::bit_cast<std::uint32_t>(rgb_of(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(g),
                                                    static_cast<std::uint16_t>(value)));
      } else {
        return 0;
      }
      const unsigned shift = code == 38 ? 0 : 32;
      bits[0] = (bits[0] & ~(std::uint64_t{0xFFFFFFFF} << shift)) | std::uint64_t{color} << shift;
    } else if (code < edit_codes) {
      return 0;  // 58 and its forms
    }
    // Anything from 108 on is an attribute nobody knows: it changes nothing.
  } while (!last);
  // Past the 24th parameter the parser drops the whole sequence.
  if (separators >= max_params) return 0;
  std::memcpy(static_cast<void*>(&pen), bits.data(), sizeof pen);  // two stores, where assigning a Style wrote its fields
  return static_cast<std::size_t>(p - text.data());
}

}  // namespace quorl::vtcore
