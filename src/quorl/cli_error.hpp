// The failures of a `quorl` command: the tool's own `CLIError` cases and errors of
// the operating system (files, JSON reading, starting curl), each printed as one
// message after "Error: ".
#pragma once

#include <string>
#include <variant>

namespace quorl::quorl_cli {

class CLIError {
 public:
  enum class Kind { ConnectionFailed, ToolError, NotRunning, InvalidStateFile, InvalidResponse };

  static CLIError connection_failed(std::string detail) {
    return CLIError(Kind::ConnectionFailed, std::move(detail));
  }
  // The application's own error text, shown unchanged.
  static CLIError tool_error(std::string text) { return CLIError(Kind::ToolError, std::move(text)); }
  static CLIError not_running() { return CLIError(Kind::NotRunning, {}); }
  static CLIError invalid_state_file() { return CLIError(Kind::InvalidStateFile, {}); }
  static CLIError invalid_response() { return CLIError(Kind::InvalidResponse, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string description() const;

  friend bool operator==(const CLIError&, const CLIError&) = default;

 private:
  CLIError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;  // empty for the cases without one
};

// An operating-system or reader error, already rendered as its readable message.
struct PlatformError {
  std::string message;
};

using Failure = std::variant<CLIError, PlatformError>;

// What the user reads after "Error: ".
std::string message_of(const Failure& failure);

}  // namespace quorl::quorl_cli
