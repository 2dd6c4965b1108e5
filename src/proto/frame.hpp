// Frames on the control socket: a 32-bit little-endian length (type byte plus
// payload), one frame-type byte, the payload. FrameReader and FrameWriter keep no
// state and no buffer: the socket position is the only state, so bytes after a
// frame stay in the socket for the next call. FrameStreamReader reads ahead, for
// a stream that it alone reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/expected.hpp"
#include "proto/error.hpp"

namespace quorl::proto::frame {

inline constexpr std::uint32_t max_frame_len = 16'777'216;  // 2^24, largest length field
// The same value under the wire format's own upper-case name.
inline constexpr std::uint32_t MAX_FRAME_LEN = max_frame_len;

enum class FrameType : std::uint8_t {
  Control = 1,
  Input = 2,
  Output = 3,
  Replay = 4,
};

struct Frame {
  FrameType type;
  std::vector<std::uint8_t> payload;
};

// A frame's type and the length of the payload that follows it on the stream.
struct FrameHead {
  FrameType type;
  std::size_t payload_len;
};

// Reads frames from a borrowed stream descriptor (socket or pipe).
class FrameReader {
 public:
  explicit FrameReader(int fd) noexcept : fd_(fd) {}
  // Reads exactly one frame. After any failure the stream sits inside a frame
  // and cannot be read further.
  expected<Frame, error::ProtoError> read_frame();
  // The same in two steps, for a caller that takes the payload off the stream
  // itself (streaming it on as it arrives): the checked head, then, unless the
  // caller reads them, exactly `payload_len` bytes.
  expected<FrameHead, error::ProtoError> read_head();
  expected<std::vector<std::uint8_t>, error::ProtoError> read_payload(std::size_t payload_len);

 private:
  int fd_;
};

// Reads frames from a borrowed stream that nothing else reads, taking what the
// stream holds in one read: a small frame costs one read, not three. It waits
// in poll for input only, where a blocking read would also be woken each time
// the peer takes in what this side wrote on the same socket. Checks and errors
// are those of FrameReader; after a failure nothing more can be read.
class FrameStreamReader {
 public:
  explicit FrameStreamReader(int fd, std::size_t capacity = 65'536);
  expected<Frame, error::ProtoError> read_frame();
  expected<FrameHead, error::ProtoError> read_head();
  expected<std::vector<std::uint8_t>, error::ProtoError> read_payload(std::size_t payload_len);
  // At least one and at most `max` bytes of the current payload, valid until
  // the next call.
  expected<std::span<const std::uint8_t>, error::ProtoError> read_some(std::size_t max);
  // The whole payload, in place when it fits the buffer (valid until the next
  // call), else gathered into `spill`.
  expected<std::span<const std::uint8_t>, error::ProtoError> read_payload_span(std::size_t payload_len,
                                                                               std::vector<std::uint8_t>& spill);
  // While waiting for the stream, also waits for `fd` to be readable and then
  // calls `on_ready`, which returns false to stop watching it. One thread thus
  // serves both, as a single-threaded peer does.
  void also_watch(int fd, std::function<bool()> on_ready);
  // Whether bytes of the stream wait in the buffer, read but not yet taken.
  [[nodiscard]] bool buffered() const noexcept { return end_ > begin_; }

 private:
  // Until at least `want` (<= capacity) bytes are buffered.
  expected<void, error::ProtoError> fill(std::size_t want);

  int fd_;
  int side_fd_ = -1;
  std::function<bool()> on_side_ready_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes frames to a borrowed stream descriptor. Not locked: a writer shared by
// threads must be held under one lock for a whole frame.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) noexcept : fd_(fd) {}
  // Three write-all steps (length, type, payload); a payload of 2^24 bytes or
  // more is refused before anything is written.
  expected<void, error::ProtoError> write_frame(FrameType type, std::span<const std::uint8_t> payload);

 private:
  int fd_;
};

// A frame's head: the 32-bit length, then the type byte.
inline constexpr std::size_t head_len = 5;

// The length of the frame at the start of `bytes` when it is whole, valid and
// of `type`; else 0.
std::size_t whole_frame_len(FrameType type, std::span<const std::uint8_t> bytes);

// Calls `each` with the payload of every whole, valid frame of `type` at the
// start of `bytes`, up to the first one of another type, cut short or invalid;
// returns how many bytes those frames span.
template <class F>
std::size_t for_each_leading_frame(FrameType type, std::span<const std::uint8_t> bytes, F&& each) {
  std::size_t spanned = 0;
  while (const std::size_t len = whole_frame_len(type, bytes.subspan(spanned))) {
    each(bytes.subspan(spanned + head_len, len - head_len));
    spanned += len;
  }
  return spanned;
}

// The 5-byte head of a frame carrying `payload_len` bytes; the caller has checked
// payload_len < 2^24.
std::array<std::uint8_t, 5> encode_head(FrameType type, std::size_t payload_len) noexcept;

}  // namespace quorl::proto::frame
