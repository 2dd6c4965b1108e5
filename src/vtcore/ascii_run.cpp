#include "vtcore/ascii_run.hpp"

#include <algorithm>
#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorl::vtcore::ascii_detail {

#if defined(__SSE2__)
namespace {

// The block that ends at n, overlapping bytes already scanned, whose bits
// below `from` are dropped.
std::size_t last_block(const std::uint8_t* p, std::size_t from, std::size_t n) noexcept {
  if (from >= n) return n;
  const std::size_t q = n - 16;
  const unsigned bad = unprintable_mask16(p + q) & ~((1u << (from - q)) - 1u);
  return bad != 0 ? q + static_cast<std::size_t>(std::countr_zero(bad)) : n;
}

std::size_t wide_sse2(const std::uint8_t* p, std::size_t j, std::size_t n) noexcept {
  for (; j + 16 <= n; j += 16) {
    if (const unsigned bad = unprintable_mask16(p + j); bad != 0)
      return j + static_cast<std::size_t>(std::countr_zero(bad));
  }
  return last_block(p, j, n);
}

__attribute__((target("avx2"))) std::size_t wide_avx2(const std::uint8_t* p, std::size_t j, std::size_t n) noexcept {
  const __m256i shift = _mm256_set1_epi8(0x60);
  const __m256i limit = _mm256_set1_epi8(-34);
  for (; j + 32 <= n; j += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
    const auto bad = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_add_epi8(v, shift), limit)));
    if (bad != 0) return j + static_cast<std::size_t>(std::countr_zero(bad));
  }
  return wide_sse2(p, j, n);
}

}  // namespace

std::size_t printable_run_end_wide(const std::uint8_t* p, std::size_t from, std::size_t n) noexcept {
  // A test of a bit libgcc set at start-up: no indirect call on the hot path.
  if (__builtin_cpu_supports("avx2")) return wide_avx2(p, from, n);
  return wide_sse2(p, from, n);
}
#else
std::size_t printable_run_end_wide(const std::uint8_t* p, std::size_t from, std::size_t n) noexcept {
  return printable_run_end_words(p, from, n);
}
#endif

}  // namespace quorl::vtcore::ascii_detail

namespace quorl::vtcore {

namespace {

// The code point is the low bits of a cell's first word (g++ allocates
// bit-fields from the low bits on little-endian targets), so a cell is the
// blank's bits with the byte added.
static_assert(std::endian::native == std::endian::little && sizeof(Cell) == 8);

void cells_words(Cell* cells, const std::uint8_t* run, std::size_t i, std::size_t n, std::uint64_t base) noexcept {
  for (; i < n; ++i) {
    const std::uint64_t v = base | run[i];
    std::memcpy(static_cast<void*>(&cells[i]), &v, sizeof v);
  }
}

#if defined(__SSE2__)
void cells_sse2(Cell* cells, const std::uint8_t* run, std::size_t n, std::uint64_t base) noexcept {
  const __m128i b = _mm_set1_epi64x(static_cast<long long>(base));
  const __m128i z = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + i));
    const __m128i half[2] = {_mm_unpacklo_epi8(v, z), _mm_unpackhi_epi8(v, z)};
    auto* out = reinterpret_cast<__m128i*>(&cells[i]);
    for (int h = 0; h < 2; ++h) {
      const __m128i quarter[2] = {_mm_unpacklo_epi16(half[h], z), _mm_unpackhi_epi16(half[h], z)};
      for (int q = 0; q < 2; ++q) {
        _mm_storeu_si128(out++, _mm_or_si128(_mm_unpacklo_epi32(quarter[q], z), b));
        _mm_storeu_si128(out++, _mm_or_si128(_mm_unpackhi_epi32(quarter[q], z), b));
      }
    }
  }
  cells_words(cells, run, i, n, base);
}

// Sixteen cells from the sixteen bytes in v.
__attribute__((target("avx2"), always_inline)) inline void cells16_avx2(Cell* cells, __m128i v, __m256i b) noexcept {
  auto* out = reinterpret_cast<__m256i*>(cells);
  _mm256_storeu_si256(out, _mm256_or_si256(_mm256_cvtepu8_epi64(v), b));
  _mm256_storeu_si256(out + 1, _mm256_or_si256(_mm256_cvtepu8_epi64(_mm_srli_si128(v, 4)), b));
  _mm256_storeu_si256(out + 2, _mm256_or_si256(_mm256_cvtepu8_epi64(_mm_srli_si128(v, 8)), b));
  _mm256_storeu_si256(out + 3, _mm256_or_si256(_mm256_cvtepu8_epi64(_mm_srli_si128(v, 12)), b));
}

// Four cells from the four bytes at run + at.
__attribute__((target("avx2"), always_inline)) inline void cells4_avx2(Cell* cells, const std::uint8_t* run,
                                                                      std::size_t at, __m256i b) noexcept {
  std::uint32_t four;
  std::memcpy(&four, run + at, sizeof four);
  const __m128i v = _mm_cvtsi32_si128(static_cast<int>(four));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(&cells[at]), _mm256_or_si256(_mm256_cvtepu8_epi64(v), b));
}

__attribute__((target("avx2"))) void cells_avx2(Cell* cells, const std::uint8_t* run, std::size_t n,
                                                std::uint64_t base) noexcept {
  const __m256i b = _mm256_set1_epi64x(static_cast<long long>(base));
  // The last cells are written over some written already, where the run
  // ends, and a short run (a word) takes four such stores: no loop whose
  // exit depends on the run's length, which varies word by word.
  if (n >= 16) {
    const auto* bytes = reinterpret_cast<const __m128i*>(run);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) cells16_avx2(&cells[i], _mm_loadu_si128(bytes + i / 16), b);
    if (i < n) cells16_avx2(&cells[n - 16], _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + n - 16)), b);
  } else if (n >= 4) {
    cells4_avx2(cells, run, 0, b);
    cells4_avx2(cells, run, std::min<std::size_t>(4, n - 4), b);
    cells4_avx2(cells, run, std::min<std::size_t>(8, n - 4), b);
    cells4_avx2(cells, run, n - 4, b);
  } else {
    cells_words(cells, run, 0, n, base);
  }
}

__attribute__((target("avx2"))) std::size_t prefix_avx2(Cell* cells, const std::uint8_t* text, std::size_t limit,
                                                        std::uint64_t base) noexcept {
  const __m256i b = _mm256_set1_epi64x(static_cast<long long>(base));
  const auto load = [text](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)); };
  std::size_t end = limit;
  std::size_t k = 0;
  for (; k + 16 <= limit; k += 16) {
    const __m128i v = load(k);
    if (const unsigned bad = ascii_detail::unprintable_mask16(text + k); bad != 0) {
      end = k + static_cast<std::size_t>(std::countr_zero(bad));
      break;
    }
    cells16_avx2(&cells[k], v, b);
  }
  if (k + 16 > limit && k < limit) {
    // The last bytes, in the block that ends at the limit.
    const std::size_t q = limit - 16;
    const unsigned bad = ascii_detail::unprintable_mask16(text + q) & ~((1u << (k - q)) - 1u);
    if (bad != 0) end = q + static_cast<std::size_t>(std::countr_zero(bad));
  }
  if (end < 16) {
    cells_words(cells, text, 0, end, base);
  } else if (end % 16 != 0) {
    // The cells written last end where the run does, over some written
    // already: no loop over a tail of unknown length.
    cells16_avx2(&cells[end - 16], load(end - 16), b);
  }
  return end;
}
#elif defined(__ARM_NEON)
void cells_neon(Cell* cells, const std::uint8_t* run, std::size_t n, std::uint64_t base) noexcept {
  const uint64x2_t b = vdupq_n_u64(base);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint16x8_t v = vmovl_u8(vld1_u8(run + i));
    const uint32x4_t quarter[2] = {vmovl_u16(vget_low_u16(v)), vmovl_u16(vget_high_u16(v))};
    auto* out = reinterpret_cast<std::uint64_t*>(&cells[i]);
    for (int q = 0; q < 2; ++q) {
      vst1q_u64(out, vorrq_u64(vmovl_u32(vget_low_u32(quarter[q])), b));
      vst1q_u64(out + 2, vorrq_u64(vmovl_u32(vget_high_u32(quarter[q])), b));
      out += 4;
    }
  }
  cells_words(cells, run, i, n, base);
}
#endif

}  // namespace

void write_ascii_cells(Cell* cells, const std::uint8_t* run, std::size_t n, Cell blank) noexcept {
  const auto base = std::bit_cast<std::uint64_t>(blank);
#if defined(__SSE2__)
  if (__builtin_cpu_supports("avx2")) return cells_avx2(cells, run, n, base);
  cells_sse2(cells, run, n, base);
#elif defined(__ARM_NEON)
  cells_neon(cells, run, n, base);
#else
  cells_words(cells, run, 0, n, base);
#endif
}

namespace ascii_detail {

Isa best_isa() noexcept {
#if defined(__SSE2__)
  if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
#endif
  return Isa::Portable;
}

std::size_t write_ascii_prefix_as(Isa isa, Cell* cells, const std::uint8_t* text, std::size_t limit,
                                  Cell blank) noexcept {
  switch (isa) {
#if defined(__SSE2__)
    case Isa::Avx2: return prefix_avx2(cells, text, limit, std::bit_cast<std::uint64_t>(blank));
#endif
    default: break;
  }
  const std::size_t n = printable_run_end({text, limit}, 0);
  write_ascii_cells(cells, text, n, blank);
  return n;
}

}  // namespace ascii_detail

std::size_t write_ascii_prefix(Cell* cells, const std::uint8_t* text, std::size_t limit, Cell blank) noexcept {
#if defined(__SSE2__)
  if (__builtin_cpu_supports("avx2")) return prefix_avx2(cells, text, limit, std::bit_cast<std::uint64_t>(blank));
#endif
  return ascii_detail::write_ascii_prefix_as(ascii_detail::Isa::Portable, cells, text, limit, blank);
}

}  // namespace quorl::vtcore
