// Appends CBOR items (RFC 8949) to a growable byte vector: heads in their shortest
// form, definite lengths only, no tags, floats or byte strings, since nothing the
// protocol writes needs them. Knows nothing of control messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::proto::cbor {

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

inline constexpr std::uint8_t simple_false = 0xF4;
inline constexpr std::uint8_t simple_true = 0xF5;
inline constexpr std::uint8_t simple_null = 0xF6;

class CborWriter {
 public:
  // A head with `argument` in the fewest following bytes (big-endian).
  void head(Major major, std::uint64_t argument);
  void unsigned_int(std::uint64_t v) { head(Major::Unsigned, v); }
  // n >= 0 as major type 0, n < 0 as major type 1 with argument -1-n.
  void signed_int(std::int64_t v);
  void boolean(bool v) { out_.push_back(v ? simple_true : simple_false); }
  void null() { out_.push_back(simple_null); }
  // The caller guarantees valid UTF-8.
  void text(std::string_view utf8);
  void array_head(std::uint64_t count) { head(Major::Array, count); }
  void map_head(std::uint64_t count) { head(Major::Map, count); }
  void byte_string(std::span<const std::uint8_t> b) {
    head(Major::Bytes, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }

  // An array of the values of `b`, each an unsigned integer: one byte for a
  // value below 24, two for the others.
  void byte_values(std::span<const std::uint8_t> b);
  // Room for `n` more bytes, so that a large item is not copied as it grows.
  void reserve(std::size_t n) { out_.reserve(out_.size() + n); }

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return out_; }
  [[nodiscard]] std::vector<std::uint8_t> take() noexcept { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

}  // namespace quorl::proto::cbor
