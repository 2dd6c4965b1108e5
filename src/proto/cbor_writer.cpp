/*
 * Appends outgoing CBOR to the writer's byte vector in call order; head() picks the shortest head
 * for a major type and argument, and signed_int, byte_values and text build on it.
 */
#include "proto/cbor_writer.hpp"

namespace quorl::proto::cbor {

void CborWriter::head(Major major, std::uint64_t arg) {
  // The major type fills the top three bits, and the low five hold the argument itself below 24,
  // else 24 to 27 for 1, 2, 4 or 8 following bytes: head(Array, 300) writes 0x99 0x01 0x2C.
  const auto initial = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  int following;
  if (arg < 24) {
    out_.push_back(initial | static_cast<std::uint8_t>(arg));
    return;
  } else if (arg <= 0xFF) {
    out_.push_back(initial | 24);
    following = 1;
  } else if (arg <= 0xFFFF) {
    out_.push_back(initial | 25);
    following = 2;
  } else if (arg <= 0xFFFF'FFFF) {
    out_.push_back(initial | 26);
    following = 4;
  } else {
    out_.push_back(initial | 27);
    following = 8;
  }
  for (int i = following - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void CborWriter::signed_int(std::int64_t v) {
  if (v >= 0) {
    head(Major::Unsigned, static_cast<std::uint64_t>(v));
  } else {
    // -1 - v without overflow for INT64_MIN.
    head(Major::Negative, ~static_cast<std::uint64_t>(v));
  }
}

void CborWriter::byte_values(std::span<const std::uint8_t> b) {
  head(Major::Array, b.size());
  std::size_t wide = 0;
  for (const std::uint8_t v : b) wide += v >= 24;
  const std::size_t at = out_.size();
  // Grows the vector once, by one byte per value plus one more per value of 24 or above, and then
  // writes through a pointer into that new room.
  out_.resize(at + b.size() + wide);
  std::uint8_t* p = out_.data() + at;
  for (const std::uint8_t v : b) {
    if (v < 24) {
      *p++ = v;
    } else {
      *p++ = 24;  // major type 0, one byte follows
      *p++ = v;
    }
  }
}

void CborWriter::text(std::string_view utf8) {
  head(Major::Text, utf8.size());
  out_.insert(out_.end(), utf8.begin(), utf8.end());
}

}  // namespace quorl::proto::cbor
