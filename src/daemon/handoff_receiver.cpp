#include "daemon/handoff_receiver.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/process_handle.hpp"
#include "base/unix_socket.hpp"
#include "daemon/fdpass.hpp"
#include "daemon/handoff_wire.hpp"
#include "daemon/history.hpp"
#include "daemon/ledger.hpp"
#include "daemon/limits.hpp"
#include "daemon/serving.hpp"
#include "daemon/session.hpp"
#include "daemon/socket.hpp"
#include "daemon/state.hpp"
#include "proto/debug_text.hpp"

namespace quorl::daemon {

namespace {

using base::IoError;
using base::IoErrorKind;

unexpected<DaemonError> io_failure(IoError e) { return unexpected(DaemonError::io(std::move(e))); }

// How long a host whose end of the stream has gone may take to count as
// ended: its descriptors close a moment before its end shows on a pidfd.
constexpr std::chrono::seconds host_end_wait{1};

// What the host handed over, split by the count rule.
struct Handed {
  base::UniqueFd stream;  // still needed for the acknowledgement
  // The serving daemon, named by the stream's credentials (it listens on the
  // rendezvous socket). Empty when it could not be taken.
  base::ProcessHandle host;
  handoff::HandoffManifest manifest;
  std::vector<base::UniqueFd> masters;  // masters[i] belongs to manifest.sessions[i]
  base::UniqueFd listener;
  base::UniqueFd lock;
};

expected<Handed, DaemonError> receive(const std::filesystem::path& handoff_socket) {
  Handed out;
  auto stream = base::connect_unix(handoff_socket);
  if (!stream) return io_failure(stream.error());
  out.stream = std::move(*stream);
  if (auto peer = check_peer_uid(out.stream.get()); !peer) return unexpected(peer.error());
  if (auto pid = base::peer_pid(out.stream.get())) out.host = base::ProcessHandle::open(*pid);
  if (auto set = base::set_read_timeout(out.stream.get(), handoff::receiver_read_timeout); !set) {
    return io_failure(set.error());
  }
  auto received = fdpass::recv_fds(out.stream.get(), fdpass::max_handoff_fds);
  if (!received) return unexpected(received.error());
  auto manifest = handoff::decode_manifest(received->sidecar);
  if (!manifest) return unexpected(manifest.error());
  if (auto counted = handoff::check_fd_count(manifest->sessions.size(), received->fds.size()); !counted) {
    return unexpected(counted.error());
  }
  out.manifest = std::move(*manifest);
  out.masters = std::move(received->fds);
  out.lock = std::move(out.masters.back());
  out.masters.pop_back();
  out.listener = std::move(out.masters.back());
  out.masters.pop_back();
  return out;
}

// The session id of the terminal behind `master`: the pid of the program that
// leads it. -1 once that program has ended (the terminal then has no session).
pid_t terminal_session(int master) {
  pid_t sid = 0;
  return ::ioctl(master, TIOCGSID, &sid) == 0 ? sid : -1;
}

// A handle on the handed-over program, empty unless `pid` still leads the
// session of its terminal: a program that ended meanwhile may have left its
// pid to an unrelated process. Checked again once the handle is held, so a
// program that ended between the two looks is not mistaken for its successor.
base::ProcessHandle take_program(int master, pid_t pid) {
  if (pid <= 0 || terminal_session(master) != pid) return {};
  auto handle = base::ProcessHandle::open(pid);
  if (!handle.valid() || terminal_session(master) != pid) return {};
  return handle;
}

}  // namespace

namespace handoff {

// Turns one manifest entry and its master into a live session whose thread
// has started and waits for its start token, sent once the handoff is
// committed: until then the host may take the session back, and what the
// program prints meanwhile is for the host to read. On error the master is
// closed. Errors:
// "set adopted pty cloexec: {}", "set adopted pty master nonblocking: {}",
// "dup adopted pty master failed: {}", an id that is not one path component,
// and the wake-pipe and thread start-up texts.
expected<state::SessionEntry, std::string> adopt_session(const std::shared_ptr<state::Shared>& shared,
                                                         HandoffSessionEntry entry, base::UniqueFd master) {
  // The id names history files: one path component only, whoever sent it.
  if (!base::is_single_path_component(entry.id)) {
    return unexpected(std::string("not a valid session id: it must be one path component"));
  }
  if (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return unexpected("set adopted pty cloexec: " + base::errno_name_and_description(errno));
  }
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unexpected("set adopted pty master nonblocking: " + base::errno_name_and_description(errno));
  }
  // An older daemon may have let the size, the name, the directory or the
  // metadata grow past what this one allows.
  const limits::TermSize asked{.cols = entry.cols, .rows = entry.rows};
  const auto size = shared->size_clamps.clamp(entry.id, asked);
  if (size.cols < asked.cols || size.rows < asked.rows) {
    // The program goes on at the size its terminal now has.
    const winsize ws{.ws_row = size.rows, .ws_col = size.cols, .ws_xpixel = 0, .ws_ypixel = 0};
    (void)::ioctl(master.get(), TIOCSWINSZ, &ws);
  }
  if (limits::cut_to_caps(entry.name, entry.cwd, entry.meta)) {
    base::log_line("quorl-sessiond: adopted session " + proto::control::quote_text(entry.id) +
                   " had its name, working directory or metadata cut to this daemon's caps");
  }
  base::UniqueFd entry_master(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!entry_master) return unexpected("dup adopted pty master failed: " + IoError::last_os_error().to_string());
  auto wake = session::make_wake_pipe();
  if (!wake) return unexpected(wake.error());
  auto mailbox = std::make_shared<session::SessionMailbox>(std::move(wake->write));
  auto input = std::make_shared<session::SessionInput>();
  // Written by the session thread, which runs only once the old daemon has
  // taken our acknowledgement and will not write it itself.
  input->hold(entry.input);
  auto [startup_tx, startup_rx] = base::make_oneshot<session::StartupResult>();
  auto [token_tx, token_rx] = base::make_oneshot<std::monostate>();

  const auto pid = static_cast<pid_t>(entry.pid);
  auto process = std::make_shared<const base::ProcessHandle>(take_program(master.get(), pid));
  session::SessionThread bundle{
      .startup_result = std::move(startup_tx),
      .start_token = std::move(token_rx),
      .id = entry.id,
      .state_dir = shared->state_dir(),
      .replay_seed = std::move(entry.replay),
      .child = session::SessionChild{session::SessionChild::Adopted{.pid = pid, .process = process}},
      .shared = shared,
      .mailbox = mailbox,
      .input = input,
      .master = std::move(master),
      .wake_read = std::move(wake->read),
      .cols = size.cols,
      .rows = size.rows,
      // Only a session whose history files exist goes on recording.
      .record_history = history::has_persisted(shared->state_dir(), entry.id),
      .created_at_ms = entry.created_at_ms,
  };
  if (auto started = session::start_session_thread(std::move(bundle), std::move(startup_rx)); !started) {
    return unexpected(started.error());
  }

  state::SessionEntry out;
  out.start = std::move(token_tx);
  out.id = std::move(entry.id);
  out.name = std::move(entry.name);
  out.cwd = std::move(entry.cwd);
  out.mailbox = std::move(mailbox);
  out.master = std::make_shared<const base::UniqueFd>(std::move(entry_master));
  out.input = std::move(input);
  out.created_at_ms = entry.created_at_ms;
  out.meta = std::move(entry.meta);
  out.pid = entry.pid;
  out.attached_clients = 0;
  out.adopted = std::move(process);
  return out;
}

}  // namespace handoff

expected<void, DaemonError> run_handoff_receiver(DaemonConfig config, const std::filesystem::path& handoff_socket,
                                                 std::chrono::milliseconds idle_period) {
  if (auto made = create_private_dir(config.runtime_dir); !made) return made;
  if (auto made = create_private_dir(config.state_dir); !made) return made;
  if (auto ok = check_private_dirs(config); !ok) return ok;
  // Raised before the sessions' descriptors arrive: under a low soft limit
  // (a shell's `ulimit -n`, passed on by `upgrade`) they would not fit.
  const auto nofile = raise_nofile_limit();
  auto handed = receive(handoff_socket);
  if (!handed) return unexpected(handed.error());

  auto created = state::Shared::create(config.state_dir, config.history_enabled, nofile);
  if (!created) return io_failure(created.error());
  std::shared_ptr<state::Shared> shared = std::move(*created);
  // Nothing of ours reaches the ledger file or a client until the host has
  // taken our acknowledgement: a host that gave up waiting for it has resumed
  // its sessions, written its own ledger and served new ones meanwhile.
  shared->pause_ledger_writes(false);
  auto loaded = ledger::load_and_gc(config.state_dir, ledger::now_unix_ms());
  shared->lock_state()->ledger = std::move(loaded);

  std::vector<state::SessionEntry> adopted;
  adopted.reserve(handed->manifest.sessions.size());
  for (std::size_t i = 0; i < handed->manifest.sessions.size(); ++i) {
    auto& entry = handed->manifest.sessions[i];
    const std::string id = entry.id;
    auto session = handoff::adopt_session(shared, std::move(entry), std::move(handed->masters[i]));
    if (!session) {
      // Those adopted so far keep running in this process until it ends; the
      // host still holds its own masters and resumes them.
      return io_failure(IoError::custom(IoErrorKind::Other, "adopting session " + proto::control::quote_text(id) +
                                                                 " failed: " + session.error()));
    }
    adopted.push_back(std::move(*session));
  }

  {
    // Map and ledger agree before anybody can look: the acceptor starts below.
    auto st = shared->lock_state();
    for (auto& entry : adopted) {
      std::string id = entry.id;
      st->ledger.insert_or_assign(id, entry.info());
      st->sessions.insert_or_assign(std::move(id), std::move(entry));
    }
    st->touch();
    std::set<std::string> owned;
    for (const auto& [id, entry] : st->sessions) owned.insert(id);
    const auto reconciled = ledger::reconcile_unowned_running(st->ledger, ledger::now_unix_ms(), owned);
    if (reconciled != 0) {
      base::log_line("quorl-sessiond: reconciled " + std::to_string(reconciled) +
                     " unowned Running ledger record(s) to Exited on handoff receive");
    }
    shared->persist_ledger(st);
  }

  if (auto installed =
          install_handoff_env(*shared, config.runtime_dir, handed->listener.get(), handed->lock.get());
      !installed) {
    return installed;
  }
  // Listening again makes new connections name us as their peer, so a client
  // can tell which daemon answers it.
  if (::listen(handed->listener.get(), SOMAXCONN) != 0) return io_failure(IoError::last_os_error());
  if (auto acked = handoff::write_ack(handed->stream.get()); !acked) {
    // A host that has gone can no longer take its sessions back: giving up now
    // would lose every one of them, so we serve them without the acknowledgement.
    if (!handed->host.valid() || !handed->host.wait_ended(host_end_wait)) {
      // The host resumes its sessions once our end closes; the ledger stayed its.
      return acked;
    }
    const auto* io = acked.error().get_if<DaemonError::Io>();
    base::log_line("quorl-sessiond: the old daemon ended before it read our handoff acknowledgement (" +
                   (io != nullptr ? io->error.to_string() : acked.error().to_string()) + "); serving the " +
                   std::to_string(handed->manifest.sessions.size()) + " adopted session(s)");
  }
  // The host exits on reading the acknowledgement; the sessions, the file and
  // the connections waiting on the listener are ours from then on.
  {
    auto st = shared->lock_state();
    for (auto& [id, entry] : st->sessions) (void)entry.start.send(std::monostate{});
  }
  shared->resume_ledger_writes();
  shared->flush_ledger();
  if (auto started = start_accepting(shared, std::move(handed->listener)); !started) return started;
  handed->stream.reset();
  // Held to the end of the process: the lock is ours from the moment the host exits.
  (void)handed->lock.release();
  return block_until_idle(shared, socket_path(config.runtime_dir), idle_period);
}

}  // namespace quorl::daemon
