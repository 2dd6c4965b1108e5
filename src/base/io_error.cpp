/*
 * Turns operating-system error numbers into IoError values, or makes errors of our own from a kind
 * and a message, and renders either as text. It also holds the stream loops: whole-buffer reads
 * and writes, and a gathered two-buffer write, all of which retry EINTR and carry on after partial
 * transfers. read_to_end may stop early at a size limit so callers can spot input that is too
 * long.
 */
#include "base/io_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quorl::base {

// Any number not listed falls to Other. EPERM and EACCES both give PermissionDenied.
IoErrorKind kind_from_errno(int e) noexcept {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

// The message stays empty, so to_string renders the system's description of the number instead.
IoError IoError::from_errno(int os_errno) {
  IoError e;
  e.kind_ = kind_from_errno(os_errno);
  e.errno_ = os_errno;
  return e;
}

// Must run before anything else that could overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// An errno of 0 marks an error of our own, and only then is the message shown.
std::string IoError::to_string() const {
  if (errno_ == 0) return message_;
  return errno_description(errno_) + " (os error " + std::to_string(errno_) + ")";
}

std::string errno_description(int os_errno) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(os_errno, buf, sizeof buf);
  return text;
}

std::string errno_name_and_description(int os_errno) {
  // strerrorname_np gives null for a number it does not know, so 9999 is rendered "E9999: " plus
  // its description.
  const char* name = ::strerrorname_np(os_errno);
  std::string out = name ? name : ("E" + std::to_string(os_errno));
  out += ": ";
  out += errno_description(os_errno);
  return out;
}

expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of stream before the buffer is full. The bytes read so far stay in buf, but the call
      // still fails.
      return unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    } else if (errno != EINTR) {
      return unexpected(IoError::last_os_error());
    }
  }
  return {};
}

expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    } else if (errno != EINTR) {
      return unexpected(IoError::last_os_error());
    }
  }
  return {};
}

expected<void, IoError> write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                  {const_cast<std::uint8_t*>(second.data()), second.size()}};
  // Empty spans are left out of the gather. With both spans empty, at and end are both 1 and
  // nothing is written.
  int at = first.empty() ? 1 : 0;
  const int end = second.empty() ? 1 : 2;
  while (at < end) {
    const ssize_t n = ::writev(fd, iov + at, end - at);
    if (n > 0) {
      auto left = static_cast<std::size_t>(n);
      while (at < end && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (at < end) {
        iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    } else if (n == 0) {
      return unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    } else if (errno != EINTR) {
      return unexpected(IoError::last_os_error());
    }
  }
  return {};
}

expected<std::vector<std::uint8_t>, IoError> read_to_end(int fd, std::size_t limit) {
  // One byte beyond the limit is allowed so that "too long" shows as size limit + 1. SIZE_MAX is
  // left as is because adding 1 would wrap to 0.
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The file's size is only a hint for regular files, and it is capped at `most`.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), most));
  }
  std::uint8_t buf[65536];
  while (out.size() < most) {
    // The read is capped so the output never grows past `most`.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - out.size()));
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return unexpected(IoError::last_os_error());
    }
  }
  // Reached only after collecting `most` bytes, which is limit + 1 when a limit was given.
  return out;
}

}  // namespace quorl::base
