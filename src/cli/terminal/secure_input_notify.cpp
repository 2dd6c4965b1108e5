#include "cli/terminal/secure_input_notify.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/json_string.hpp"
#include "base/unix_socket.hpp"
#include "base/utf8.hpp"

namespace quorl::quorl_session::commands {
namespace {

std::optional<std::string> non_empty_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string secure_input_notification(std::string_view session_id, const std::optional<std::string>& surface_id,
                                      bool password_input) {
  std::string out = R"({"v":1,"session_id":)";
  base::append_json_string(out, session_id);
  if (surface_id) {
    out += R"(,"surface_id":)";
    base::append_json_string(out, *surface_id);
  }
  out += R"(,"password_input":)";
  out += password_input ? "true}" : "false}";
  return out;
}

std::optional<SecureInputNotifier> SecureInputNotifier::from_env(std::string_view session_id) {
  auto destination = non_empty_env_text("QUORL_SECURE_INPUT_SOCKET");
  if (!destination) return std::nullopt;
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::nullopt;
  return SecureInputNotifier(std::move(*destination), std::string(session_id),
                             non_empty_env_text("QUORL_SURFACE_ID"), std::move(socket));
}

void SecureInputNotifier::notify(bool active) {
  if (last_sent_ == active) return;
  last_sent_ = active;
  const std::string datagram = secure_input_notification(session_id_, surface_id_, active);
  auto address = base::unix_address(destination_);
  if (!address) return;
  // Whether a password is being typed is told only to a socket of our own user,
  // as the application's is: never to one another user put at the name.
  struct stat st {};
  if (::lstat(destination_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return;
  // No receiver, a full queue or a refused permission loses this one datagram.
  (void)::sendto(socket_.get(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address->addr), address->len);
}

}  // namespace quorl::quorl_session::commands
