// The first stage of `attach`: make sure a daemon serves the control socket and
// hand over a connected client. `attach` runs in every new pane, so it must work
// when no daemon runs yet: it starts one itself (through the per-user launchd
// job for the default directories, in the background for directories of the
// caller's choosing) and polls until it answers. Knows
// nothing of terminals; runs on the main thread before the terminal is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/daemon_client/client.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::commands {

// A whole `attach` run ends with an exit status or a CommandError.
using AttachOutcome = expected<std::uint8_t, CommandError>;

// Every failure to reach a daemon ends `attach` with this status, silently
// unless a line is named for it.
inline constexpr std::uint8_t attach_failure_status = 2;

// Why no daemon was reached: the attempt gave up (the run ends with a status,
// any line already printed), or an error stopped it that the run reports.
class ReachFailure {
 public:
  static ReachFailure gave_up(std::uint8_t status = attach_failure_status) { return ReachFailure(status); }
  static ReachFailure error(CommandError error) { return ReachFailure(std::move(error)); }

  // The status given up with; none for an error.
  [[nodiscard]] std::optional<std::uint8_t> status() const {
    if (const auto* status = std::get_if<std::uint8_t>(&v_)) return *status;
    return std::nullopt;
  }
  // The error that stopped the attempt; null when it gave up.
  [[nodiscard]] const CommandError* command_error() const { return std::get_if<CommandError>(&v_); }

  // How the whole run ends.
  [[nodiscard]] AttachOutcome outcome() && {
    if (auto* error = std::get_if<CommandError>(&v_)) return unexpected(std::move(*error));
    return std::get<std::uint8_t>(v_);
  }

 private:
  explicit ReachFailure(std::variant<std::uint8_t, CommandError> v) : v_(std::move(v)) {}
  std::variant<std::uint8_t, CommandError> v_;
};

// All waits are measured on the monotonic clock.
struct ReachTimings {
  std::chrono::milliseconds start_wait{5000};    // first connection after a start
  std::chrono::milliseconds health_wait{20000};  // healthy answer after a restart
  std::chrono::milliseconds connect_poll{100};
  std::chrono::milliseconds health_poll{200};
};
inline constexpr ReachTimings reach_timings{};

// How a daemon is started for the directories in force: the per-user job for
// the default pair, a background `daemon` start for any other.
enum class DaemonStarter : std::uint8_t { LaunchAgent, BackgroundStart };

// LaunchAgent exactly when HOME is set and both effective directories (each
// option, else its default) are the default pair (uses_default_session_root).
DaemonStarter choose_daemon_starter(const cli::GlobalOptions& globals);

// Before a daemon is reached or started: directories another user controls,
// or a socket another user serves, end `attach` with status 2 after the
// refusal's line ("quorl-session: ..."), instead of being mistaken for a
// daemon that is not there yet. Nothing is sent on the socket. The socket
// path has been resolved, so HOME is no longer missing here. Otherwise the
// connection it checked, when something listens, for ensure_daemon to go on
// with: an attach to a running daemon needs no second connection.
expected<std::optional<base::UniqueFd>, AttachOutcome> refuse_untrusted_daemon(const std::filesystem::path& socket,
                                                                               const cli::GlobalOptions& globals);

// A connected client with the handshake done and both 10-second timeouts still
// set; or the end of the run: status 2 when no daemon could be reached, or the
// CommandError of a missing HOME where a default directory is needed. The
// default pair is started through the launchd job when a `launchctl` is on
// PATH; on a host without one by the background start, after both directories
// have been made as private as the job's start makes them.
// `checked`: a connection to `socket` that refuse_untrusted_daemon made, taken
// as the background start's first connection.
expected<DaemonClient, ReachFailure> ensure_daemon(const std::filesystem::path& socket,
                                                    const cli::GlobalOptions& globals,
                                                    const ReachTimings& timings = reach_timings,
                                                    std::optional<base::UniqueFd> checked = std::nullopt);

// The background start: connect, and after the first failure (once) create the
// runtime directory (missing parents, mode 0700), test the
// single-daemon lock and, when it is free, run this executable with
// "--runtime-dir R --state-dir S daemon" and wait for it; poll until connected
// or `start_wait` has passed. The first connection is `checked` when given.
expected<DaemonClient, ReachFailure> start_daemon_in_background(const std::filesystem::path& socket,
                                                                 const cli::GlobalOptions& globals,
                                                                 const ReachTimings& timings,
                                                                 std::optional<base::UniqueFd> checked = std::nullopt);

// The start through the per-user launchd job, for the default pair `root`: both
// directories made private (0700), the executable copy and the property list
// brought up to date under the install lock, the job loaded; when nothing
// listens on `socket`, the job reloaded if its property list changed, started,
// and waited for up to `start_wait`; then the health check, whose restart is a
// kickstart under the lock. Failures of the install, the reload and the starts
// print their "quorl-session: failed to ... the launchd session daemon: ..."
// line; a failed install or reload ends the run with status 2, a failed
// kickstart only its own attempt: the wait for a daemon goes on to its deadline.
expected<DaemonClient, ReachFailure> start_launch_agent_daemon(const std::filesystem::path& socket,
                                                                const SessionRoot& root,
                                                                const ReachTimings& timings);

enum class Health : std::uint8_t { Healthy = 0, Unhealthy = 1, NoAnswer = 2 };

// GetHealth on a connection of its own: Healthy for Health{true}; NoAnswer when
// connecting or asking failed with a timed-out or would-block I/O error (a daemon
// that accepts but never answers); Unhealthy for anything else.
Health probe_health(const std::filesystem::path& socket);

// Restarts the daemon that reported an unhealthy user lookup (on the LaunchAgent
// job's start: the install lock and a kickstart, which prints its own failure line and
// still counts as tried). False when the restart could not be tried: the run
// gives up with status 2.
using RestartDaemon = std::function<bool()>;

// After a daemon answered on `socket`: probe its health; healthy or too slow to
// answer, connect. Unhealthy: restart it once and probe every `health_poll` for
// up to `health_wait`; still unhealthy, use it anyway with the warning below
// (after one more restart and up to `start_wait` of connection attempts when it
// no longer accepts).
expected<DaemonClient, ReachFailure> connect_checking_health(const std::filesystem::path& socket,
                                                              const RestartDaemon& restart,
                                                              const ReachTimings& timings);

inline constexpr std::string_view unhealthy_daemon_warning =
    "warning: this quorl-session daemon cannot look up your user account; new shells will not be login "
    "shells (your login profile, such as /etc/zprofile and ~/.zprofile, will not run, so PATH may lack "
    "what it adds) and will lose your user name in the prompt. Restarting the daemon fixes it.";

}  // namespace quorl::quorl_session::commands
