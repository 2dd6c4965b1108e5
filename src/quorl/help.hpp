// The generated texts of the command line: help screens and the usage-error report,
// both derived from the command table alone.
#pragma once

#include <string>

#include "quorl/command_line.hpp"

namespace quorl::quorl_cli {

// Abstract, usage, arguments, options and subcommands of the command `path` ends at.
std::string help_text(const CommandPath& path);

// "Error: <message>", the usage line and a pointer to the help, each ending in "\n".
std::string usage_error_text(const UsageError& error);

}  // namespace quorl::quorl_cli
