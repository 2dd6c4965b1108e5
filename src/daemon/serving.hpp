// How the daemon serves: the acceptor thread with its loop, the wait for the
// idle exit, the handoff environment kept for a Live Handoff, and the
// descriptor limit. Shared by Daemon::run_until_idle and the handoff receiver
// (both in this library); defined in daemon.cpp beside Daemon. Knows
// connections only as sockets handed to conn::handle_conn.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"
#include "daemon/daemon.hpp"
#include "daemon/error.hpp"
#include "daemon/state.hpp"

namespace quorl::daemon {

// Raises the soft descriptor limit to max(soft, min(hard, 8192)): every
// connection costs two descriptors and every session several. Returns the
// limit before, for session children to get back, or nullopt when nothing
// changed (or the limit cannot be read or set).
std::optional<rlimit> raise_nofile_limit() noexcept;

// Duplicates the borrowed listener (and lock, when `lock_fd` >= 0) and stores a
// fresh handoff environment, closing any earlier one. Takes only the
// handoff_env mutex.
expected<void, DaemonError> install_handoff_env(state::Shared& shared, const std::filesystem::path& runtime_dir,
                                                int listener_fd, int lock_fd);

// Starts the acceptor thread, which owns the listener and runs until the
// listener is shut down (its socket file was replaced); fails only when the
// thread cannot start.
expected<void, DaemonError> start_accepting(std::shared_ptr<state::Shared> shared, base::UniqueFd listener);

// The acceptor loop: accepts, refuses peers of another user silently (before
// any count or thread), counts the connection and starts its reader thread.
void accept_loop(std::shared_ptr<state::Shared> shared, base::UniqueFd listener) noexcept;

// Blocks until no session and no connection has been seen for `idle_period`,
// then stops the ledger persister (which writes its newest snapshot first) and
// removes `socket_file` (a failure is ignored). A removed `socket_file` is
// bound again within a second (with a fresh single-daemon lock when one was
// held), so that the daemon stays reachable.
expected<void, DaemonError> block_until_idle(const std::shared_ptr<state::Shared>& shared,
                                             const std::filesystem::path& socket_file,
                                             std::chrono::milliseconds idle_period = default_idle_period);

}  // namespace quorl::daemon
