// `attach`: bridges the terminal to a session, creating it first on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "cli/command_spec.hpp"
#include "cli/commands/command_error.hpp"

namespace quorl::quorl_session::commands {

struct AttachArgs {
  std::string id;
  bool create = false;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  // Both or neither (the parser enforces it); 0 is passed through as read.
  std::optional<std::uint16_t> initial_cols;
  std::optional<std::uint16_t> initial_rows;
  std::vector<std::string> argv;  // in the order given; empty when not given
};

extern const cli::CommandSpec attach_command;

AttachArgs read_attach_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_attach(const cli::GlobalOptions& globals,
                                                const AttachArgs& args);

}  // namespace quorl::quorl_session::commands
