// Help pages and usage lines of a CommandSpec tree. `path` runs from the root
// command (whose options are global) down to the command shown.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::cli {

inline constexpr std::string_view help_command_about =
    "Print this message or the help of the given subcommand(s)";

// How arguments are named in help and messages: "--cwd <CWD>", "--json", "<ID>".
std::string option_display(const OptionSpec& option);
std::string positional_display(const PositionalSpec& positional);

// "quorl-session meta set [OPTIONS] <ID> <KV>".
std::string usage_line(std::span<const CommandSpec* const> path);

// The help page of path.back().
std::string help_page(std::span<const CommandSpec* const> path);

// The help page of the `help` subcommand of path.back().
std::string help_command_page(std::span<const CommandSpec* const> path);

}  // namespace quorl::quorl_session::cli
