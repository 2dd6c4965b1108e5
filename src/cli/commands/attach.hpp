// `attach`: bridges the terminal to a session, creating it first on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"
#include "cli/terminal/window_size.hpp"
#include "proto/control.hpp"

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
// The size a session is attached at: both --initial-* options (each raised to
// at least 1) when given, else the measured window.
WindowSize attach_window_size(const AttachArgs& args);
// Attach with the id and size; with --create a spec holding the options, the
// forwarded variables followed by the shell-integration ones, and the size.
proto::control::ControlMsg::Attach attach_request(const AttachArgs& args, WindowSize size);

// Reaches a daemon (status 2 when none can be), attaches, then bridges the
// terminal: 0 when the session exits, 2 when the connection is lost.
expected<std::uint8_t, CommandError> run_attach(const cli::GlobalOptions& globals,
                                                const AttachArgs& args);

}  // namespace quorl::quorl_session::commands
