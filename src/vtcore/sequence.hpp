// The collected escape sequence that ESC and CSI dispatch read: intermediates
// (a private marker first, if any), up to 24 parameters with their separators,
// and the final byte; the key under which the dispatch tables find a rule; and
// the renderings that the warning lines carry. Fixed arrays: no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "vtcore/log.hpp"

namespace quorl::vtcore {

inline constexpr std::size_t max_params = 24;
inline constexpr std::size_t max_intermediates = 4;

struct Sequence {
  std::array<std::uint16_t, max_params> params;  // valid below param_count
  std::uint32_t params_sep = 0;  // bit i: parameter i was ended by ':' rather than ';'
  std::uint8_t param_count = 0;
  std::array<std::uint8_t, max_intermediates> intermediates;  // valid below intermediate_count
  std::uint8_t intermediate_count = 0;
  std::uint8_t final = 0;

  // Parameter i, or `fallback` when the sequence has fewer parameters.
  [[nodiscard]] constexpr std::uint16_t arg(std::size_t i, std::uint16_t fallback) const {
    return i < param_count ? params[i] : fallback;
  }
  [[nodiscard]] constexpr bool colon_after(std::size_t i) const { return (params_sep >> i) & 1u; }
  [[nodiscard]] std::string_view intermediate_text() const {
    return {reinterpret_cast<const char*>(intermediates.data()), intermediate_count};
  }
};

// ---- Dispatch keys --------------------------------------------------------------
// final << 24 | up to three intermediate bytes, first byte highest. Rules for
// one final byte therefore sort together, the exact forms first and the
// "any other intermediates" rule last.

inline constexpr std::uint32_t any_intermediates = 0xFFFFFF;
inline constexpr std::uint32_t unmatchable_intermediates = 0xFFFFFE;  // four bytes: no exact rule

constexpr std::uint32_t dispatch_key(std::uint8_t final, std::string_view intermediates = {}) {
  std::uint32_t low = 0;
  for (char c : intermediates) low = (low << 8) | static_cast<std::uint8_t>(c);
  return (std::uint32_t{final} << 24) | low;
}

constexpr std::uint32_t any_key(std::uint8_t final) { return (std::uint32_t{final} << 24) | any_intermediates; }

inline std::uint32_t dispatch_key(const Sequence& s) {
  if (s.intermediate_count > 3) return (std::uint32_t{s.final} << 24) | unmatchable_intermediates;
  return dispatch_key(s.final, s.intermediate_text());
}

// ---- Renderings for warning lines ------------------------------------------------

// "ESC [ " intermediates " { " parameters separated by ", " " } " final.
void append_csi_rendering(LogMessage& m, const Sequence& s) noexcept;
// The same with each ':' separator kept, for the colon-gate line.
void append_csi_rendering_with_separators(LogMessage& m, const Sequence& s) noexcept;
// "ESC " intermediates " " final.
void append_esc_rendering(LogMessage& m, const Sequence& s) noexcept;
// "{ " intermediate byte values in decimal separated by ", " " }".
void append_intermediate_values(LogMessage& m, const Sequence& s) noexcept;

}  // namespace quorl::vtcore
