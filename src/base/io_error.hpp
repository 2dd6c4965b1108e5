// The I/O error value: a kind plus either an operating-system error number or a
// message of our own. Also the two errno renderings used in messages and the
// exact-read / write-all loops that every stream user needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace quorl::base {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

class IoError {
 public:
  // An operating-system error; the kind follows from the number.
  static IoError from_errno(int os_errno);
  // The calling thread's current errno.
  static IoError last_os_error();
  // An error made by our own code, printed as the message alone.
  static IoError custom(IoErrorKind kind, std::string message);

  [[nodiscard]] IoErrorKind kind() const noexcept { return kind_; }
  // 0 for an error of our own.
  [[nodiscard]] int os_errno() const noexcept { return errno_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // "{description} (os error {n})" or the message.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int errno_ = 0;
  std::string message_;
};

IoErrorKind kind_from_errno(int os_errno) noexcept;

// The system's description of an error number ("No such file or directory").
std::string errno_description(int os_errno);
// "ENOENT: No such file or directory".
std::string errno_name_and_description(int os_errno);

// Reads exactly buf.size() bytes from fd, retrying EINTR. End of stream first is
// UnexpectedEof "failed to fill whole buffer"; other errors come back unchanged.
expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> buf);
// Writes all bytes, retrying EINTR and continuing after partial writes. A write
// that accepts nothing is WriteZero "failed to write whole buffer". Processes
// ignore SIGPIPE, so a closed peer is an EPIPE error here.
expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> buf);
expected<void, IoError> write_all(int fd, std::string_view text);
// write_all of `first` then `second`, gathered into as few writes as the
// descriptor allows (one for a frame's head and payload).
expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
// Reads until end of stream, retrying EINTR. With `limit`, stops once more than
// `limit` bytes have come (returning limit + 1 of them), so a caller that must
// bound its memory tells "too long" by the size alone.
expected<std::vector<std::uint8_t>, IoError> read_to_end(int fd, std::size_t limit = SIZE_MAX);

}  // namespace quorl::base
