// The command-line parser: walks the words against a CommandSpec tree and gives
// the Matches of the root (globals) with the chosen subcommands nested, or the
// exit that ends the process: help (stdout, 0), help of a bare command (stderr,
// 2) or a usage error (stderr, 2). It runs nothing and prints nothing itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::cli {

// Help or a usage error: the text to write, where, and the exit status.
struct ParseExit {
  enum class Stream : std::uint8_t { Stdout, Stderr };
  Stream stream;
  std::string text;
  int status;
};

// Parses `words` (the arguments after the program name) against `root`, whose
// options are the global ones. A command with subcommands called without any
// word of its own prints its help on stderr with status 2; given only options,
// it is the missing-subcommand usage error.
expected<Matches, ParseExit> parse_command_line(const CommandSpec& root,
                                                std::span<const std::string_view> words);

// The value reader of a key=value argument: split at the first "=". The error is
// the message shown inside the invalid-value usage error.
expected<KeyValue, std::string> parse_kv(std::string_view word);

}  // namespace quorl::quorl_session::cli
