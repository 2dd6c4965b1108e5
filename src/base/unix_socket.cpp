#include "base/unix_socket.hpp"

#include <cstddef>
#include <cstring>
#include <string>

namespace quorl::base {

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

}  // namespace quorl::base
