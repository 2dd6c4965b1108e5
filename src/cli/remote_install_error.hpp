// The failures of `remote-install`, each one line beginning "remote-install: ".
// Kept apart from the command so CommandError can carry one without knowing
// how the command runs ssh.
#pragma once

#include <string>
#include <variant>

#include "base/io_error.hpp"

namespace quorl::quorl_session::commands {

// Why the remote's `uname -sm` answer names no platform we build for.
class DetectError {
 public:
  // Not exactly two words; carries the trimmed output.
  struct Unparseable {
    std::string output;
  };
  // Two words that match no row of the platform table.
  struct Unsupported {
    std::string os;
    std::string arch;
  };

  DetectError(Unparseable v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  DetectError(Unsupported v) : v_(std::move(v)) {}  // NOLINT

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  [[nodiscard]] std::string to_string() const;

 private:
  std::variant<Unparseable, Unsupported> v_;
};

class RemoteInstallError {
 public:
  // A host that ssh could read as an option (it begins with '-'); nothing was run.
  struct InvalidHost {
    std::string host;
  };
  struct UnameSpawn {
    base::IoError error;
  };
  // Carries the remote standard error, trimmed at its end.
  struct UnameFailed {
    std::string stderr_text;
  };
  struct Detect {
    DetectError error;
  };
  // Carries the option's name with its dashes ("--payload-x86-64").
  struct MissingPayload {
    std::string option;
  };
  // The I/O error's text or the remote standard error.
  struct Mkdir {
    std::string detail;
  };
  struct Transfer {
    std::string detail;
  };

  RemoteInstallError(InvalidHost v) : v_(std::move(v)) {}     // NOLINT: implicit on purpose
  RemoteInstallError(UnameSpawn v) : v_(std::move(v)) {}      // NOLINT
  RemoteInstallError(UnameFailed v) : v_(std::move(v)) {}     // NOLINT
  RemoteInstallError(Detect v) : v_(std::move(v)) {}          // NOLINT
  RemoteInstallError(MissingPayload v) : v_(std::move(v)) {}  // NOLINT
  RemoteInstallError(Mkdir v) : v_(std::move(v)) {}           // NOLINT
  RemoteInstallError(Transfer v) : v_(std::move(v)) {}        // NOLINT

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  // "remote-install: ..." as one line.
  [[nodiscard]] std::string to_string() const;

 private:
  std::variant<InvalidHost, UnameSpawn, UnameFailed, Detect, MissingPayload, Mkdir, Transfer> v_;
};

}  // namespace quorl::quorl_session::commands
