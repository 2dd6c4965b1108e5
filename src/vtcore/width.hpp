// Display width of a code point in cells: 0 (combines with the previous
// character), 1 or 2. Code points up to 0xFF are width 1, so C0, DEL and C1
// code points that reach printing take a cell like any other character.
#pragma once

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace quorl::vtcore {

namespace width_detail {
inline int lookup(char32_t cp) {
  // Hangul vowels and final consonants of decomposed syllables (how macOS
  // stores Korean file names) join the leading consonant's two cells, as
  // xterm's and the C library's widths have them; the property table gives
  // each a cell of its own.
  if ((cp >= 0x1160 && cp <= 0x11FF) || (cp >= 0xD7B0 && cp <= 0xD7FF)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w > 2 ? 2 : w;
}

// The Basic Multilingual Plane, looked up once per process: the property
// lookup costs more than the rest of printing a character. 64 KiB, shared.
inline const std::array<std::uint8_t, 0x10000>& bmp_table() {
  static const auto table = [] {
    std::array<std::uint8_t, 0x10000> t{};
    for (char32_t cp = 0; cp < 0x10000; ++cp)
      t[cp] = static_cast<std::uint8_t>(cp <= 0xFF ? 1 : lookup(cp));
    return t;
  }();
  return table;
}
}  // namespace width_detail

// The table of the Basic Multilingual Plane itself, for loops over many
// characters: its initialisation is checked once, not per character.
inline const std::uint8_t* bmp_widths() { return width_detail::bmp_table().data(); }

inline int char_width(char32_t cp) {
  if (cp <= 0xFF) return 1;
  if (cp < 0x10000) return width_detail::bmp_table()[cp];
  return width_detail::lookup(cp);
}

}  // namespace quorl::vtcore
