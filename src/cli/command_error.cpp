/*
 * Renders a CommandError by visiting its variant, and turns a command's result into an exit
 * status, logging one line first on failure.
 */
#include "cli/command_error.hpp"

#include "base/log.hpp"

namespace quorl::quorl_session::commands {

std::string CommandError::to_string() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return e.error.to_string(); }
    std::string operator()(const Proto& e) const { return e.error.to_string(); }
    std::string operator()(const Daemon& e) const { return e.error.to_string(); }
    std::string operator()(const DaemonReply& e) const {
      return "daemon error [" + e.code + "]: " + e.message;
    }
    std::string operator()(const RemoteInstall& e) const { return e.error.to_string(); }
  };
  return std::visit(Visitor{}, v_);
}

int report_outcome(const expected<std::uint8_t, CommandError>& outcome) noexcept {
  // A success value passes through as is, so a command can exit non-zero without an error line.
  if (outcome) return *outcome;
  // Building or logging the line can throw; catching it keeps the function noexcept and the status
  // 1.
  try {
    base::log_line("quorl-session: " + outcome.error().to_string());
  } catch (...) {
    // Out of memory for the line: the status still says it failed.
  }
  return 1;
}

}  // namespace quorl::quorl_session::commands
