// The new daemon's side of a Live Handoff: connect to the serving daemon's
// rendezvous socket, take over its paused sessions (pty masters), its control
// listener and its single-daemon lock, restart each session in a thread of our
// own seeded with its replay, bring the ledger up to date, serve on the
// inherited listener, acknowledge, and then run as an ordinary daemon.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/expected.hpp"
#include "daemon/config.hpp"
#include "daemon/daemon.hpp"
#include "daemon/error.hpp"

namespace quorl::daemon {

// Blocks for the daemon's whole life; success once it has served until idle.
// PeerUid for a host of another user, Io for everything else. Nothing is
// acknowledged before the daemon accepts, so a failed receive loses no session:
// the host resumes them. `idle_period` is shortened only by tests.
expected<void, DaemonError> run_handoff_receiver(DaemonConfig config, const std::filesystem::path& handoff_socket,
                                                 std::chrono::milliseconds idle_period = default_idle_period);

}  // namespace quorl::daemon
