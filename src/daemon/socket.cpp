#include "daemon/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unix_socket.hpp"

namespace quorl::daemon {
namespace {

constexpr mode_t socket_mode = 0600;

ListenerError fail(ListenerError::Step step, base::IoError e) { return ListenerError{step, std::move(e)}; }

}  // namespace

expected<base::UniqueFd, ListenerError> bind_private_listener(const std::filesystem::path& path) {
  using Step = ListenerError::Step;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return unexpected(fail(Step::Remove, base::IoError::last_os_error()));
  }
  auto address = base::unix_address(path);
  if (!address) return unexpected(fail(Step::Bind, address.error()));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return unexpected(fail(Step::Bind, base::IoError::last_os_error()));
  // Linux creates the socket file from the socket inode's mode (less the
  // umask), so the file is born 0600. Nothing sets it by path afterwards: a
  // link swapped in at the path would carry the change to another file.
  if (::fchmod(fd.get(), socket_mode) != 0) return unexpected(fail(Step::Bind, base::IoError::last_os_error()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return unexpected(fail(Step::Bind, base::IoError::last_os_error()));
  }
  return fd;
}

expected<void, error::DaemonError> check_peer_uid(int fd) {
  auto peer = base::peer_uid(fd);
  if (!peer) return unexpected(error::DaemonError::io(std::move(peer.error())));
  const uid_t own = ::geteuid();
  if (*peer != own) return unexpected(error::DaemonError::PeerUid{*peer, own});
  return {};
}

}  // namespace quorl::daemon
