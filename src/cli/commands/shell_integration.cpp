/*
 * Builds a new session's forwarded environment by looking up each name of FORWARDED_ENV in this
 * process's environment with getenv, keeping list order and skipping unset or non-UTF-8 values.
 */
#include "cli/commands/shell_integration.hpp"

#include <cstdlib>
#include <string>

#include "base/utf8.hpp"

namespace quorl::quorl_session::commands::shell_integration {

proto::control::Env forwarded_env() {
  proto::control::Env env;
  for (const std::string_view name : FORWARDED_ENV) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !base::is_valid_utf8(value)) continue;
    env.emplace_back(std::string(name), std::string(value));
  }
  return env;
}

}  // namespace quorl::quorl_session::commands::shell_integration
