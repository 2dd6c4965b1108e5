#include "cli/commands/upgrade.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::OptionSpec options[] = {
    {.name = "binary",
     .value_name = "BINARY",
     .kind = cli::ValueKind::Path,
     .help = "Path to the new daemon binary to hand sessions off to (default: this CLI's own "
             "executable path, i.e. upgrading in place to whatever `quorl-session` binary is "
             "currently installed)"},
};

}  // namespace

constinit const cli::CommandSpec upgrade_command{
    .name = "upgrade",
    .about = "(EXPERIMENTAL) Migrate the running daemon to a new daemon binary without killing any "
             "session: PTY master fds and the listening socket are handed off via SCM_RIGHTS. See "
             "`daemon::handoff`'s module doc for the full contract and its known limitations "
             "(notably: an adopted session's exit code cannot be a real `waitpid` status)",
    .options = options,
    .run = cli::entry<read_upgrade_args, run_upgrade>,
};

UpgradeArgs read_upgrade_args(const cli::Matches& matches) {
  return UpgradeArgs{.binary = matches.path("binary")};
}

expected<std::uint8_t, CommandError> run_upgrade(const cli::GlobalOptions&, const UpgradeArgs&) {
  return unexpected(not_available_yet("upgrade"));
}

}  // namespace quorl::quorl_session::commands
