// `ls`: lists the daemon's sessions, as text lines or as JSON.
#pragma once

#include <cstdint>

#include "base/expected.hpp"
#include "cli/command_spec.hpp"
#include "cli/commands/command_error.hpp"

namespace quorl::quorl_session::commands {

struct LsArgs {
  bool json = false;
  bool all = false;  // exited sessions too (the whole ledger)
};

extern const cli::CommandSpec ls_command;

LsArgs read_ls_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_ls(const cli::GlobalOptions& globals, const LsArgs& args);

}  // namespace quorl::quorl_session::commands
