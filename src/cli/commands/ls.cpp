#include "cli/commands/ls.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::OptionSpec options[] = {
    {.name = "json"},
    {.name = "all", .help = "Include exited sessions (full ledger view via `ListAll`)"},
};

}  // namespace

constinit const cli::CommandSpec ls_command{
    .name = "ls",
    .about = "List sessions",
    .options = options,
    .run = cli::entry<read_ls_args, run_ls>,
};

LsArgs read_ls_args(const cli::Matches& matches) {
  return LsArgs{.json = matches.flag("json"), .all = matches.flag("all")};
}

expected<std::uint8_t, CommandError> run_ls(const cli::GlobalOptions&, const LsArgs&) {
  return unexpected(not_available_yet("ls"));
}

}  // namespace quorl::quorl_session::commands
