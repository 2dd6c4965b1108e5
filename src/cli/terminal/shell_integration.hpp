// What a new session gets of the client's environment: the forwarded terminal,
// locale and search-path variables, and for an attached zsh the variables that
// make it load the terminal application's shell integration. The session runs
// under the daemon, not under the client, so anything it should see from the
// pane must travel in its spec.
#pragma once

#include <array>
#include <string_view>

#include "proto/control.hpp"

namespace quorl::quorl_session::commands::shell_integration {

// Forwarded in this order, each when set with a valid UTF-8 value.
inline constexpr std::array<std::string_view, 11> FORWARDED_ENV = {
    "TERM", "TERMINFO", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "COLORTERM", "LANG",
    "LC_ALL", "LC_CTYPE", "PATH", "MANPATH", "QUORL_ENDPOINT_FILE",
};

// Under $GHOSTTY_RESOURCES_DIR: the directory whose .zshenv loads the integration.
inline constexpr std::string_view zsh_integration_subdir = "/shell-integration/zsh";
inline constexpr std::string_view shell_features = "cursor:blink,path,title";

// The set variables of FORWARDED_ENV as (name, value) pairs, in list order. A
// value that is not valid UTF-8 counts as unset; an empty one is forwarded.
proto::control::Env forwarded_env();

// For `attach --create` only, after forwarded_env (the two share no name).
// When $SHELL's last component is exactly "zsh": with GHOSTTY_RESOURCES_DIR set,
// ZDOTDIR pointing at the integration, GHOSTTY_ZSH_ZDOTDIR (the user's ZDOTDIR,
// if set), GHOSTTY_SHELL_FEATURES and GHOSTTY_RESOURCES_DIR; without it the
// user's ZDOTDIR, if set; then QUORL_ZSH_ZDOTDIR, if set. For every shell,
// last, XDG_DATA_DIRS, if set. "Set" as for forwarded_env.
proto::control::Env resolve_shell_integration_env();

}  // namespace quorl::quorl_session::commands::shell_integration
