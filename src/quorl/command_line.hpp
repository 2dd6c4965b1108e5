// Our command-line parser: walks the command tree with the words after the program
// name and yields a help request, a usage error or one command with its "args".
// Knows nothing of requests or output.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorl/args.hpp"
#include "quorl/command_table.hpp"

namespace quorl::quorl_cli {

// From the root down to the command a word list reached; never empty.
using CommandPath = std::vector<const Command*>;

struct ShowHelp {
  CommandPath path;
};

struct UsageError {
  std::string message;  // without the "Error: " that every usage error begins with
  CommandPath path;     // whose usage is shown
};

struct Invocation {
  CommandPath path;  // ends at a command that is not a group
  Args args;         // positionals, then the given options, in table order
};

using ParseOutcome = std::variant<ShowHelp, UsageError, Invocation>;

ParseOutcome parse_command_line(const Command& root, std::span<const std::string_view> words);

}  // namespace quorl::quorl_cli
