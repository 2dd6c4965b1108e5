/*
 * Reads and writes length-prefixed frames on a stream descriptor. check_length, length_of and
 * head_of validate a head the same way for both readers. read_whole_frame chains read_head and
 * read_payload on either FrameReader, which reads straight from the descriptor, or
 * FrameStreamReader, which reads ahead into a fixed buffer whose unread bytes lie between begin_
 * and end_. whole_frame_len and encode_head work on bytes already in memory, and FrameWriter
 * refuses an oversize payload before it writes anything.
 */
#include "proto/frame.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace quorl::proto::frame {

using error::ProtoError;

namespace {
// What a payload's buffer starts with before it doubles.
constexpr std::size_t first_read_bytes = 65'536;

// Checked before anything else is read or allocated: a hostile length can't
// make us allocate more than 16 MiB.
expected<void, ProtoError> check_length(std::uint32_t len) {
  // A length of exactly 2^24 is allowed and carries a payload of 2^24 - 1 bytes; anything larger
  // fails with FrameTooLarge.
  if (len > max_frame_len) return unexpected(ProtoError::FrameTooLarge{len, max_frame_len});
  // Zero is reported as an InvalidData I/O error, not as FrameTooLarge.
  if (len == 0) {
    return unexpected(ProtoError::io(base::IoError::custom(
        base::IoErrorKind::InvalidData, "frame length 0 leaves no room for the frame-type byte")));
  }
  return {};
}

std::uint32_t length_of(std::span<const std::uint8_t, 4> b) {
  // Little-endian: the bytes 05 00 00 00 give 5, which is the type byte plus 4 payload bytes.
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

expected<FrameHead, ProtoError> head_of(std::uint32_t len, std::uint8_t type_byte) {
  // Only types 1 to 4 are known. len - 1 cannot wrap, because each caller runs check_length before
  // this and zero has been refused there.
  if (type_byte < 1 || type_byte > 4) return unexpected(ProtoError::UnknownFrameType{type_byte});
  return FrameHead{.type = static_cast<FrameType>(type_byte), .payload_len = len - 1};
}

// A whole frame from either reader: its head, then its payload.
template <class Reader>
expected<Frame, ProtoError> read_whole_frame(Reader& reader) {
  auto head = reader.read_head();
  if (!head) return unexpected(std::move(head.error()));
  auto payload = reader.read_payload(head->payload_len);
  if (!payload) return unexpected(std::move(payload.error()));
  return Frame{.type = head->type, .payload = std::move(*payload)};
}
}  // namespace

// Needs all 5 head bytes before it reads anything. Example: 03 00 00 00 02 aa bb with type Input
// has length 3, which is at most 7 - 4, so it returns 7. Subtracting 4 cannot wrap because at
// least 5 bytes are present.
std::size_t whole_frame_len(FrameType type, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < head_len) return 0;
  const std::uint32_t len = length_of(bytes.first<4>());
  if (!check_length(len) || bytes[4] != static_cast<std::uint8_t>(type) || len > bytes.size() - 4) return 0;
  return 4 + std::size_t{len};
}

expected<FrameHead, ProtoError> FrameReader::read_head() {
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto r = base::read_exact(fd_, len_bytes); !r) return unexpected(ProtoError::io(r.error()));
  const std::uint32_t len = length_of(len_bytes);
  // The length is judged before the type byte is read, so an oversize length fails without
  // consuming further bytes.
  if (auto ok = check_length(len); !ok) return unexpected(std::move(ok.error()));
  std::uint8_t type_byte = 0;
  if (auto r = base::read_exact(fd_, std::span(&type_byte, 1)); !r) {
    return unexpected(ProtoError::io(r.error()));
  }
  return head_of(len, type_byte);
}

expected<std::vector<std::uint8_t>, ProtoError> FrameReader::read_payload(std::size_t payload_len) {
  std::vector<std::uint8_t> payload;
  // The buffer grows with what arrives, doubling, not to what the length
  // announces: a peer that announces 16 MiB and stops costs what it sent.
  for (std::size_t have = 0; have < payload_len;) {
    // For payload_len 200000 the buffer grows to 65536, then 131072, then 200000, the last being
    // the minimum of 200000 and 262144. Each read fills only the newly added part.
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
  return read_whole_frame(*this);
}

std::array<std::uint8_t, 5> encode_head(FrameType type, std::size_t payload_len) noexcept {
  const auto len = static_cast<std::uint32_t>(payload_len + 1);
  return {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24),
          static_cast<std::uint8_t>(type)};
}

expected<void, ProtoError> FrameWriter::write_frame(FrameType type, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  // A nonzero n >> 24 means n is at least 2^24, so n + 1 would exceed max_frame_len. The reported
  // length is clamped to the largest 32-bit value, and a payload of exactly 2^24 bytes reports
  // 2^24 + 1.
  if ((n >> 24) != 0) {
    const std::uint64_t want = std::uint64_t{n} + 1;
    const auto len = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(want, std::numeric_limits<std::uint32_t>::max()));
    return unexpected(ProtoError::FrameTooLarge{len, max_frame_len});
  }
  const auto head = encode_head(type, n);
  // The head and the payload are handed to write_all in one call.
  if (auto r = base::write_all(fd_, head, payload); !r) return unexpected(ProtoError::io(r.error()));
  return {};
}

// Not zeroed: pages are touched only as far as input reaches.
FrameStreamReader::FrameStreamReader(int fd, std::size_t capacity)
    : fd_(fd), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

// Requires want <= capacity_. An empty buffer resets both indices, which regains space without
// copying. When too little room remains after begin_, the unread bytes move to the front; with
// capacity 65536, begin_ 65000, end_ 65530 and want 1000, the 530 bytes move to offset 0.
expected<void, ProtoError> FrameStreamReader::fill(std::size_t want) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ - begin_ < want) {  // keep what is buffered, at the front
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < want) {
    std::array<pollfd, 2> p{{{.fd = fd_, .events = POLLIN, .revents = 0},
                             {.fd = side_fd_, .events = POLLIN, .revents = 0}}};
    // Blocks with no timeout; the side descriptor is polled only while it is set, and EINTR simply
    // polls again.
    if (::poll(p.data(), side_fd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(ProtoError::io(base::IoError::last_os_error()));
    }
    // The side callback runs before the stream is read, whenever the side descriptor reports any
    // event, and returning false stops the watch.
    if (side_fd_ >= 0 && p[1].revents != 0 && !on_side_ready_()) side_fd_ = -1;
    // Only the side descriptor woke the poll, so the loop waits again.
    if (p[0].revents == 0) continue;
    // Reads as much as fits after end_, which may be more than want; the surplus stays buffered
    // for later calls.
    const ssize_t n = ::read(fd_, buf_.get() + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of stream before want bytes arrive is reported as UnexpectedEof, even between frames.
      return unexpected(ProtoError::io(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return unexpected(ProtoError::io(base::IoError::last_os_error()));
    }
  }
  return {};
}

// A second call replaces the watched descriptor and its callback; neither is used until fill
// waits.
void FrameStreamReader::also_watch(int fd, std::function<bool()> on_ready) {
  side_fd_ = fd;
  on_side_ready_ = std::move(on_ready);
}

expected<FrameHead, ProtoError> FrameStreamReader::read_head() {
  if (auto r = fill(4); !r) return unexpected(std::move(r.error()));
  // The length is read in place and checked before fill(5) waits for the type byte.
  const std::uint32_t len = length_of(std::span<const std::uint8_t, 4>(buf_.get() + begin_, 4));
  if (auto ok = check_length(len); !ok) return unexpected(std::move(ok.error()));
  if (auto r = fill(5); !r) return unexpected(std::move(r.error()));
  const std::uint8_t type_byte = buf_[begin_ + 4];
  // Length and type byte are taken together only after both are buffered and valid.
  begin_ += 5;
  return head_of(len, type_byte);
}

expected<std::span<const std::uint8_t>, ProtoError> FrameStreamReader::read_some(std::size_t max) {
  // Returns at once for zero, because fill(1) would otherwise wait for a byte that is not needed.
  if (max == 0) return std::span<const std::uint8_t>{};
  if (auto r = fill(1); !r) return unexpected(std::move(r.error()));
  // Hands out only what is already buffered, capped at max, so bytes of the next frame stay in the
  // buffer.
  const std::size_t n = std::min(max, end_ - begin_);
  const std::span<const std::uint8_t> out(buf_.get() + begin_, n);
  begin_ += n;
  return out;
}

expected<std::span<const std::uint8_t>, ProtoError> FrameStreamReader::read_payload_span(
    std::size_t payload_len, std::vector<std::uint8_t>& spill) {
  // A payload larger than the buffer cannot sit in place, so it is gathered into spill; the span
  // then stays valid while spill is left alone.
  if (payload_len > capacity_) {
    auto payload = read_payload(payload_len);
    if (!payload) return unexpected(std::move(payload.error()));
    spill = std::move(*payload);
    return std::span<const std::uint8_t>(spill);
  }
  // Waits until the whole payload is buffered. The span stays valid only until the next call,
  // since a later fill may move or overwrite these bytes.
  if (auto r = fill(payload_len); !r) return unexpected(std::move(r.error()));
  const std::span<const std::uint8_t> out(buf_.get() + begin_, payload_len);
  begin_ += payload_len;
  return out;
}

expected<std::vector<std::uint8_t>, ProtoError> FrameStreamReader::read_payload(std::size_t payload_len) {
  std::vector<std::uint8_t> payload;
  // Grows with what arrives, not with what the length announces.
  payload.reserve(std::min(payload_len, first_read_bytes));
  while (payload.size() < payload_len) {
    // Asks only for the bytes still missing, so no byte of a following frame is taken.
    auto some = read_some(payload_len - payload.size());
    if (!some) return unexpected(std::move(some.error()));
    payload.insert(payload.end(), some->begin(), some->end());
  }
  return payload;
}

expected<Frame, ProtoError> FrameStreamReader::read_frame() {
  return read_whole_frame(*this);
}

}  // namespace quorl::proto::frame
