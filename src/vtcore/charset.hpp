// Character sets: the designations of G0-G3, the sets invoked into GL and GR,
// a pending single shift, and the mapping applied when a character is printed.
#pragma once

#include <array>
#include <cstdint>

namespace quorl::vtcore {

enum class Charset : std::uint8_t { Utf8, Ascii, British, DecSpecial };
enum class CharsetSlot : std::uint8_t { G0, G1, G2, G3 };
enum class CharsetBank : std::uint8_t { GL, GR };

struct CharsetState {
  std::array<Charset, 4> g{Charset::Utf8, Charset::Utf8, Charset::Utf8, Charset::Utf8};
  CharsetSlot gl = CharsetSlot::G0;
  CharsetSlot gr = CharsetSlot::G2;
  bool single_shift_pending = false;
  CharsetSlot single_shift = CharsetSlot::G2;  // meaningful while pending

  [[nodiscard]] Charset at(CharsetSlot s) const { return g[static_cast<std::size_t>(s)]; }
  friend bool operator==(const CharsetState&, const CharsetState&) = default;
};

// DEC Special Graphics for 0x60-0x7E (vt100 line drawing), as Unicode.
inline constexpr std::array<char32_t, 31> dec_special_graphics{
    U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0', U'\u00B1',
    U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C', U'\u23BA',
    U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534', U'\u252C',
    U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7'};

// The character that `cp` stands for in `set`. Only 7-bit characters change.
constexpr char32_t map_charset(Charset set, char32_t cp) {
  switch (set) {
    case Charset::Utf8:
    case Charset::Ascii:
      return cp;
    case Charset::British:
      return cp == U'#' ? U'\u00A3' : cp;
    case Charset::DecSpecial:
      return (cp >= 0x60 && cp <= 0x7E) ? dec_special_graphics[cp - 0x60] : cp;
  }
  return cp;
}

}  // namespace quorl::vtcore
