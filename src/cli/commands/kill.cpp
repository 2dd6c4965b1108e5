#include "cli/commands/kill.hpp"

#include "cli/daemon_client/client.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::PositionalSpec positionals[] = {{.value_name = "ID"}};

}  // namespace

constinit const cli::CommandSpec kill_command{
    .name = "kill",
    .about = "Kill a session",
    .positionals = positionals,
    .run = cli::entry<read_kill_args, run_kill>,
};

KillArgs read_kill_args(const cli::Matches& matches) {
  return KillArgs{.id = matches.text("ID").value()};
}

expected<std::uint8_t, CommandError> run_kill(const cli::GlobalOptions& globals, const KillArgs& args) {
  // The daemon answers once the session's process group has been signalled and
  // reaped (up to 5 s), inside the 10-second read limit.
  auto killed =
      expect_reply<ControlMsg::KillOk>(request_once(globals, ControlMsg::Kill{.id = args.id}));
  if (!killed) return unexpected(std::move(killed.error()));
  return 0;
}

}  // namespace quorl::quorl_session::commands
