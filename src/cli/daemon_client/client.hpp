// DaemonClient: the client end of one control connection, with the Hello
// handshake and the one-request-at-a-time exchange every command uses. Knows
// frames and control messages; not what any command does with the replies.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"
#include "proto/control.hpp"

namespace quorl::quorl_session::commands {

using proto::control::ControlMsg;

// Read and write limit of every control connection, per single read or write.
inline constexpr std::chrono::seconds daemon_io_timeout{10};

// One connected, close-on-exec Unix stream socket; dropping it closes the
// connection (there is no goodbye message). Writes rely on the process ignoring
// SIGPIPE (every quorl-session process does at start): a daemon that went away
// is an EPIPE error, not the end of the process.
class DaemonClient {
 public:
  // Connects, makes sure the socket is served by a process of our own user
  // before a byte is sent (another user's listener gets nothing, not even
  // Hello: it is refused with untrusted_daemon's line), sets both 10-second
  // timeouts and says Hello (protocol version 1). HelloOk of any version
  // completes it; HelloErr is DaemonReply "hello-err" with the reason; any
  // other reply is unexpected_reply.
  static expected<DaemonClient, CommandError> connect(const std::filesystem::path& socket);
  // The same on `connection`, already connected to `socket`: the peer check,
  // the timeouts and Hello.
  static expected<DaemonClient, CommandError> handshake(base::UniqueFd connection,
                                                        const std::filesystem::path& socket);

  // Sends `msg` as one control frame and returns the first control reply that
  // is not an Event (Err included: the caller decides). Other frame types and
  // Events are skipped; only each single read is bounded by the timeout.
  expected<ControlMsg, CommandError> request(const ControlMsg& msg);

  // The socket, borrowed: for commands that go on using it after the handshake
  // (changing its timeouts, reading frames themselves).
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // Takes the socket over; the client is empty afterwards.
  base::UniqueFd release_socket() && { return std::move(fd_); }

 private:
  explicit DaemonClient(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Nothing but the peer's user id is looked at on `fd`, a connection to
// `socket`: Io (PermissionDenied) "refusing the daemon at {socket}: it runs as
// uid {peer}, not as you (uid {own})" unless it is our effective uid.
expected<void, CommandError> check_daemon_peer(int fd, const std::filesystem::path& socket);

// The runtime directory and, when it can be resolved, the state directory of
// the directories in force must be private (owned by us, writable by no one
// else) where they exist: Io (PermissionDenied) with the line naming the
// directory and its fix otherwise. Every command that starts a daemon or hands
// one over checks this before it connects.
expected<void, CommandError> check_private_dirs(const cli::GlobalOptions& globals);
// The same for the runtime directory alone: the request commands use nothing
// else, so they neither read HOME for a state directory nor refuse one.
expected<void, CommandError> check_runtime_dir(const cli::GlobalOptions& globals);

// A reply the caller has no use for: CommandError::Io of kind InvalidData,
// "unexpected daemon reply: {debug form}".
CommandError unexpected_reply(const ControlMsg& reply);

// The usual end of a request whose success is one variant `Ok`: that reply's
// body, an Err reply as DaemonReply, anything else as unexpected_reply.
template <class Ok>
expected<Ok, CommandError> expect_reply(expected<ControlMsg, CommandError> reply) {
  if (!reply) return unexpected(std::move(reply.error()));
  if (auto* ok = reply->get_if<Ok>()) return std::move(*ok);
  if (const auto* err = reply->get_if<ControlMsg::Err>()) {
    return unexpected(CommandError::daemon_reply(err->code, err->msg));
  }
  return unexpected(unexpected_reply(*reply));
}

// One whole exchange of a request command: the socket path from the runtime
// directory (failing when HOME is needed and unset), the directory check,
// connect, one request, close. Starts no daemon and does not retry.
expected<ControlMsg, CommandError> request_once(const cli::GlobalOptions& globals, const ControlMsg& msg);

// The daemon-wide history default of the daemon on `socket`, asked on a
// connection of its own (a handoff's first connection waits for its outcome).
expected<ControlMsg::HistoryEnabled, CommandError> read_history_default(const std::filesystem::path& socket);

// Writes a command's result to standard output: exit status 0, or the failed
// write as Io (the command then ends with status 1).
expected<std::uint8_t, CommandError> print_result(std::string_view text);

}  // namespace quorl::quorl_session::commands
