// What a new session gets of the client's environment: the forwarded terminal,
// locale and search-path variables. The session runs under the daemon, not under
// the client, so anything it should see from the pane must travel in its spec.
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

// The set variables of FORWARDED_ENV as (name, value) pairs, in list order. A
// value that is not valid UTF-8 counts as unset; an empty one is forwarded.
proto::control::Env forwarded_env();

}  // namespace quorl::quorl_session::commands::shell_integration
