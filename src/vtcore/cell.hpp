// One cell of a row: 8 bytes. A zeroed Cell is blank (no code point, narrow,
// default style, unprotected). The style id refers to the owning screen's
// StyleTable and holds one reference there while it is not 0.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace quorl::vtcore {

// How a cell takes part in a character's width. A wide character is a Wide
// cell followed by a SpacerTail; a wide character that did not fit at the end
// of a soft-wrapped row leaves a SpacerHead there and continues on the next row.
enum class Width : std::uint8_t { Narrow = 0, Wide = 1, SpacerTail = 2, SpacerHead = 3 };

// Without member initialisers, so that a buffer of value-initialised cells
// (Cell{}, make_unique<Cell[]>) is zeroed in one pass, not a bit-field at a time.
struct Cell {
  std::uint32_t cp : 21;        // code point; 0 = nothing written
  std::uint32_t width : 2;      // Width
  std::uint32_t protect : 1;    // survives selective and ISO-protected erases
  std::uint32_t grapheme : 1;   // extra code points wait in the row's extras
  std::uint32_t unused : 7;
  std::uint32_t style;          // StyleTable id; 0 = default style, no link

  [[nodiscard]] Width width_class() const { return static_cast<Width>(width); }
  [[nodiscard]] bool has_text() const { return cp != 0; }
  // Nothing written, default style, no part of a wide character: what a cell
  // is before anything reaches it.
  [[nodiscard]] bool is_blank() const { return cp == 0 && width == 0 && style == 0; }
};
static_assert(sizeof(Cell) == 8 && std::is_trivially_default_constructible_v<Cell>);

// The fields' bits in a cell read as one little-endian word, for the
// questions asked of many cells at once.
inline constexpr std::uint64_t cell_cp_bits = (std::uint64_t{1} << 21) - 1;
inline constexpr std::uint64_t cell_width_bits = std::uint64_t{3} << 21;
inline constexpr std::uint64_t cell_protect_bit = std::uint64_t{1} << 23;
// Clang before 15 cannot bit_cast bit-fields in a constant expression; the
// GCC builds check the layout.
#if !defined(__clang__) || __clang_major__ >= 15
static_assert([] {
  Cell c{};
  c.cp = 0x1FFFFF;
  c.width = 3;
  c.protect = 1;
  return std::bit_cast<std::uint64_t>(c) == (cell_cp_bits | cell_width_bits | cell_protect_bit);
}());
#endif

#if defined(__SSE2__)
// Two cells, as one register: the style is the high 32 bits of each half.
inline __m128i load_two_cells(const Cell* cells) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const void*>(cells)));
}
#endif

// The bits of the cells OR-ed together, four cells a round, without an
// early exit: a cheap question about a short stretch of a row.
inline std::uint64_t cell_bits_or(const Cell* cells, std::size_t n) noexcept {
  static_assert(std::endian::native == std::endian::little);
  const auto bits = [&](std::size_t i) {
    std::uint64_t v;
    std::memcpy(&v, static_cast<const void*>(&cells[i]), sizeof v);
    return v;
  };
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) acc |= bits(i) | bits(i + 1) | bits(i + 2) | bits(i + 3);
  for (; i < n; ++i) acc |= bits(i);
  return acc;
}

// Whether any of the cells is part of a wide character.
inline bool any_wide(const Cell* cells, std::size_t n) noexcept {
  return (cell_bits_or(cells, n) & cell_width_bits) != 0;
}

// Whether any of the cells holds a style other than the default (the style
// is a cell's high 32 bits).
inline bool any_styled(const Cell* cells, std::size_t n) noexcept { return (cell_bits_or(cells, n) >> 32) != 0; }

// any_styled() of the first n <= 8 of eight cells that the caller knows are
// there: all eight are read and those past n masked off, so that the length
// of a word printed over a row costs no branch.
inline bool any_styled_of_eight(const Cell* cells, std::size_t n) noexcept {
  unsigned styled = 0;
#if defined(__SSE2__)
  const auto load = [&](std::size_t i) { return _mm_castsi128_ps(load_two_cells(cells + i)); };
  const auto blank = [](__m128 styles) {
    return static_cast<unsigned>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(styles), _mm_setzero_si128()))));
  };
  // The styles are the odd 32-bit lanes of two cells a register.
  styled = ~(blank(_mm_shuffle_ps(load(0), load(2), _MM_SHUFFLE(3, 1, 3, 1))) |
             blank(_mm_shuffle_ps(load(4), load(6), _MM_SHUFFLE(3, 1, 3, 1))) << 4);
#else
  for (std::size_t i = 0; i < 8; ++i) styled |= unsigned{cells[i].style != 0} << i;
#endif
  return (styled & ((1u << n) - 1u)) != 0;
}

// The first of the cells that holds a style, looked for eight cells a round;
// n when none does.
inline std::size_t first_styled(const Cell* cells, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i + 8 <= n && !any_styled(cells + i, 8)) i += 8;
  while (i < n && cells[i].style == 0) ++i;
  return i;
}

}  // namespace quorl::vtcore
