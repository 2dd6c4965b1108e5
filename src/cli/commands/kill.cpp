#include "cli/commands/kill.hpp"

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

expected<std::uint8_t, CommandError> run_kill(const cli::GlobalOptions&, const KillArgs&) {
  return unexpected(not_available_yet("kill"));
}

}  // namespace quorl::quorl_session::commands
