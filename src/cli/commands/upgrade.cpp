// `upgrade`: the client conducts a Live Handoff. On one connection it asks the
// serving daemon for its history default and a handoff endpoint, starts the new
// executable as the receiver, waits on the same connection for the outcome
// (the old daemon ends it on success, answers Err on failure), then checks on a
// fresh connection that a daemon serves the socket and reports its sessions.
#include "cli/commands/upgrade.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/self_exe.hpp"
#include "base/spawn.hpp"
#include "base/unix_socket.hpp"
#include "cli/daemon_client/client.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "proto/cbor_decode.hpp"
#include "proto/frame.hpp"

namespace quorl::quorl_session::commands {
namespace {

using Clock = std::chrono::steady_clock;
using proto::frame::FrameType;

constexpr cli::OptionSpec options[] = {
    {.name = "binary",
     .value_name = "BINARY",
     .kind = cli::ValueKind::Path,
     .help = "Path to the new daemon binary to hand sessions off to (default: this CLI's own "
             "executable path, i.e. upgrading in place to whatever `quorl-session` binary is "
             "currently installed)"},
};

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

CommandError io_error(base::IoErrorKind kind, std::string text) {
  return CommandError::io(base::IoError::custom(kind, std::move(text)));
}

// The receiver detaches into the background at once, so this returns quickly.
// A program that does not (not a receiver at all, or a wrapper that waits for
// the one it started) is waited for only until the old daemon has an outcome
// on `old_daemon`: then it is left to itself.
expected<void, CommandError> run_receiver(const std::filesystem::path& exe, const std::string& handoff_path,
                                          const std::filesystem::path& runtime_dir,
                                          const std::filesystem::path& state_dir, bool persist_history,
                                          int old_daemon) {
  // Joined to their options: a path that begins with "-" is no option.
  std::vector<std::string> argv{exe.string(), "daemon", "--handoff-connect=" + handoff_path,
                                "--runtime-dir=" + runtime_dir.string(), "--state-dir=" + state_dir.string()};
  if (persist_history) argv.emplace_back("--persist-history");
  auto status = base::run_inherited_unless(exe.string(), argv, old_daemon);
  if (!status) return unexpected(CommandError::io(std::move(status.error())));
  if (*status && !(*status)->success()) {
    return unexpected(io_error(base::IoErrorKind::Other, "spawning the handoff receiver (" + exe.string() +
                                                             ") failed: " + (*status)->to_string()));
  }
  return {};
}

}  // namespace

constinit const cli::CommandSpec upgrade_command{
    .name = "upgrade",
    .about = "(EXPERIMENTAL) Migrate the running daemon to a new daemon binary without killing any "
             "session: PTY master fds and the listening socket are handed off via SCM_RIGHTS. See "
             "`daemon::handoff`'s module doc for the full contract and its known limitations "
             "(notably: an adopted session's exit code cannot be a real `waitpid` status)",
    .options = options,
    .run = cli::entry<read_upgrade_args, run_upgrade>,
};

UpgradeArgs read_upgrade_args(const cli::Matches& matches) {
  return UpgradeArgs{.binary = matches.path("binary")};
}

expected<HandoffOutcome, CommandError> wait_for_outcome(const DaemonClient& old_daemon,
                                                        std::chrono::seconds limit) {
  const timeval wait{.tv_sec = limit.count(), .tv_usec = 0};
  if (::setsockopt(old_daemon.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    return unexpected(CommandError::io(base::IoError::last_os_error()));
  }
  base::UniqueFd reading(::fcntl(old_daemon.fd(), F_DUPFD_CLOEXEC, 0));
  if (!reading) return unexpected(CommandError::io(base::IoError::last_os_error()));
  proto::frame::FrameReader reader(reading.get());
  for (;;) {
    auto frame = reader.read_frame();
    if (!frame) {
      const base::IoError* io = frame.error().io_error();
      if (io != nullptr && (io->kind() == base::IoErrorKind::TimedOut || io->kind() == base::IoErrorKind::WouldBlock)) {
        return unexpected(io_error(base::IoErrorKind::TimedOut,
                                   "no handoff outcome within " + seconds_text(limit) +
                                       "; the daemon may still be serving (check `quorl-session ls`)"));
      }
      // The end of the stream above all: the old daemon has exited.
      return HandoffOutcome{HandoffOutcome::Closed{}};
    }
    if (frame->type != FrameType::Control) continue;
    auto msg = proto::control::decode_control(frame->payload);
    if (!msg) return unexpected(CommandError::proto(std::move(msg.error())));
    if (auto* err = msg->get_if<ControlMsg::Err>()) {
      return HandoffOutcome{HandoffOutcome::Failed{.code = std::move(err->code), .message = std::move(err->msg)}};
    }
  }
}

expected<std::size_t, CommandError> verify_new_daemon(const std::filesystem::path& socket, pid_t old_daemon,
                                                      const VerifyTimings& timings) {
  const auto deadline = Clock::now() + timings.window;
  for (;;) {
    auto attempt = [&]() -> expected<ControlMsg, CommandError> {
      auto client = DaemonClient::connect(socket);
      if (!client) return unexpected(std::move(client.error()));
      // The daemon that serves the listener names itself as our peer.
      auto peer = base::peer_pid(client->fd());
      if (!peer) return unexpected(CommandError::io(std::move(peer.error())));
      if (*peer == old_daemon) {
        return unexpected(io_error(base::IoErrorKind::Other, "the old daemon (pid " + std::to_string(old_daemon) +
                                                                 ") still answers on " + socket.string() +
                                                                 "; the handoff did not take place"));
      }
      return client->request(ControlMsg::List{});
    }();
    if (attempt) {
      auto listed = expect_reply<ControlMsg::ListOk>(std::move(attempt));
      if (!listed) return unexpected(std::move(listed.error()));
      return listed->sessions.size();
    }
    if (Clock::now() >= deadline) return unexpected(std::move(attempt.error()));
    std::this_thread::sleep_for(timings.poll);
  }
}

expected<std::uint8_t, CommandError> run_upgrade(const cli::GlobalOptions& globals, const UpgradeArgs& args) {
  std::filesystem::path exe;
  if (args.binary) {
    exe = *args.binary;
  } else {
    auto running = base::current_exe_path();
    if (!running) return unexpected(CommandError::io(std::move(running.error())));
    exe = std::move(*running);
  }
  auto socket = socket_path(globals.runtime_dir);
  if (!socket) return unexpected(std::move(socket.error()));
  auto runtime_dir = resolve_runtime_dir(globals.runtime_dir);
  if (!runtime_dir) return unexpected(std::move(runtime_dir.error()));
  auto state_dir = resolve_state_dir(globals.state_dir);
  if (!state_dir) return unexpected(std::move(state_dir.error()));
  if (auto ok = check_private_dirs(globals); !ok) return unexpected(std::move(ok.error()));

  auto old_daemon = DaemonClient::connect(*socket);
  if (!old_daemon) return unexpected(std::move(old_daemon.error()));
  auto old_pid = base::peer_pid(old_daemon->fd());
  if (!old_pid) return unexpected(CommandError::io(std::move(old_pid.error())));
  auto prepared = expect_reply<ControlMsg::PrepareHandoffOk>(old_daemon->request(ControlMsg::PrepareHandoff{}));
  if (!prepared) return unexpected(std::move(prepared.error()));
  // From here the old daemon waits for a receiver on the handoff socket and
  // settles the attempt by its own time limits if none comes. It also refuses
  // history changes now, so the default read here is the one it has for good.
  auto history = read_history_default(*socket);
  if (!history) return unexpected(std::move(history.error()));
  if (auto started = run_receiver(exe, prepared->path, *runtime_dir, *state_dir, history->enabled, old_daemon->fd());
      !started) {
    return unexpected(std::move(started.error()));
  }
  auto outcome = wait_for_outcome(*old_daemon, upgrade_outcome_wait);
  if (!outcome) return unexpected(std::move(outcome.error()));
  if (const auto* failed = std::get_if<HandoffOutcome::Failed>(&outcome->value)) {
    return unexpected(CommandError::daemon_reply(failed->code, failed->message));
  }
  auto served = verify_new_daemon(*socket, *old_pid);
  if (!served) return unexpected(std::move(served.error()));
  return print_result("handoff complete: " + std::to_string(*served) + " session(s) now served by " + exe.string() +
                      "\n");
}

}  // namespace quorl::quorl_session::commands
