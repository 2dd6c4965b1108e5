#include "cli/commands/new.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::OptionSpec options[] = {
    {.name = "cwd", .value_name = "CWD", .kind = cli::ValueKind::Text},
    {.name = "name", .value_name = "NAME", .kind = cli::ValueKind::Text},
    {.name = "argv", .value_name = "ARGV", .kind = cli::ValueKind::Text, .repeatable = true},
};

}  // namespace

constinit const cli::CommandSpec new_command{
    .name = "new",
    .about = "Create a new session without attaching to it",
    .options = options,
    .run = cli::entry<read_new_args, run_new>,
};

NewArgs read_new_args(const cli::Matches& matches) {
  return NewArgs{
      .cwd = matches.text("cwd"),
      .name = matches.text("name"),
      .argv = matches.texts("argv"),
  };
}

expected<std::uint8_t, CommandError> run_new(const cli::GlobalOptions&, const NewArgs&) {
  return unexpected(not_available_yet("new"));
}

}  // namespace quorl::quorl_session::commands
