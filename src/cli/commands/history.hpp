// `history on|off|status`: the daemon-wide default for on-disk output history.
#pragma once

#include <cstdint>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::commands {

// Status changes nothing on the daemon. On and Off set the default for sessions created
// afterwards.
enum class HistoryCommand : std::uint8_t { On, Off, Status };

struct HistoryArgs {
  HistoryCommand command;
};

// Its run entry feeds read_history_args into run_history.
extern const cli::CommandSpec history_command;

HistoryArgs read_history_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_history(const cli::GlobalOptions& globals,
                                                 const HistoryArgs& args);

}  // namespace quorl::quorl_session::commands
