// The quorl-session command line as a whole: the root descriptor with its global
// options and the subcommand table under it, and the program's main (start-up,
// parse, dispatch, the one error line, the exit status).
#pragma once

#include <span>
#include <string_view>

#include "base/expected.hpp"
#include "cli/parse/command_spec.hpp"
#include "cli/parse/parser.hpp"

namespace quorl::quorl_session::cli {

struct Cli {
  GlobalOptions globals;
  Matches matches;  // the root's; the chosen top-level command is nested in it

  [[nodiscard]] const Matches& command() const { return *matches.subcommand(); }
};

extern const CommandSpec root_command;

// Parses the arguments after the program name.
expected<Cli, ParseExit> parse_cli(std::span<const std::string_view> words);

}  // namespace quorl::quorl_session::cli

namespace quorl::quorl_session {

// The whole program; returns the process's exit status.
int main(int argc, char** argv);

}  // namespace quorl::quorl_session
