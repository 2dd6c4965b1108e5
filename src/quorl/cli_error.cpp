/*
 * Turns a Failure into the text printed after "Error: ", each CLIError by its kind and each
 * PlatformError by its stored message.
 */
#include "quorl/cli_error.hpp"

namespace quorl::quorl_cli {

std::string CLIError::description() const {
  switch (kind_) {
    case Kind::ConnectionFailed: return "Connection failed: " + payload_;
    case Kind::ToolError: return payload_;
    case Kind::NotRunning: return "Quorl is not running. Start Quorl first.";
    case Kind::InvalidStateFile: return "Invalid state file at ~/.config/quorl/browser.json";
    case Kind::InvalidResponse: return "Invalid response from server";
  }
  // Reached only for a Kind value outside the enumerators, which gives an empty message.
  return {};
}

std::string message_of(const Failure& failure) {
  if (const auto* cli = std::get_if<CLIError>(&failure)) return cli->description();
  // Not a CLIError, so the variant holds a PlatformError and std::get cannot throw.
  return std::get<PlatformError>(failure).message;
}

}  // namespace quorl::quorl_cli
