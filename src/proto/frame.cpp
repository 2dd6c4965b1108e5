#include "proto/frame.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quorl::proto::frame {

using error::ProtoError;

namespace {
// What a payload's buffer starts with before it doubles.
constexpr std::size_t first_read_bytes = 65'536;
}  // namespace

expected<FrameHead, ProtoError> FrameReader::read_head() {
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto r = base::read_exact(fd_, len_bytes); !r) return unexpected(ProtoError::io(r.error()));
  const std::uint32_t len = std::uint32_t{len_bytes[0]} | (std::uint32_t{len_bytes[1]} << 8) |
                            (std::uint32_t{len_bytes[2]} << 16) | (std::uint32_t{len_bytes[3]} << 24);
  // Checked before anything else is read or allocated: a hostile length can't
  // make us allocate more than 16 MiB.
  if (len > max_frame_len) return unexpected(ProtoError::FrameTooLarge{len, max_frame_len});
  if (len == 0) {
    return unexpected(ProtoError::io(base::IoError::custom(
        base::IoErrorKind::InvalidData, "frame length 0 leaves no room for the frame-type byte")));
  }
  std::uint8_t type_byte = 0;
  if (auto r = base::read_exact(fd_, std::span(&type_byte, 1)); !r) {
    return unexpected(ProtoError::io(r.error()));
  }
  if (type_byte < 1 || type_byte > 4) return unexpected(ProtoError::UnknownFrameType{type_byte});
  return FrameHead{.type = static_cast<FrameType>(type_byte), .payload_len = len - 1};
}

expected<std::vector<std::uint8_t>, ProtoError> FrameReader::read_payload(std::size_t payload_len) {
  std::vector<std::uint8_t> payload;
  // The buffer grows with what arrives, doubling, not to what the length
  // announces: a peer that announces 16 MiB and stops costs what it sent.
  for (std::size_t have = 0; have < payload_len;) {
    const std::size_t next = std::min(payload_len, have == 0 ? first_read_bytes : 2 * have);
    payload.resize(next);
    if (auto r = base::read_exact(fd_, std::span(payload).subspan(have)); !r) {
      return unexpected(ProtoError::io(r.error()));
    }
    have = next;
  }
  return payload;
}

expected<Frame, ProtoError> FrameReader::read_frame() {
  auto head = read_head();
  if (!head) return unexpected(std::move(head.error()));
  auto payload = read_payload(head->payload_len);
  if (!payload) return unexpected(std::move(payload.error()));
  return Frame{.type = head->type, .payload = std::move(*payload)};
}

std::array<std::uint8_t, 5> encode_head(FrameType type, std::size_t payload_len) noexcept {
  const auto len = static_cast<std::uint32_t>(payload_len + 1);
  return {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24),
          static_cast<std::uint8_t>(type)};
}

expected<void, ProtoError> FrameWriter::write_frame(FrameType type, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if ((n >> 24) != 0) {
    const std::uint64_t want = std::uint64_t{n} + 1;
    const auto len = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(want, std::numeric_limits<std::uint32_t>::max()));
    return unexpected(ProtoError::FrameTooLarge{len, max_frame_len});
  }
  const auto head = encode_head(type, n);
  if (auto r = base::write_all(fd_, head, payload); !r) return unexpected(ProtoError::io(r.error()));
  return {};
}

}  // namespace quorl::proto::frame
