#include "cli/commands/attach.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::PositionalSpec positionals[] = {{.value_name = "ID"}};

constexpr cli::OptionSpec options[] = {
    {.name = "create", .help = "Create the session if `id` doesn't already exist"},
    {.name = "cwd", .value_name = "CWD", .kind = cli::ValueKind::Text},
    {.name = "name", .value_name = "NAME", .kind = cli::ValueKind::Text},
    {.name = "initial-cols",
     .value_name = "INITIAL_COLS",
     .kind = cli::ValueKind::U16,
     .requires_option = "initial-rows",
     .help = "Host-provided initial PTY columns. Internal Quorl launches use this with "
             "`initial_rows` so the shell starts at the final pane grid instead of Ghostty's "
             "temporary bootstrap grid"},
    {.name = "initial-rows",
     .value_name = "INITIAL_ROWS",
     .kind = cli::ValueKind::U16,
     .requires_option = "initial-cols",
     .help = "Host-provided initial PTY rows; see `initial_cols`"},
    {.name = "argv",
     .value_name = "ARGV",
     .kind = cli::ValueKind::Text,
     .repeatable = true,
     .help = "The command to run when creating a new session (repeat per argv element, e.g. "
             "`--argv /bin/sh --argv -c --argv 'exit 0'`). This makes it possible to create a "
             "session that exits at once, which `--create` alone cannot do since it spawns the "
             "daemon's default shell."},
};

}  // namespace

constinit const cli::CommandSpec attach_command{
    .name = "attach",
    .about = "Attach to a session, creating it first if requested",
    .options = options,
    .positionals = positionals,
    .run = cli::entry<read_attach_args, run_attach>,
};

AttachArgs read_attach_args(const cli::Matches& matches) {
  return AttachArgs{
      .id = matches.text("ID").value(),
      .create = matches.flag("create"),
      .cwd = matches.text("cwd"),
      .name = matches.text("name"),
      .initial_cols = matches.number("initial-cols"),
      .initial_rows = matches.number("initial-rows"),
      .argv = matches.texts("argv"),
  };
}

expected<std::uint8_t, CommandError> run_attach(const cli::GlobalOptions&, const AttachArgs&) {
  return unexpected(not_available_yet("attach"));
}

}  // namespace quorl::quorl_session::commands
