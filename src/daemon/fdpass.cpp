#include "daemon/fdpass.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "base/io_error.hpp"

namespace quorl::daemon::fdpass {

namespace {

using base::IoError;
using base::IoErrorKind;
using error::DaemonError;

unexpected<DaemonError> io_failure(IoError e) { return unexpected(DaemonError::io(std::move(e))); }
unexpected<DaemonError> custom_failure(IoErrorKind kind, std::string text) {
  return io_failure(IoError::custom(kind, std::move(text)));
}

// The sidecar buffer grows as bytes arrive, so a peer that declares a large
// length and then stops costs no more memory than it sent. Its whole length is
// reserved at once, pages untouched until bytes reach them: grown by copying,
// the last copy of a few hundred megabytes of replays held the reads for
// longer than the host's one-second limit on each of its writes.
constexpr std::size_t first_read_chunk = 64 * 1024;

expected<std::vector<std::uint8_t>, IoError> read_sidecar(int stream, std::uint64_t len) {
  std::vector<std::uint8_t> out;
  try {
    out.reserve(static_cast<std::size_t>(len));
  } catch (const std::bad_alloc&) {
    // No address space for it all at once: grown as it comes, copies and all.
  }
  std::size_t got = 0;
  while (got < len) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - got, std::max(got, first_read_chunk)));
    out.resize(got + step);
    if (auto read = base::read_exact(stream, std::span(out).subspan(got, step)); !read) {
      return unexpected(read.error());
    }
    got += step;
  }
  return out;
}

}  // namespace

std::string byte_text(std::uint8_t b) {
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4] + digits[b & 0x0F];
}

expected<void, DaemonError> send_fds(int stream, std::span<const std::uint8_t> sidecar, std::span<const int> fds) {
  if (sidecar.size() > std::numeric_limits<std::uint32_t>::max()) {
    return custom_failure(IoErrorKind::InvalidInput, "handoff sidecar of " + std::to_string(sidecar.size()) +
                                                         " bytes exceeds the u32 length prefix");
  }
  const auto len = static_cast<std::uint32_t>(sidecar.size());
  const std::array<std::uint8_t, 4> prefix = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                              static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (auto sent = base::write_all(stream, prefix); !sent) return io_failure(sent.error());
  if (auto sent = base::write_all(stream, sidecar); !sent) return io_failure(sent.error());

  std::uint8_t marker = fd_payload_marker;
  iovec iov{.iov_base = &marker, .iov_len = 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<std::uint8_t> control;
  if (!fds.empty()) {
    const std::size_t data_len = sizeof(int) * fds.size();
    control.assign(CMSG_SPACE(data_len), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(data_len);
    std::memcpy(CMSG_DATA(header), fds.data(), data_len);
  }
  // MSG_NOSIGNAL: a vanished peer is an error here, not a signal to the process.
  while (::sendmsg(stream, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return io_failure(IoError::last_os_error());
  }
  return {};
}

expected<Received, DaemonError> recv_fds(int stream, std::size_t max_fds) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto read = base::read_exact(stream, prefix); !read) return io_failure(read.error());
  const std::uint64_t len = (std::uint64_t{prefix[0]} << 24) | (std::uint64_t{prefix[1]} << 16) |
                            (std::uint64_t{prefix[2]} << 8) | std::uint64_t{prefix[3]};
  if (len > max_sidecar_bytes) {
    return custom_failure(IoErrorKind::InvalidData, "handoff sidecar length " + std::to_string(len) + " exceeds the " +
                                                        std::to_string(max_sidecar_bytes) + "-byte bound");
  }
  Received out;
  auto sidecar = read_sidecar(stream, len);
  if (!sidecar) return io_failure(sidecar.error());
  out.sidecar = std::move(*sidecar);

  std::uint8_t marker = 0;
  iovec iov{.iov_base = &marker, .iov_len = 1};
  std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * max_fds), 0);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n = 0;
  // MSG_CMSG_CLOEXEC: the descriptors are close-on-exec from their first moment.
  while ((n = ::recvmsg(stream, &msg, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return io_failure(IoError::last_os_error());
  }
  // Owned at once, so every early return below closes them.
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = CMSG_DATA(h);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      out.fds.emplace_back(fd);
    }
  }
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    out.fds.clear();
    return custom_failure(IoErrorKind::InvalidData, "handoff control data truncated (more than " +
                                                        std::to_string(max_fds) +
                                                        " fds?): " + base::errno_name_and_description(ENOBUFS));
  }
  if (n == 0) return custom_failure(IoErrorKind::UnexpectedEof, "handoff peer closed before sending its fd payload");
  if (marker != fd_payload_marker) {
    return custom_failure(IoErrorKind::InvalidData, "unexpected handoff fd-payload marker byte " + byte_text(marker));
  }
  for (const auto& fd : out.fds) {
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return io_failure(IoError::last_os_error());
  }
  return out;
}

}  // namespace quorl::daemon::fdpass
