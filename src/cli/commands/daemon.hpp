// `daemon`: runs the session daemon in one of its start modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/expected.hpp"
#include "cli/command_spec.hpp"
#include "cli/commands/command_error.hpp"

namespace quorl::quorl_session::commands {

struct DaemonArgs {
  bool foreground = false;
  bool persist_history = false;
  std::optional<std::filesystem::path> handoff_connect;
  bool adopt_existing = false;  // only with foreground (the parser enforces it)
};

extern const cli::CommandSpec daemon_command;

DaemonArgs read_daemon_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_daemon(const cli::GlobalOptions& globals,
                                                const DaemonArgs& args);

}  // namespace quorl::quorl_session::commands
