/*
 * Implements `new`. read_new_args collects the cwd, name and repeatable argv options. run_new
 * resolves the socket, checks the runtime directory and connects through its own DaemonClient. It
 * then measures the terminal window, makes a fresh ULID, builds a SessionSpec with
 * new_session_spec, sends New, and prints the id the daemon reports. new_session_spec fills in
 * only the forwarded environment variables.
 */
#include "cli/commands/new.hpp"

#include "cli/commands/ulid.hpp"
#include "cli/daemon_client/client.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "cli/terminal/shell_integration.hpp"
#include "cli/terminal/window_size.hpp"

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

// cwd and name stay nullopt when omitted. argv keeps each repetition in command-line order.
NewArgs read_new_args(const cli::Matches& matches) {
  return NewArgs{
      .cwd = matches.text("cwd"),
      .name = matches.text("name"),
      .argv = matches.texts("argv"),
  };
}

proto::control::SessionSpec new_session_spec(std::string id, const std::optional<std::string>& name,
                                             const std::optional<std::string>& cwd,
                                             const std::vector<std::string>& argv, WindowSize size) {
  proto::control::SessionSpec spec;
  spec.id = std::move(id);
  spec.name = name;
  spec.cwd = cwd;  // as typed: the daemon resolves it
  // Leaving spec.argv unset, rather than setting it to an empty list, is what selects the login
  // shell.
  if (!argv.empty()) spec.argv = argv;  // none: the daemon's login shell
  spec.env = shell_integration::forwarded_env();
  spec.cols = size.cols;
  spec.rows = size.rows;
  return spec;
}

expected<std::uint8_t, CommandError> run_new(const cli::GlobalOptions& globals, const NewArgs& args) {
  // Any failure here, or in the runtime-directory check, stops the command before a connection is
  // attempted.
  auto socket = socket_path(globals.runtime_dir);
  if (!socket) return unexpected(std::move(socket.error()));
  if (auto ok = check_runtime_dir(globals); !ok) return unexpected(std::move(ok.error()));
  auto client = DaemonClient::connect(*socket);
  if (!client) return unexpected(std::move(client.error()));

  // The current window size becomes the session's initial cols and rows.
  const WindowSize size = measure_window();
  auto id = new_ulid();
  // A ULID failure is reported as an I/O CommandError.
  if (!id) return unexpected(CommandError::io(std::move(id.error())));
  // Only the forwarded variables: shell integration is for attached panes.
  auto spec = new_session_spec(std::move(*id), args.name, args.cwd, args.argv, size);

  auto created = expect_reply<ControlMsg::NewOk>(client->request(ControlMsg::New{.spec = std::move(spec)}));
  if (!created) return unexpected(std::move(created.error()));
  // Prints the id from the daemon's reply, followed by a newline.
  return print_result(created->info.id + "\n");
}

}  // namespace quorl::quorl_session::commands
