#include "quorl/cli_error.hpp"

#include <cstring>

namespace quorl::quorl_cli {

std::string CLIError::description() const {
  switch (kind_) {
    case Kind::ConnectionFailed: return "Connection failed: " + payload_;
    case Kind::ToolError: return payload_;
    case Kind::NotRunning: return "Quorl is not running. Start Quorl first.";
    case Kind::InvalidStateFile: return "Invalid state file at ~/.config/quorl/browser.json";
    case Kind::InvalidResponse: return "Invalid response from server";
  }
  return {};
}

std::string message_of(const Failure& failure) {
  if (const auto* cli = std::get_if<CLIError>(&failure)) return cli->description();
  return std::get<PlatformError>(failure).message;
}

std::string os_error_text(int os_errno) {
  char buf[256];
  // GNU strerror_r: the text may or may not be in buf.
  const char* text = ::strerror_r(os_errno, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(os_errno) + ")";
}

}  // namespace quorl::quorl_cli
