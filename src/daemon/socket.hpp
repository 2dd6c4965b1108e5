// The daemon's Unix sockets: binding a listener that only its owner can reach
// (the control socket and the handoff socket), and the one peer-credential
// check every accepted peer goes through.
#pragma once

#include <filesystem>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "daemon/error.hpp"

namespace quorl::daemon {

struct ListenerError {
  // Which step failed, so callers can word it: removing what was at the path,
  // or making/binding/listening.
  enum class Step { Remove, Bind };
  Step step;
  base::IoError error;
};

// Removes whatever file is at `path` (a missing one is fine), then binds a
// listening, close-on-exec stream socket there whose file is created with mode
// 0600 (set on the socket before `bind`, never by path afterwards).
expected<base::UniqueFd, ListenerError> bind_private_listener(const std::filesystem::path& path);

// The peer of a connected Unix socket must run under our effective uid.
// PeerUid when it does not; Io when its credentials cannot be read.
expected<void, error::DaemonError> check_peer_uid(int fd);

}  // namespace quorl::daemon
