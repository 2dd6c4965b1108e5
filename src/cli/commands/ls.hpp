// `ls`: lists the daemon's sessions, as text lines or as JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"
#include "proto/control.hpp"

namespace quorl::quorl_session::commands {

struct LsArgs {
  bool json = false;
  bool all = false;  // exited sessions too (the whole ledger)
};

extern const cli::CommandSpec ls_command;

LsArgs read_ls_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_ls(const cli::GlobalOptions& globals, const LsArgs& args);

// The text listing: "{id}\t{running|exited(code)}\tpid={pid}\tclients={n}\t{name|-}"
// per record, in the given order, texts as they are.
std::string listing_lines(std::span<const proto::control::SessionInfo> sessions);

}  // namespace quorl::quorl_session::commands
