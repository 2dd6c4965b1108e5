#include "cli/terminal/shell_integration.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf8.hpp"

namespace quorl::quorl_session::commands::shell_integration {
namespace {

// A variable's value when it exists and is valid UTF-8 (possibly empty).
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void append_if_set(proto::control::Env& env, std::string_view name) {
  if (auto value = env_text(name)) env.emplace_back(std::string(name), std::move(*value));
}

// The last component of $SHELL as a path is exactly "zsh": "/bin/zsh", "zsh"
// and "/bin/zsh/" are zsh; "zsh5" and "" are not. Empty and "." components
// name nothing and are passed over.
bool is_zsh(std::string_view shell) {
  std::string_view last;
  while (!shell.empty()) {
    const auto slash = shell.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
    if (!component.empty() && component != ".") {
      last = component;
      break;
    }
    shell = slash == std::string_view::npos ? std::string_view() : shell.substr(0, slash);
  }
  return last == "zsh";
}

}  // namespace

proto::control::Env forwarded_env() {
  proto::control::Env env;
  for (const std::string_view name : FORWARDED_ENV) append_if_set(env, name);
  return env;
}

proto::control::Env resolve_shell_integration_env() {
  proto::control::Env env;
  if (is_zsh(env_text("SHELL").value_or(""))) {
    const auto user_zdotdir = env_text("ZDOTDIR");
    if (auto resources = env_text("GHOSTTY_RESOURCES_DIR")) {
      // The integration's own .zshenv restores the user's ZDOTDIR from
      // GHOSTTY_ZSH_ZDOTDIR before the user's files are read.
      env.emplace_back("ZDOTDIR", *resources + std::string(zsh_integration_subdir));
      if (user_zdotdir) env.emplace_back("GHOSTTY_ZSH_ZDOTDIR", *user_zdotdir);
      env.emplace_back("GHOSTTY_SHELL_FEATURES", std::string(shell_features));
      env.emplace_back("GHOSTTY_RESOURCES_DIR", std::move(*resources));
    } else if (user_zdotdir) {
      env.emplace_back("ZDOTDIR", *user_zdotdir);
    }
    append_if_set(env, "QUORL_ZSH_ZDOTDIR");
  }
  append_if_set(env, "XDG_DATA_DIRS");
  return env;
}

}  // namespace quorl::quorl_session::commands::shell_integration
