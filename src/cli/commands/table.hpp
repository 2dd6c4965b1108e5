// The descriptor table of the top-level subcommands, in help order. The
// dispatcher walks it; a new subcommand is one more file and one more row.
#pragma once

#include <array>

#include "cli/commands/attach.hpp"
#include "cli/commands/daemon.hpp"
#include "cli/commands/history.hpp"
#include "cli/commands/kill.hpp"
#include "cli/commands/ls.hpp"
#include "cli/commands/meta.hpp"
#include "cli/commands/new.hpp"
#include "cli/commands/remote_install.hpp"
#include "cli/commands/upgrade.hpp"
#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::commands {

inline constexpr auto command_table = std::to_array<const cli::CommandSpec*>({
    &daemon_command,
    &attach_command,
    &new_command,
    &ls_command,
    &kill_command,
    &meta_command,
    &history_command,
    &remote_install_command,
    &upgrade_command,
});

}  // namespace quorl::quorl_session::commands
