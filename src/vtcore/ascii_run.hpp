// Runs of printable ASCII (0x20-0x7E), the ground state's hot loop: where one
// ends, and its bytes written out as cells. Sixteen bytes at a time with SSE2
// (every x86-64 has it) or NEON, AVX2 where the processor has it, and eight
// bytes a word elsewhere.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "vtcore/cell.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace quorl::vtcore {

namespace ascii_detail {

// Bytes [from, n) scanned 32 at a time with AVX2 when the processor has it,
// 16 otherwise; the last block overlaps the previous one instead of reading
// past n. Needs n >= 16.
std::size_t printable_run_end_wide(const std::uint8_t* p, std::size_t from, std::size_t n) noexcept;

inline std::size_t printable_run_end_words(const std::uint8_t* p, std::size_t j, std::size_t n) noexcept {
  // In a word with a byte below 0x20 or above 0x7E, one of the two
  // expressions has that byte's high bit set (a borrow or carry can add bits
  // above it, which only ends the word loop early).
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  for (; j + 8 <= n; j += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + j, sizeof w);
    const std::uint64_t below = (w - ones * 0x20) & ~w & high;
    const std::uint64_t above = ((w + ones) | w) & high;
    if ((below | above) != 0) break;
  }
  while (j < n && p[j] >= 0x20 && p[j] < 0x7F) ++j;
  return j;
}

#if defined(__SSE2__)
// Bit i set where byte i of the 16 at p is not printable: adding 0x60 maps
// 0x20-0x7E onto -128..-34 as signed bytes and every other byte above -34.
inline unsigned unprintable_mask16(const std::uint8_t* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i t = _mm_add_epi8(v, _mm_set1_epi8(0x60));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(t, _mm_set1_epi8(-34))));
}
#elif defined(__ARM_NEON)
// Whether any of the 16 bytes at p is not printable.
inline bool any_unprintable16(const std::uint8_t* p) noexcept {
  const uint8x16_t v = vld1q_u8(p);
  const uint8x16_t bad = vorrq_u8(vcltq_u8(v, vdupq_n_u8(0x20)), vcgtq_u8(v, vdupq_n_u8(0x7E)));
  return vmaxvq_u8(bad) != 0;
}
#endif

}  // namespace ascii_detail

// The first index at or after `from` whose byte is not printable ASCII.
inline std::size_t printable_run_end(std::span<const std::uint8_t> bytes, std::size_t from) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
#if defined(__SSE2__)
  if (n - from >= 16) {
    // Most runs end in their first sixteen bytes: answered inline.
    if (const unsigned bad = ascii_detail::unprintable_mask16(p + from); bad != 0)
      return from + static_cast<std::size_t>(std::countr_zero(bad));
    return ascii_detail::printable_run_end_wide(p, from + 16, n);
  }
#elif defined(__ARM_NEON)
  std::size_t j = from;
  while (j + 16 <= n && !ascii_detail::any_unprintable16(p + j)) j += 16;
  return ascii_detail::printable_run_end_words(p, j, n);
#endif
  return ascii_detail::printable_run_end_words(p, from, n);
}

// How many of the 16 bytes at p are printable ASCII before the first that
// is not (16 when all are).
inline std::size_t printable_prefix16(const std::uint8_t* p) noexcept {
#if defined(__SSE2__)
  return static_cast<std::size_t>(std::countr_zero(ascii_detail::unprintable_mask16(p) | 0x10000u));
#elif defined(__ARM_NEON)
  return ascii_detail::any_unprintable16(p) ? ascii_detail::printable_run_end_words(p, 0, 16) : 16;
#else
  return ascii_detail::printable_run_end_words(p, 0, 16);
#endif
}

// Writes n cells, each `blank` (a cell without code point: its style,
// protection and narrow width) with the next byte of `run` as code point.
void write_ascii_cells(Cell* cells, const std::uint8_t* run, std::size_t n, Cell blank) noexcept;

// write_ascii_cells() of the printable ASCII at the front of `text`, at most
// `limit` bytes (16 <= limit, all readable); returns how many. Where the
// processor allows, finding the run's end and writing it are one pass.
std::size_t write_ascii_prefix(Cell* cells, const std::uint8_t* text, std::size_t limit, Cell blank) noexcept;

namespace ascii_detail {
// The ways write_ascii_prefix() has, each needing the ones before it.
enum class Isa : std::uint8_t { Portable, Avx2 };
// The last one this processor allows: the one write_ascii_prefix() takes.
Isa best_isa() noexcept;
// write_ascii_prefix() in a way the processor allows: tests run each.
std::size_t write_ascii_prefix_as(Isa isa, Cell* cells, const std::uint8_t* text, std::size_t limit,
                                  Cell blank) noexcept;
}  // namespace ascii_detail

}  // namespace quorl::vtcore
