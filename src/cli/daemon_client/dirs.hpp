// Where a client finds the daemon: the runtime and state directories (an option,
// else under $HOME/.quorl), the control socket, and whether a pair of
// directories is the default one. Nothing here touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/expected.hpp"
#include "cli/command_error.hpp"

namespace quorl::quorl_session::commands {

inline constexpr std::string_view home_unset_message =
    "HOME must be set to resolve the default quorl-session directories";

// $HOME/.quorl/<name>, with HOME taken as it is (any bytes, possibly relative or
// empty). Fails with home_unset_message when HOME is not set.
expected<std::filesystem::path, CommandError> default_home_subdir(std::string_view name);

// The option when given (HOME is then never read), else $HOME/.quorl/run.
expected<std::filesystem::path, CommandError> resolve_runtime_dir(
    const std::optional<std::filesystem::path>& runtime_dir);
// The option when given, else $HOME/.quorl/state.
expected<std::filesystem::path, CommandError> resolve_state_dir(
    const std::optional<std::filesystem::path>& state_dir);
// The runtime directory joined with "sessiond.sock".
expected<std::filesystem::path, CommandError> socket_path(
    const std::optional<std::filesystem::path>& runtime_dir);

struct SessionRoot {
  std::filesystem::path runtime_dir;
  std::filesystem::path state_dir;
};

// Both default directories from one reading of HOME; nothing when it is unset.
std::optional<SessionRoot> default_session_root();

// Whether the effective directories (each option, else its default) are the
// default pair, compared component by component (same_path_components). The
// state directories are compared only when the runtime directories are equal.
bool uses_default_session_root(const std::optional<std::filesystem::path>& runtime_dir,
                               const std::optional<std::filesystem::path>& state_dir,
                               const SessionRoot& defaults);

// Equal components: repeated slashes, a trailing slash and "." after the first
// component make no difference; "..", symbolic links and letter case count as
// written, and the file system is not consulted. "./a" and "a" differ.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorl::quorl_session::commands
