/*
 * Builds Unix-domain socket addresses and connects to them, reads a connected peer's SO_PEERCRED
 * record, and sets socket timeouts. It also lists listening Unix sockets through a netlink
 * sock_diag dump. socket_file_of gives a stat result the same device and inode encoding the
 * diagnostics use, so a caller can compare a socket file it has stat'ed with each
 * ListeningSocket's bound_to to find the listener on that path.
 */
#include "base/unix_socket.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

namespace quorl::base {

namespace {

expected<void, IoError> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Splits the milliseconds into whole seconds and microseconds: 1500 ms becomes tv_sec 1, tv_usec
  // 500000.
  const timeval tv{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return unexpected(IoError::last_os_error());
  return {};
}

expected<ucred, IoError> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return unexpected(IoError::last_os_error());
  return cred;
}

}  // namespace

expected<UnixAddress, IoError> unix_address(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.find('\0') != std::string::npos) {
    return unexpected(IoError::custom(IoErrorKind::InvalidInput, "paths must not contain interior null bytes"));
  }
  UnixAddress out{};
  out.addr.sun_family = AF_UNIX;
  // One byte stays for the terminating NUL.
  if (bytes.size() >= sizeof out.addr.sun_path) {
    return unexpected(IoError::custom(IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  std::memcpy(out.addr.sun_path, bytes.data(), bytes.size());
  // The length counts sun_family, the path and its NUL. On Linux, where sun_path starts at offset
  // 2, "/run/x.sock" (11 bytes) gives 2 + 11 + 1 = 14.
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size() + 1);
  return out;
}

expected<UniqueFd, IoError> connect_unix(const std::filesystem::path& path) {
  auto address = unix_address(path);
  if (!address) return unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return unexpected(IoError::last_os_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0) {
    return unexpected(IoError::last_os_error());
  }
  return fd;
}

expected<uid_t, IoError> peer_uid(int fd) {
  return peer_credentials(fd).map([](const ucred& c) { return c.uid; });
}

expected<pid_t, IoError> peer_pid(int fd) {
  return peer_credentials(fd).map([](const ucred& c) { return c.pid; });
}

expected<void, IoError> set_read_timeout(int fd, std::chrono::milliseconds limit) {
  return set_timeout(fd, SO_RCVTIMEO, limit);
}

expected<void, IoError> set_write_timeout(int fd, std::chrono::milliseconds limit) {
  return set_timeout(fd, SO_SNDTIMEO, limit);
}

SocketFile socket_file_of(const struct stat& st) {
  // Packs major into the bits from 20 up and minor below them, so major 8, minor 1 gives
  // 0x00800001. This is the form sock_diag reports udiag_vfs_dev in.
  return {.dev = static_cast<std::uint32_t>((major(st.st_dev) << 20) | minor(st.st_dev)),
          .ino = static_cast<std::uint32_t>(st.st_ino)};
}

std::optional<std::vector<ListeningSocket>> listening_unix_sockets() {
  // A sock_diag socket answers queries about the kernel's sockets without connecting to any of
  // them.
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr head;
    unix_diag_req req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  // udiag_states is a bitmask of socket states, so this one bit asks only for listeners.
  ask.req.udiag_states = 1U << TCP_LISTEN;
  // UDIAG_SHOW_VFS asks for the device and inode of the file each socket is bound to.
  ask.req.udiag_show = UDIAG_SHOW_VFS;
  if (::send(diag.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return std::nullopt;
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  std::vector<ListeningSocket> found;
  for (;;) {
    const ssize_t n = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
    // The dump may span several datagrams, so recv repeats until NLMSG_DONE arrives. A failed or
    // empty read, or an NLMSG_ERROR, gives nullopt rather than a partial list.
    if (n <= 0) return std::nullopt;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      // The attributes follow the fixed unix_diag_msg header; rest is the number of bytes they
      // take up in this message.
      auto rest = static_cast<unsigned>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
        // Only a VFS attribute adds an entry, so a listener with no bound file is left out.
        if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
        unix_diag_vfs vfs{};
        std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
        found.push_back(
            {.socket_ino = msg->udiag_ino, .bound_to = {.dev = vfs.udiag_vfs_dev, .ino = vfs.udiag_vfs_ino}});
      }
    }
  }
}

}  // namespace quorl::base
