// Colour values of the terminal core: an RGB triple, a cell colour (none, a
// palette index or RGB) and the default 256-entry palette. Plain values; they
// know nothing of cells, rows or screens.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace quorl::vtcore {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend constexpr bool operator==(Rgb, Rgb) = default;
};

enum class ColorKind : std::uint8_t { None, Palette, Rgb };

// A zeroed Color is "none" (the terminal's default colour). For a palette
// colour `r` holds the index; g and b stay 0 so equal colours compare equal.
struct Color {
  ColorKind kind = ColorKind::None;
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color palette(std::uint8_t index) { return {ColorKind::Palette, index, 0, 0}; }
  static constexpr Color rgb(Rgb c) { return {ColorKind::Rgb, c.r, c.g, c.b}; }
  [[nodiscard]] constexpr bool is_none() const { return kind == ColorKind::None; }
  [[nodiscard]] constexpr std::uint8_t index() const { return r; }
  // As one word: member by member, each byte is a branch the processor
  // mispredicts on a stream of colours.
  friend constexpr bool operator==(Color lhs, Color rhs) {
    return std::bit_cast<std::uint32_t>(lhs) == std::bit_cast<std::uint32_t>(rhs);
  }
};
static_assert(sizeof(Color) == 4);

using Palette = std::array<Rgb, 256>;

// The palette at creation, which colour queries report and palette resets
// return to. Entries 0-7 are the "Tomorrow Night" scheme (black its
// background 1d/1f/21, red cc/66/66, white its foreground c5/c8/c6) and 8-15
// its "Bright" variant, so entry 1 is the red that clients of the terminal
// application expect; 16-231 are xterm's 6x6x6 cube (levels 0, 95, 135, ...,
// 255) and 232-255 xterm's 24 greys (8, 18, ..., 238).
constexpr Palette default_palette() {
  Palette p{};
  constexpr std::array<Rgb, 16> base{{
      {0x1d, 0x1f, 0x21}, {0xcc, 0x66, 0x66}, {0xb5, 0xbd, 0x68}, {0xf0, 0xc6, 0x74},
      {0x81, 0xa2, 0xbe}, {0xb2, 0x94, 0xbb}, {0x8a, 0xbe, 0xb7}, {0xc5, 0xc8, 0xc6},
      {0x66, 0x66, 0x66}, {0xd5, 0x4e, 0x53}, {0xb9, 0xca, 0x4a}, {0xe7, 0xc5, 0x47},
      {0x7a, 0xa6, 0xda}, {0xc3, 0x97, 0xd8}, {0x70, 0xc0, 0xb1}, {0xea, 0xea, 0xea},
  }};
  for (std::size_t i = 0; i < base.size(); ++i) p[i] = base[i];
  constexpr std::array<std::uint8_t, 6> level{0, 95, 135, 175, 215, 255};
  std::size_t i = 16;
  for (std::uint8_t r : level)
    for (std::uint8_t g : level)
      for (std::uint8_t b : level) p[i++] = {r, g, b};
  for (int k = 0; k < 24; ++k) {
    const auto v = static_cast<std::uint8_t>(8 + 10 * k);
    p[i++] = {v, v, v};
  }
  return p;
}

}  // namespace quorl::vtcore
