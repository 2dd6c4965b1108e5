#include "cli/commands/remote_install.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::PositionalSpec positionals[] = {
    {.value_name = "HOST",
     .help = "The remote host, exactly as `ssh` itself would accept it (an `~/.ssh/config` alias, "
             "a bare hostname, or `user@host`)"},
};

constexpr cli::OptionSpec options[] = {
    {.name = "payload-x86-64",
     .value_name = "PAYLOAD_X86_64",
     .kind = cli::ValueKind::Path,
     .help = "Local path to a Linux x86_64 quorl-session build. Required only when `ssh <host> "
             "uname -sm` detects a Linux x86_64 remote"},
    {.name = "payload-aarch64",
     .value_name = "PAYLOAD_AARCH64",
     .kind = cli::ValueKind::Path,
     .help = "Local path to a Linux aarch64 quorl-session build. Required only when detection "
             "reports a Linux aarch64 remote"},
    {.name = "host-binary",
     .value_name = "HOST_BINARY",
     .kind = cli::ValueKind::Path,
     .help = "Local path to this Mac's own quorl-session binary, reused as-is for a Darwin arm64 "
             "remote (no separate cross-build exists for that target: it is this machine's own "
             "build). Required only when detection reports a Darwin arm64 remote"},
    {.name = "terminfo",
     .value_name = "TERMINFO",
     .kind = cli::ValueKind::Path,
     .help = "Local path to the ghostty terminfo entry to install remotely at "
             "`$HOME/.terminfo/x/xterm-ghostty`. Optional: a failure to install it is reported as "
             "a warning, not an error, since the session still works remotely with "
             "`TERM=xterm-256color`"},
};

}  // namespace

constinit const cli::CommandSpec remote_install_command{
    .name = "remote-install",
    .about = "Deploy the session daemon (and, optionally, the ghostty terminfo entry) to a remote "
             "host over ssh",
    .options = options,
    .positionals = positionals,
    .run = cli::entry<read_remote_install_args, run_remote_install>,
};

RemoteInstallArgs read_remote_install_args(const cli::Matches& matches) {
  return RemoteInstallArgs{
      .host = matches.text("HOST").value(),
      .payload_x86_64 = matches.path("payload-x86-64"),
      .payload_aarch64 = matches.path("payload-aarch64"),
      .host_binary = matches.path("host-binary"),
      .terminfo = matches.path("terminfo"),
  };
}

expected<std::uint8_t, CommandError> run_remote_install(const cli::GlobalOptions&,
                                                        const RemoteInstallArgs&) {
  return unexpected(not_available_yet("remote-install"));
}

}  // namespace quorl::quorl_session::commands
