// `remote-install`: deploys the executable (and a terminfo entry) over ssh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "cli/command_spec.hpp"
#include "cli/commands/command_error.hpp"

namespace quorl::quorl_session::commands {

struct RemoteInstallArgs {
  std::string host;
  std::optional<std::filesystem::path> payload_x86_64;
  std::optional<std::filesystem::path> payload_aarch64;
  std::optional<std::filesystem::path> host_binary;
  std::optional<std::filesystem::path> terminfo;
};

extern const cli::CommandSpec remote_install_command;

RemoteInstallArgs read_remote_install_args(const cli::Matches& matches);
// The directories are handed over like everywhere else; this command uses none.
expected<std::uint8_t, CommandError> run_remote_install(const cli::GlobalOptions& globals,
                                                        const RemoteInstallArgs& args);

}  // namespace quorl::quorl_session::commands
