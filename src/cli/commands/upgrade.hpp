// `upgrade`: moves the running daemon's sessions to a new daemon executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/expected.hpp"
#include "cli/command_spec.hpp"
#include "cli/commands/command_error.hpp"

namespace quorl::quorl_session::commands {

struct UpgradeArgs {
  std::optional<std::filesystem::path> binary;  // default: the running executable
};

extern const cli::CommandSpec upgrade_command;

UpgradeArgs read_upgrade_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_upgrade(const cli::GlobalOptions& globals,
                                                 const UpgradeArgs& args);

}  // namespace quorl::quorl_session::commands
