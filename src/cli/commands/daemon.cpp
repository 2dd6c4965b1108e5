#include "cli/commands/daemon.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::OptionSpec options[] = {
    {.name = "foreground",
     .help = "Run in the foreground instead of double-forking into the background"},
    {.name = "persist-history",
     .help = "Enable opt-in on-disk history persistence by default for sessions created by this "
             "daemon process (default off; see `daemon::DaemonConfig::history_enabled`). "
             "Overridable for the daemon's remaining lifetime without restarting it, via a future "
             "`history` subcommand that sends `ControlMsg::SetHistoryEnabled`"},
    {.name = "handoff-connect",
     .value_name = "PATH",
     .kind = cli::ValueKind::Path,
     .help = "(EXPERIMENTAL, internal) Run as a Live Handoff receiver: connect to PATH (a "
             "preparing daemon's handoff endpoint), adopt its sessions and control listener, then "
             "serve in its place. Spawned by `quorl-session upgrade`; not meant for direct use"},
    {.name = "adopt-existing",
     .requires_option = "foreground",
     .help = "(EXPERIMENTAL, internal) If the single-daemon flock is already held, adopt the "
             "running daemon (connect as a client, drive `PrepareHandoff`, become the new daemon) "
             "instead of exiting as a duplicate. Meant for the LaunchAgent only: ordinary `daemon` "
             "starts must keep collapsing to one instance, so this is opt-in and requires "
             "`--foreground` (launchd always starts its job in the foreground)."},
};

}  // namespace

constinit const cli::CommandSpec daemon_command{
    .name = "daemon",
    .about = "Run the session daemon",
    .options = options,
    .run = cli::entry<read_daemon_args, run_daemon>,
};

DaemonArgs read_daemon_args(const cli::Matches& matches) {
  return DaemonArgs{
      .foreground = matches.flag("foreground"),
      .persist_history = matches.flag("persist-history"),
      .handoff_connect = matches.path("handoff-connect"),
      .adopt_existing = matches.flag("adopt-existing"),
  };
}

expected<std::uint8_t, CommandError> run_daemon(const cli::GlobalOptions&, const DaemonArgs&) {
  return unexpected(not_available_yet("daemon"));
}

}  // namespace quorl::quorl_session::commands
