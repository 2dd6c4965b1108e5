#include "base/unix_socket.hpp"

#include <sys/time.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace quorl::base {

namespace {

expected<void, IoError> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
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

}  // namespace quorl::base
