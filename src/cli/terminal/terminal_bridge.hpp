// The terminal bridge of `attach`: once the connection is attached to a session,
// bytes move between this process's terminal and the session until the session
// exits, the connection ends, or a terminate or hang-up signal arrives. The
// replay and live output go to standard output untouched, so the user's own
// terminal rebuilds the screen; input goes to the session as typed. Knows
// nothing of how the daemon was reached or how the session was asked for.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/daemon_client/client.hpp"

namespace quorl::quorl_session::commands {

// Status of a bridge that ended because the session exited.
inline constexpr std::uint8_t bridge_session_exited_status = 0;
// Status of a bridge whose connection or standard output failed, or that got
// a signal whose default action ends the process (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT...). Nothing is printed on these ends.
inline constexpr std::uint8_t bridge_lost_status = 2;

// Runs the bridge on a client whose connection got AttachOk for `session_id`.
// Raw mode is entered only when standard input is a terminal, and its previous
// settings are restored on every way out (by the signal thread before it ends
// the process on a terminating signal) and before a SIGTSTP stops the process;
// SIGCONT enters raw mode again and sends the window's size. Fails, before any byte moves, only when
// the connection's timeouts cannot be removed or its descriptor duplicated.
// Call at most once per process: it installs process-wide signal handlers.
expected<std::uint8_t, CommandError> run_terminal_bridge(DaemonClient client, std::string_view session_id);

}  // namespace quorl::quorl_session::commands
