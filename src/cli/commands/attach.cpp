// `attach`: reach a daemon (starting one when none serves), ask it to attach
// this connection to a session, creating the session when asked, then bridge
// the terminal to it.
#include "cli/commands/attach.hpp"

#include <algorithm>

#include "cli/commands/new.hpp"
#include "cli/daemon_client/client.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "cli/daemon_client/reach_daemon.hpp"
#include "cli/terminal/shell_integration.hpp"
#include "cli/terminal/terminal_bridge.hpp"
#include "cli/terminal/window_size.hpp"

namespace quorl::quorl_session::commands {
namespace {

// read_attach_args takes ID with value(), so it must be present in the matches.
constexpr cli::PositionalSpec positionals[] = {{.value_name = "ID"}};

// Each initial-size option requires the other, so giving only one of them is a parse error.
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

// The entry reads the typed AttachArgs first, then hands them to run_attach.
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

WindowSize attach_window_size(const AttachArgs& args) {
  // The parser takes the two options only together, so the measured size
  // stands exactly when neither is given.
  if (args.initial_cols && args.initial_rows) {
    // Zero is raised to 1, so --initial-cols 0 --initial-rows 40 attaches at 1 column by 40 rows.
    return WindowSize{.cols = std::max<std::uint16_t>(*args.initial_cols, 1),
                      .rows = std::max<std::uint16_t>(*args.initial_rows, 1)};
  }
  // Without the options, the size comes from the current terminal.
  return measure_window();
}

ControlMsg::Attach attach_request(const AttachArgs& args, WindowSize size) {
  ControlMsg::Attach request;
  request.id = args.id;
  request.cols = size.cols;
  request.rows = size.rows;
  // Without --create, name, cwd and argv are not sent at all; the request carries only the id and
  // the size.
  if (args.create) {
    // The spec gets the same size as the attach, so a created session starts at the grid it is
    // attached at.
    auto spec = new_session_spec(args.id, args.name, args.cwd, args.argv, size);
    auto integration = shell_integration::resolve_shell_integration_env();
    // The shell-integration variables go after the spec's own entries, in the order they were
    // resolved.
    spec.env.insert(spec.env.end(), std::make_move_iterator(integration.begin()),
                    std::make_move_iterator(integration.end()));
    request.create = std::move(spec);
  }
  return request;
}

expected<std::uint8_t, CommandError> run_attach(const cli::GlobalOptions& globals, const AttachArgs& args) {
  auto socket = socket_path(globals.runtime_dir);
  if (!socket) return unexpected(std::move(socket.error()));
  // The trust check runs before any daemon is reached or started, and its result is handed on to
  // ensure_daemon.
  auto checked = refuse_untrusted_daemon(*socket, globals);
  if (!checked) return std::move(checked.error());
  auto client = ensure_daemon(*socket, globals, reach_timings, std::move(*checked));
  // outcome() turns a failure to reach a daemon into the command's result, which is status 2
  // rather than an error line.
  if (!client) return std::move(client.error()).outcome();

  // Nothing has touched the terminal yet: a refusal is an ordinary error line.
  auto attached =
      expect_reply<ControlMsg::AttachOk>(client->request(attach_request(args, attach_window_size(args))));
  if (!attached) return unexpected(std::move(attached.error()));
  // The bridge takes ownership of the connection, and its result is the command's exit status.
  return run_terminal_bridge(std::move(*client), args.id);
}

}  // namespace quorl::quorl_session::commands
