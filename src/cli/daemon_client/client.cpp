/*
 * Client side of the daemon's control socket: connect opens the Unix socket, and handshake checks
 * that the peer runs under our effective uid, sets send and receive time limits and exchanges
 * Hello. request then writes one Control frame and reads until a non-event Control reply arrives.
 * Helpers wrap this for one-shot requests and for the history default, and check that the runtime
 * and state directories are private before use. Every failure becomes a CommandError, with OS
 * errors wrapped as io and protocol errors as proto.
 */
#include "cli/daemon_client/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "base/fs.hpp"
#include "base/unix_socket.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "proto/cbor_decode.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/debug_text.hpp"
#include "proto/frame.hpp"

namespace quorl::quorl_session::commands {
namespace {

using proto::frame::FrameType;

expected<void, CommandError> set_timeout(int fd, int option) {
  // The same daemon_io_timeout applies to both reads and sends, so a stalled daemon shows up as a
  // failed request instead of a hang.
  const timeval limit{.tv_sec = daemon_io_timeout.count(), .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) {
    return unexpected(CommandError::io(base::IoError::last_os_error()));
  }
  return {};
}

}  // namespace

expected<void, CommandError> check_daemon_peer(int fd, const std::filesystem::path& socket) {
  auto peer = base::peer_uid(fd);
  if (!peer) return unexpected(CommandError::io(std::move(peer.error())));
  // Compared with the effective uid, so a daemon started by another user on the same path is
  // refused before anything is sent to it.
  const uid_t own = ::geteuid();
  if (*peer == own) return {};
  return unexpected(CommandError::io(base::IoError::custom(
      base::IoErrorKind::PermissionDenied, "refusing the daemon at " + socket.string() + ": it runs as uid " +
                                               std::to_string(*peer) + ", not as you (uid " + std::to_string(own) +
                                               ")")));
}

expected<void, CommandError> check_runtime_dir(const cli::GlobalOptions& globals) {
  auto runtime_dir = resolve_runtime_dir(globals.runtime_dir);
  if (!runtime_dir) return unexpected(std::move(runtime_dir.error()));
  if (auto ok = base::check_private_dir(*runtime_dir, "runtime directory"); !ok) {
    return unexpected(CommandError::io(std::move(ok.error())));
  }
  return {};
}

expected<void, CommandError> check_private_dirs(const cli::GlobalOptions& globals) {
  // The runtime directory is checked first; if it fails, the state directory is never looked at.
  if (auto ok = check_runtime_dir(globals); !ok) return ok;
  // Without --state-dir and without HOME there is no state directory to check;
  // commands that need one fail on that by themselves.
  if (auto state_dir = resolve_state_dir(globals.state_dir)) {
    if (auto ok = base::check_private_dir(*state_dir, "state directory"); !ok) {
      return unexpected(CommandError::io(std::move(ok.error())));
    }
  }
  return {};
}

expected<DaemonClient, CommandError> DaemonClient::connect(const std::filesystem::path& socket) {
  auto fd = base::connect_unix(socket);
  if (!fd) return unexpected(CommandError::io(fd.error()));
  return handshake(std::move(*fd), socket);
}

expected<DaemonClient, CommandError> DaemonClient::handshake(base::UniqueFd connection,
                                                             const std::filesystem::path& socket) {
  // The peer check comes before any byte is written, so nothing reaches a daemon of another user.
  if (auto ours = check_daemon_peer(connection.get(), socket); !ours) return unexpected(std::move(ours.error()));
  DaemonClient client(std::move(connection));
  // Both limits are set before Hello, so the handshake itself cannot block forever.
  if (auto set = set_timeout(client.fd(), SO_RCVTIMEO); !set) return unexpected(set.error());
  if (auto set = set_timeout(client.fd(), SO_SNDTIMEO); !set) return unexpected(set.error());

  auto reply = client.request(ControlMsg::Hello{.version = proto::control::protocol_version});
  if (!reply) return unexpected(std::move(reply.error()));
  if (reply->get_if<ControlMsg::HelloOk>() != nullptr) return client;  // its version is not looked at
  if (const auto* refused = reply->get_if<ControlMsg::HelloErr>()) {
    return unexpected(CommandError::daemon_reply("hello-err", refused->reason));
  }
  // Any other reply, such as an Err, is turned into an InvalidData error naming the message.
  return unexpected(unexpected_reply(*reply));
}

expected<ControlMsg, CommandError> DaemonClient::request(const ControlMsg& msg) {
  auto payload = proto::control::encode_control(msg);
  if (!payload) return unexpected(CommandError::proto(payload.error()));
  if (auto sent = proto::frame::FrameWriter(fd()).write_frame(FrameType::Control, *payload); !sent) {
    return unexpected(CommandError::proto(sent.error()));
  }
  // Frames of other types and Event messages that arrive ahead of the reply are dropped; the first
  // other Control message is returned as the answer.
  proto::frame::FrameReader reader(fd());
  for (;;) {
    auto frame = reader.read_frame();
    if (!frame) return unexpected(CommandError::proto(frame.error()));
    if (frame->type != FrameType::Control) continue;
    auto reply = proto::control::decode_control(frame->payload);
    if (!reply) return unexpected(CommandError::proto(reply.error()));
    if (reply->kind() == ControlMsg::Kind::Event) continue;
    return std::move(*reply);
  }
}

CommandError unexpected_reply(const ControlMsg& reply) {
  return CommandError::io(base::IoError::custom(base::IoErrorKind::InvalidData,
                                                "unexpected daemon reply: " + proto::control::debug_text(reply)));
}

expected<ControlMsg, CommandError> request_once(const cli::GlobalOptions& globals, const ControlMsg& msg) {
  auto socket = socket_path(globals.runtime_dir);
  if (!socket) return unexpected(std::move(socket.error()));
  // Only the runtime directory is checked here; the state directory is not.
  if (auto ok = check_runtime_dir(globals); !ok) return unexpected(std::move(ok.error()));
  auto client = DaemonClient::connect(*socket);
  if (!client) return unexpected(std::move(client.error()));
  return client->request(msg);
}

expected<ControlMsg::HistoryEnabled, CommandError> read_history_default(const std::filesystem::path& socket) {
  // Opens its own connection, so it can run while another connection to the same daemon stays
  // open.
  auto client = DaemonClient::connect(socket);
  if (!client) return unexpected(std::move(client.error()));
  return expect_reply<ControlMsg::HistoryEnabled>(client->request(ControlMsg::GetHistoryEnabled{}));
}

expected<std::uint8_t, CommandError> print_result(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Writes to descriptor 1 directly and returns exit status 0 on success; a write failure becomes
  // an io error.
  if (auto written = base::write_all(1, {bytes, text.size()}); !written) {
    return unexpected(CommandError::io(written.error()));
  }
  return 0;
}

}  // namespace quorl::quorl_session::commands
