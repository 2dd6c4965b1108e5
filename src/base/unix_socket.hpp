// Unix-domain stream socket addresses and the client side of a connection.
// A path that does not fit sun_path is an error, never cut short.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace quorl::base {

struct UnixAddress {
  sockaddr_un addr;
  socklen_t len;
};

// InvalidInput for a path with a NUL byte or one too long for sun_path.
expected<UnixAddress, IoError> unix_address(const std::filesystem::path& path);

// A blocking, close-on-exec stream socket connected to `path`.
expected<UniqueFd, IoError> connect_unix(const std::filesystem::path& path);

// The user id of the process on the other end of a connected Unix socket
// (SO_PEERCRED: whoever called connect or listen). Every peer check reads it
// here and compares it with geteuid().
expected<uid_t, IoError> peer_uid(int fd);
// The process id of the same record: the process that connected, or, seen
// from the connecting side, the one that last called listen on the listener.
expected<pid_t, IoError> peer_pid(int fd);

// SO_RCVTIMEO / SO_SNDTIMEO: each later blocking read (write) on `fd` fails with
// EAGAIN once `limit` passes without progress. Zero means no limit.
expected<void, IoError> set_read_timeout(int fd, std::chrono::milliseconds limit);
expected<void, IoError> set_write_timeout(int fd, std::chrono::milliseconds limit);

// A file as the kernel's socket diagnostics name it: its own device numbers
// (major in the top 12 bits) and the inode number cut to 32 bits.
struct SocketFile {
  std::uint32_t dev = 0;
  std::uint32_t ino = 0;
  friend bool operator==(const SocketFile&, const SocketFile&) = default;
};

SocketFile socket_file_of(const struct stat& st);

struct ListeningSocket {
  std::uint32_t socket_ino;  // the socket's own inode, as fstat of its descriptor gives it
  SocketFile bound_to;
};

// Every listening Unix socket with the file it is bound to, asked of the
// kernel's socket diagnostics, so that no connection is made (one would keep
// a daemon from its idle exit). nullopt when the kernel does not answer.
std::optional<std::vector<ListeningSocket>> listening_unix_sockets();

}  // namespace quorl::base
