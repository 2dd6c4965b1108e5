// DaemonError: the daemon's start-up and handoff error, printed by the client as
// one line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/io_error.hpp"

namespace quorl::daemon::error {

class DaemonError {
 public:
  struct Io {
    base::IoError error;
  };
  // Raised only by the handoff peer checks; the acceptor refuses silently.
  struct PeerUid {
    std::uint32_t peer;
    std::uint32_t expected;
  };

  DaemonError(Io v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  DaemonError(PeerUid v) : v_(v) {}        // NOLINT

  static DaemonError io(base::IoError e) { return Io{std::move(e)}; }
  static DaemonError last_os_error() { return Io{base::IoError::last_os_error()}; }

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  // "daemon: io error: {}" or "daemon: rejected peer uid {} (expected {})".
  [[nodiscard]] std::string to_string() const;

 private:
  std::variant<Io, PeerUid> v_;
};

}  // namespace quorl::daemon::error
