// UTF-8 decoding, one byte at a time, with U+FFFD for each maximal subpart of
// an ill-formed sequence (Unicode's substitution practice, as in the WHATWG
// decoder). A sequence split across feeds waits in the decoder. Table-driven:
// a constexpr class per lead byte; no allocation.
#pragma once

#include <array>
#include <cstdint>

namespace quorl::vtcore {

namespace utf8_detail {
struct Lead {
  std::uint8_t length;  // 0 = cannot begin a sequence
  std::uint8_t mask;
  std::uint8_t lower;   // range of the first continuation byte
  std::uint8_t upper;
};
// E0 and F0 exclude overlong forms, ED surrogates, F4 code points past U+10FFFF.
constexpr std::array<Lead, 256> make_lead_table() {
  std::array<Lead, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = {1, 0x7F, 0, 0};
  for (int b = 0xC2; b <= 0xDF; ++b) t[b] = {2, 0x1F, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) t[b] = {3, 0x0F, 0x80, 0xBF};
  t[0xE0].lower = 0xA0;
  t[0xED].upper = 0x9F;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b] = {4, 0x07, 0x80, 0xBF};
  t[0xF0].lower = 0x90;
  t[0xF4].upper = 0x8F;
  return t;
}
inline constexpr std::array<Lead, 256> lead_table = make_lead_table();
}  // namespace utf8_detail

// Whether the bytes from `p` (before `end`) can begin a well-formed
// multi-byte sequence: a lead byte and a first continuation byte in its
// range. Most bytes that cannot are told apart by it without decoding.
inline bool may_start_sequence(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  const utf8_detail::Lead lead = utf8_detail::lead_table[p[0]];
  return lead.length >= 2 && end - p >= 2 &&
         static_cast<std::uint8_t>(p[1] - lead.lower) <= static_cast<std::uint8_t>(lead.upper - lead.lower);
}

// The length of the well-formed multi-byte sequence that starts at `p` and
// ends before `end`, with its code point in `cp`; 0 when the bytes there are
// anything else (the decoder then takes them one at a time).
inline unsigned decode_whole(const std::uint8_t* p, const std::uint8_t* end, char32_t& cp) noexcept {
  const utf8_detail::Lead lead = utf8_detail::lead_table[p[0]];
  const auto continues = [](std::uint32_t b) { return (b & 0xC0u) == 0x80u; };
  // The first continuation byte's range excludes overlong forms, surrogates
  // and code points past U+10FFFF (see make_lead_table).
  const auto first_fits = [&](std::uint32_t b) {
    return static_cast<std::uint8_t>(b - lead.lower) <= static_cast<std::uint8_t>(lead.upper - lead.lower);
  };
  const std::ptrdiff_t room = end - p;
  switch (lead.length) {
    case 2:
      if (room < 2 || !continues(p[1])) return 0;
      cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
      return 2;
    case 3:
      if (room < 3 || !first_fits(p[1]) || !continues(p[2])) return 0;
      cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      return 3;
    case 4:
      if (room < 4 || !first_fits(p[1]) || !continues(p[2]) || !continues(p[3])) return 0;
      cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      return 4;
    default:
      return 0;
  }
}

class Utf8Decoder {
 public:
  enum class Status : std::uint8_t {
    Pending,    // more bytes needed; nothing to handle yet
    CodePoint,  // `cp` is complete
    Invalid,    // `cp` is U+FFFD; when `reprocess` the byte starts afresh
  };
  struct Result {
    Status status;
    char32_t cp;
    bool reprocess;
  };

  [[nodiscard]] bool idle() const { return need_ == 0; }

  Result next(std::uint8_t b) {
    if (need_ == 0) {
      const utf8_detail::Lead lead = utf8_detail::lead_table[b];
      switch (lead.length) {
        case 1: return {Status::CodePoint, b, false};
        case 0: return {Status::Invalid, replacement, false};
        default:
          need_ = static_cast<std::uint8_t>(lead.length - 1);
          cp_ = b & lead.mask;
          lower_ = lead.lower;
          upper_ = lead.upper;
          return {Status::Pending, 0, false};
      }
    }
    if (b < lower_ || b > upper_) {
      reset();
      return {Status::Invalid, replacement, true};
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    cp_ = (cp_ << 6) | (b & 0x3Fu);
    if (--need_ != 0) return {Status::Pending, 0, false};
    const char32_t cp = cp_;
    reset();
    return {Status::CodePoint, cp, false};
  }

  void reset() {
    need_ = 0;
    cp_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }

  static constexpr char32_t replacement = 0xFFFD;

 private:
  std::uint32_t cp_ = 0;
  std::uint8_t need_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
};

}  // namespace quorl::vtcore
