// `kill`: ends a session.
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::commands {

// The parsed `kill` arguments. `id` is the required ID positional, sent to the daemon as given.
struct KillArgs {
  std::string id;
};

extern const cli::CommandSpec kill_command;

// run_kill returns 0 once the daemon answers KillOk.
KillArgs read_kill_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_kill(const cli::GlobalOptions& globals,
                                              const KillArgs& args);

}  // namespace quorl::quorl_session::commands
