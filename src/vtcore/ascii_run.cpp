#include "vtcore/ascii_run.hpp"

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
