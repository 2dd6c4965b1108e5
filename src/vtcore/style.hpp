// The graphic rendition of a cell (the pen): three colours, eight flags and an
// underline style. A value-initialised Style is the default pen.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "vtcore/color.hpp"

namespace quorl::vtcore {

enum class Underline : std::uint8_t { None, Single, Double, Curly, Dotted, Dashed };

// Bits of Style::flags.
enum StyleFlag : std::uint8_t {
  Bold = 1u << 0,
  Italic = 1u << 1,
  Faint = 1u << 2,
  Blink = 1u << 3,
  Inverse = 1u << 4,
  Invisible = 1u << 5,
  Strikethrough = 1u << 6,
  Overline = 1u << 7,
};

struct Style {
  Color fg{};
  Color bg{};
  Color underline_color{};
  std::uint8_t flags = 0;
  Underline underline = Underline::None;
  std::uint16_t reserved = 0;  // keeps the value padding-free, so hashing bytes is sound

  [[nodiscard]] constexpr bool has(StyleFlag f) const { return (flags & f) != 0; }
  constexpr void set(StyleFlag f, bool on) {
    flags = static_cast<std::uint8_t>(on ? (flags | f) : (flags & ~f));
  }
  [[nodiscard]] constexpr bool is_default() const { return *this == Style{}; }
  // As two words, for the reason Color's is one.
  friend constexpr bool operator==(const Style& a, const Style& b) {
    using Words = std::array<std::uint64_t, 2>;
    const auto x = std::bit_cast<Words>(a);
    const auto y = std::bit_cast<Words>(b);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};
static_assert(sizeof(Style) == 16);

}  // namespace quorl::vtcore
