// `new`: creates a session without attaching to it.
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

struct NewArgs {
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::vector<std::string> argv;  // in the order given; empty when not given
};

extern const cli::CommandSpec new_command;

NewArgs read_new_args(const cli::Matches& matches);
// The spec of a session created with these options and size, carrying only the
// forwarded variables; `attach --create` appends the shell-integration ones.
proto::control::SessionSpec new_session_spec(std::string id, const std::optional<std::string>& name,
                                             const std::optional<std::string>& cwd,
                                             const std::vector<std::string>& argv, WindowSize size);
expected<std::uint8_t, CommandError> run_new(const cli::GlobalOptions& globals,
                                             const NewArgs& args);

}  // namespace quorl::quorl_session::commands
