// Password-input notifications for the terminal application that runs `attach`:
// one small JSON datagram per change of state, sent to the Unix datagram socket
// the application names in QUORL_SECURE_INPUT_SOCKET. Best effort: the bridge
// never waits for the receiver and never fails because of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace quorl::quorl_session::commands {

// {"v":1,"session_id":…,"surface_id":…,"password_input":…}, compact, members in
// this order; "surface_id" is left out when there is none.
std::string secure_input_notification(std::string_view session_id,
                                      const std::optional<std::string>& surface_id, bool password_input);

// Owned by the bridge's main thread alone.
class SecureInputNotifier {
 public:
  // None when QUORL_SECURE_INPUT_SOCKET is unset, empty or not UTF-8, or when no
  // socket can be made. QUORL_SURFACE_ID counts only when set, UTF-8 and not empty.
  static std::optional<SecureInputNotifier> from_env(std::string_view session_id);

  // Sends the datagram for `active` unless it was the last state sent. The
  // state counts as sent even when the send failed (no receiver, queue full,
  // an address that cannot be formed): a lost datagram is not sent again.
  void notify(bool active);

  [[nodiscard]] std::optional<bool> last_sent() const noexcept { return last_sent_; }

 private:
  SecureInputNotifier(std::string destination, std::string session_id, std::optional<std::string> surface_id,
                      base::UniqueFd socket)
      : destination_(std::move(destination)),
        session_id_(std::move(session_id)),
        surface_id_(std::move(surface_id)),
        socket_(std::move(socket)) {}

  std::string destination_;
  std::string session_id_;
  std::optional<std::string> surface_id_;
  base::UniqueFd socket_;  // unbound, non-blocking: a receiver that never reads cannot stall us
  std::optional<bool> last_sent_;
};

}  // namespace quorl::quorl_session::commands
