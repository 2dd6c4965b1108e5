/*
 * Builds the quorl-session root command from two global directory options and the subcommand
 * table, parses the words after the program name against it, and dispatches. main prepares the
 * process, parses, and either writes the parser's help or usage text and returns its status, or
 * runs the chosen subcommand with the globals and that subcommand's own matches. report_outcome
 * then turns the command's result into the exit status.
 */
#include "cli/cli.hpp"

#include <cstdint>
#include <vector>

#include "base/io_error.hpp"
#include "base/process_setup.hpp"
#include "cli/command_error.hpp"
#include "cli/commands/table.hpp"

namespace quorl::quorl_session {
namespace cli {
namespace {

constexpr OptionSpec global_options[] = {
    {.name = "runtime-dir",
     .value_name = "RUNTIME_DIR",
     .kind = ValueKind::Path,
     .help = "Overrides the directory holding the daemon's Unix socket (default: "
             "`$HOME/.quorl/run`). It is global so that every subcommand, not just `daemon`, can be "
             "pointed at a scratch directory, and no subcommand may then fall back to the real "
             "`~/.quorl` directory implicitly."},
    {.name = "state-dir",
     .value_name = "STATE_DIR",
     .kind = ValueKind::Path,
     .help = "Overrides the directory holding the session ledger (default: "
             "`$HOME/.quorl/state`). See `runtime_dir` for why this is global"},
};

}  // namespace

constinit const CommandSpec root_command{
    .name = "quorl-session",
    .about = "Local PTY session daemon + client",
    .options = global_options,
    .subcommands = commands::command_table,
};

expected<Cli, ParseExit> parse_cli(std::span<const std::string_view> words) {
  // map runs the lambda only on a successful parse, so a help or usage exit passes through
  // untouched.
  return parse_command_line(root_command, words).map([](Matches&& matches) {
    GlobalOptions globals{
        .runtime_dir = matches.path("runtime-dir"),
        .state_dir = matches.path("state-dir"),
    };
    // The globals are read out of matches first; moving matches any earlier would leave them read
    // from a moved-from object.
    return Cli{.globals = std::move(globals), .matches = std::move(matches)};
  });
}

}  // namespace cli

int main(int argc, char** argv) {
  base::setup_process_at_start();
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

  auto parsed = cli::parse_cli(words);
  if (!parsed) {
    const cli::ParseExit& exit = parsed.error();
    // Text meant for standard output goes to descriptor 1; any other stream goes to standard
    // error.
    const int fd = exit.stream == cli::ParseExit::Stream::Stdout ? 1 : 2;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(exit.text.data());
    // Nothing sensible is left to do when help or a usage error cannot be written.
    (void)base::write_all(fd, {bytes, exit.text.size()});
    return exit.status;
  }
  // command() dereferences the nested subcommand without a check, so a successful parse must carry
  // one.
  const cli::Matches& command = parsed->command();
  // run is the descriptor's entry, such as cli::entry<read_attach_args, run_attach>, which builds
  // the typed arguments from the matches before running.
  return commands::report_outcome(command.spec().run(parsed->globals, command));
}

}  // namespace quorl::quorl_session
