// `daemon`: runs the session daemon in one of its start modes (foreground,
// adopting foreground start, background start with a double fork), after
// cleaning the process's environment. The daemon itself lives in src/daemon and
// is called in process through its entry points.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"
#include "daemon/config.hpp"

namespace quorl::quorl_session::commands {

struct DaemonArgs {
  bool foreground = false;
  bool persist_history = false;
  std::optional<std::filesystem::path> handoff_connect;
  bool adopt_existing = false;  // only with foreground (the parser enforces it)
};

extern const cli::CommandSpec daemon_command;

DaemonArgs read_daemon_args(const cli::Matches& matches);

// How a `daemon` run starts, chosen from its flags alone.
enum class DaemonStartMode : std::uint8_t {
  // --foreground: no lock; binding replaces whatever socket file is there.
  Foreground,
  // --handoff-connect with --foreground: receive a Live Handoff in this process.
  ReceiverForeground,
  // --handoff-connect alone, what `upgrade` starts: detach, then receive. No
  // lock file is opened: the lock arrives with the handed-over descriptors.
  ReceiverBackground,
  // --foreground --adopt-existing, the LaunchAgent's form: serve with the lock
  // when it is free; when a daemon holds it, receive a Live Handoff from it.
  Adopting,
  // No flag, what `attach` runs for custom directories: detach, take the lock
  // or leave quietly, serve.
  Background,
};

// --handoff-connect decides first, then --adopt-existing (which the parser
// takes only with --foreground), then --foreground.
DaemonStartMode choose_daemon_start_mode(const DaemonArgs& args);
// Returns only in the starting process of a background start and on failures
// before serving began; a daemon that served ends its process itself.
expected<std::uint8_t, CommandError> run_daemon(const cli::GlobalOptions& globals,
                                                const DaemonArgs& args);

// Standard output and error of a background daemon, appended, in the state directory.
inline constexpr std::string_view daemon_log_file_name = "daemon.log";

// Removed from the daemon's own environment before anything else, so sessions
// never inherit the starting pane's terminal integration (they get such values
// only through their spec).
inline constexpr std::array<const char*, 7> daemon_scrubbed_env = {
    "GHOSTTY_RESOURCES_DIR", "ZDOTDIR", "GHOSTTY_ZSH_ZDOTDIR", "GHOSTTY_SHELL_FEATURES",
    "QUORL_ZSH_ZDOTDIR",     "QUORL_SURFACE_ID", "QUORL_SECURE_INPUT_SOCKET",
};
void scrub_daemon_environment() noexcept;

// The double fork: true in the detached grandchild (new session, not its
// leader, no controlling terminal), false in the caller once the intermediate
// process has ended; the error of the first fork. Working directory and umask
// are kept. Call only while the process has a single thread.
expected<bool, base::IoError> daemonize();

// Points the standard descriptors of a background daemon away from its starter:
// creates the state and runtime directories (0700), appends descriptors 1 and
// 2 to <state_dir>/daemon.log (0600, a regular file only, and only in a private
// state directory; kept under 10 MiB, the part before in daemon.log.1) and
// reads descriptor 0 from /dev/null. Each failed step is skipped; without the
// log, 1 and 2 stay as they were.
void detach_stdio(const daemon::DaemonConfig& config) noexcept;

}  // namespace quorl::quorl_session::commands
