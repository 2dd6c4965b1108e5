#include "daemon/handoff_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/process_handle.hpp"
#include "base/unix_socket.hpp"
#include "daemon/fdpass.hpp"
#include "daemon/handoff_wire.hpp"
#include "daemon/history.hpp"
#include "daemon/ledger.hpp"
#include "daemon/socket.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/debug_text.hpp"

namespace quorl::daemon::handoff {
namespace {

using Clock = std::chrono::steady_clock;
using proto::control::ControlMsg;
using proto::control::quote_text;

constexpr std::string_view no_lock_message =
    "this daemon holds no single-daemon lock to hand off (it was started in the foreground without "
    "--adopt-existing)";

// A wait as messages print it: "5s", or "300ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// One run of the handoff thread. Every step returns the failure's message;
// steps that paused sessions have already put them back when they fail.
class Host {
 public:
  Host(std::shared_ptr<state::Shared> shared, base::UniqueFd listener, std::filesystem::path socket_path,
       std::shared_ptr<outq::OutQueue> reply, HostLimits limits)
      : shared_(std::move(shared)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        reply_(std::move(reply)),
        limits_(limits) {}

  // Returns only after a failure, everything put back and reported.
  void run() noexcept;

 private:
  using Step = expected<void, std::string>;

  Step check_lock_held();
  Step wait_for_receiver();
  Step accept_receiver();
  Step pause_sessions(const std::vector<std::string>& ids);
  Step pause_one(const std::string& id);
  Step duplicate_env();
  Step send_and_await_ack();
  [[nodiscard]] bool await_receiver_close() noexcept;
  void end_refused_receiver() noexcept;
  void write_ledger_again() noexcept;
  [[noreturn]] void succeed() noexcept;
  void fail(const std::string& message) noexcept;

  std::shared_ptr<state::Shared> shared_;
  base::UniqueFd listener_;
  std::filesystem::path socket_path_;
  std::shared_ptr<outq::OutQueue> reply_;
  HostLimits limits_;
  base::UniqueFd stream_;
  // The receiver's process, named by the stream's credentials at accept.
  base::ProcessHandle receiver_;
  std::vector<HandoffCandidate> candidates_;
  base::UniqueFd listener_copy_;
  base::UniqueFd lock_copy_;
  bool ledger_paused_ = false;
  // The descriptors may have reached the receiver, which then adopts sessions
  // and writes the ledger.
  bool sent_ = false;
};

void Host::run() noexcept {
  std::string failure;
  try {
    auto done = [&]() -> Step {
      if (auto s = check_lock_held(); !s) return s;
      if (auto s = wait_for_receiver(); !s) return s;
      if (auto s = accept_receiver(); !s) return s;
      std::vector<std::string> ids;
      {
        auto st = shared_->lock_state();
        ids.reserve(st->sessions.size());
        for (const auto& [id, entry] : st->sessions) ids.push_back(id);
      }
      if (ids.size() > max_handoff_sessions) {
        return unexpected("cannot hand off " + std::to_string(ids.size()) + " live sessions: exceeds the " +
                          std::to_string(fdpass::max_handoff_fds) +
                          "-fd-per-handoff limit (one PTY master per session plus the control listener and the "
                          "single-daemon lock fd)");
      }
      if (auto s = pause_sessions(ids); !s) return s;
      if (auto s = duplicate_env(); !s) return s;
      return send_and_await_ack();
    }();
    if (done) succeed();
    failure = std::move(done.error());
  } catch (...) {
    base::log_current_exception("quorl-sessiond: handoff");
    failure = "the handoff thread ran out of memory";
  }
  fail(failure);
}

Host::Step Host::check_lock_held() {
  // The receiver takes the lock over with the sessions and refuses a handoff
  // without it; a daemon started without the lock says so before anyone waits
  // or any session is paused.
  auto env = shared_->handoff_env.lock();
  if (*env && !(*env)->lock) return unexpected(std::string(no_lock_message));
  return {};
}

Host::Step Host::wait_for_receiver() {
  const auto deadline = Clock::now() + limits_.receiver_wait;
  pollfd pfd{.fd = listener_.get(), .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int n = ::poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n > 0) return {};
    if (n == 0) {
      return unexpected("no handoff receiver connected within " + std::to_string(limits_.receiver_wait.count()) +
                        "ms");
    }
    if (errno != EINTR) return unexpected("poll on handoff listener failed: " + base::errno_name_and_description(errno));
  }
}

Host::Step Host::accept_receiver() {
  int fd = -1;
  do {
    fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected("accept on handoff listener failed: " + base::IoError::last_os_error().to_string());
  stream_ = base::UniqueFd(fd);
  if (auto checked = check_peer_uid(stream_.get()); !checked) {
    return unexpected("handoff peer rejected: " + checked.error().to_string());
  }
  if (auto pid = base::peer_pid(stream_.get()); pid && *pid != ::getpid()) receiver_ = base::ProcessHandle::open(*pid);
  return {};
}

Host::Step Host::pause_sessions(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto s = pause_one(id); !s) {
      resume_all(*shared_, std::exchange(candidates_, {}));
      return s;
    }
  }
  return {};
}

Host::Step Host::pause_one(const std::string& id) {
  std::optional<state::SessionEntry> taken;
  auto [reply_tx, reply_rx] = base::make_oneshot<session::PauseResult>();
  {
    auto st = shared_->lock_state();
    auto it = st->sessions.find(id);
    if (it == st->sessions.end()) return {};  // ended or removed meanwhile: left out
    taken.emplace(std::move(it->second));
    st->sessions.erase(it);
    st->touch();
    // Posted in the same hold: an ending session thread finds its entry gone
    // only under this mutex, and its final pass of the mailbox comes after
    // that, so the pause is in the mailbox by then and is answered. Posted
    // after the release, it could miss the final pass and wait out its limit.
    taken->mailbox->send(session::SessionRequest::Pause{.reply = std::move(reply_tx)});
  }
  state::SessionEntry entry = std::move(*taken);
  // No lock while waiting: an ending session thread may need the state mutex
  // before it can answer.
  auto reply = reply_rx.recv_for(limits_.pause_reply_wait);
  if (!reply) {
    restore_entry(*shared_, std::move(entry));
    return unexpected("session " + quote_text(id) + " did not acknowledge the handoff pause within " +
                      duration_text(limits_.pause_reply_wait));
  }
  if (!*reply) {
    const session::PauseError& error = reply->error();
    if (error.kind == session::PauseError::Kind::Exited) {
      finalize_exited(*shared_, std::move(entry));
      return unexpected("session " + quote_text(id) + " exited during the handoff pause");
    }
    restore_entry(*shared_, std::move(entry));
    return unexpected("pausing session " + quote_text(id) + " failed: " + error.message);
  }
  candidates_.push_back(HandoffCandidate{.entry = std::move(entry), .paused = std::move(**reply)});
  return {};
}

Host::Step Host::duplicate_env() {
  const auto dup_of = [](const base::UniqueFd& fd) { return base::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); };
  std::string failure;
  {
    auto env = shared_->handoff_env.lock();
    if (*env) listener_copy_ = dup_of((*env)->listener);
    if (!listener_copy_) failure = "dup control listener for handoff failed: ";
  }
  if (failure.empty()) {
    auto env = shared_->handoff_env.lock();
    // A daemon that holds no lock (a plain foreground start) sends none.
    if (*env && (*env)->lock) {  // checked before the pause
      lock_copy_ = dup_of((*env)->lock);
      if (!lock_copy_) failure = "dup single-daemon lock for handoff failed: ";
    }
  }
  if (failure.empty()) return {};
  failure += base::IoError::last_os_error().to_string();
  listener_copy_.reset();
  resume_all(*shared_, std::exchange(candidates_, {}));
  return unexpected(std::move(failure));
}

Host::Step Host::send_and_await_ack() {
  HandoffManifest manifest;
  std::vector<int> fds;
  manifest.sessions.reserve(candidates_.size());
  fds.reserve(candidates_.size() + 2);
  for (auto& c : candidates_) {
    manifest.sessions.push_back(HandoffSessionEntry{
        .id = c.entry.id,
        .name = c.entry.name,
        .cwd = c.entry.cwd,
        .created_at_ms = c.entry.created_at_ms,
        .pid = c.entry.pid,
        .meta = c.entry.meta,
        .cols = c.paused.cols,
        .rows = c.paused.rows,
        .replay = std::exchange(c.paused.replay, {}),
        // Copied, not taken: if the handoff fails, this daemon writes it.
        .input = c.entry.input->freeze(),
    });
    fds.push_back(c.entry.master->get());
  }
  fds.push_back(listener_copy_.get());
  if (lock_copy_) fds.push_back(lock_copy_.get());
  const std::vector<std::uint8_t> sidecar = encode_manifest(manifest);
  manifest = {};

  // Failures from here resume the sessions in `fail`, once the receiver is done.
  if (auto set = base::set_write_timeout(stream_.get(), host_send_timeout); !set) {
    return unexpected("setting handoff send timeout failed: " + set.error().to_string());
  }
  // One ledger writer at a time: what is pending goes out now, and nothing of
  // ours writes the file while the receiver may own it.
  shared_->pause_ledger_writes(true);
  ledger_paused_ = true;
  sent_ = true;
  if (auto sent = fdpass::send_fds(stream_.get(), sidecar, fds); !sent) {
    return unexpected("sending handoff manifest and fds failed: " + sent.error().to_string());
  }
  // Sets the 10-second read limit itself; its failures are worded in full.
  auto ack = read_ack(stream_.get());
  // An acknowledgement that came after our wait ended, but before we refused
  // any more, still means the receiver serves the sessions: one of us must.
  if (!ack && refuse_late_ack(stream_.get())) return {};
  return ack;
}

bool Host::await_receiver_close() noexcept {
  // Events 0: only the hang-up of the receiver's end (or an error) wakes us.
  const auto deadline = Clock::now() + limits_.receiver_close_wait;
  pollfd pfd{.fd = stream_.get(), .events = 0, .revents = 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int n = ::poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

void Host::end_refused_receiver() noexcept {
  // A receiver stalled past our refusal (stopped, swapped out, traced) would
  // wake holding the sessions' masters; once we had ended, by a later
  // handoff, it would take our end for a crash and serve them beside their
  // new daemon. It cannot be allowed to wake.
  if (!receiver_.valid() || !receiver_.alive()) return;
  if (!receiver_.signal(SIGKILL)) return;
  (void)receiver_.wait_ended(std::chrono::seconds(1));
  base::log_line("quorl-sessiond: the handoff receiver (pid " + std::to_string(receiver_.pid()) +
                 ") had not closed its end " + std::to_string(limits_.receiver_close_wait.count()) +
                 "ms after our refusal; ended it");
}

void Host::write_ledger_again() noexcept {
  try {
    {
      auto st = shared_->lock_state();
      shared_->persist_ledger(st);
    }
    shared_->resume_ledger_writes();
    shared_->flush_ledger();
  } catch (...) {
    base::log_current_exception("quorl-sessiond: writing the ledger after a failed handoff");
  }
}

void Host::succeed() noexcept {
  lock_copy_.reset();
  listener_copy_.reset();
  stream_.reset();
  (void)::unlink(socket_path_.c_str());
  // The new daemon serves the sessions, the control socket and the lock now:
  // nothing of ours may run on (no ledger flush, no socket removal, the paused
  // session threads stay paused until the process is gone).
  ::_exit(0);
}

void Host::fail(const std::string& message) noexcept {
  if (sent_) {
    // The receiver may be adopting our sessions and writing the ledger. Its
    // acknowledgement can only fail now, after which it ends; the sessions come
    // back once it has closed its end, so that the pty output is read by one of
    // us at a time and its last ledger write comes before ours.
    (void)refuse_late_ack(stream_.get());
    if (!await_receiver_close()) end_refused_receiver();
  }
  stream_.reset();
  lock_copy_.reset();
  listener_copy_.reset();
  try {
    if (!candidates_.empty()) resume_all(*shared_, std::exchange(candidates_, {}));
  } catch (...) {
    base::log_current_exception("quorl-sessiond: resuming sessions after a failed handoff");
  }
  if (sent_) {
    // A receiver that got as far as serving has made the listener name it as
    // the peer of new connections; name ourselves again.
    auto env = shared_->handoff_env.lock();
    if (*env) (void)::listen((*env)->listener.get(), SOMAXCONN);
  }
  if (ledger_paused_) write_ledger_again();
  (void)::unlink(socket_path_.c_str());
  // Cleared before the reply: a client that hears of the failure may retry at once.
  shared_->handoff_pending.store(false);
  try {
    base::log_line("quorl-sessiond: handoff failed, continuing to serve: " + message);
    if (auto payload = proto::control::encode_control(ControlMsg::Err{.code = "handoff-failed", .msg = message})) {
      (void)reply_->push(proto::frame::FrameType::Control, std::move(*payload));
    }
  } catch (...) {
    base::log_current_exception("quorl-sessiond: reporting a failed handoff");
  }
}

}  // namespace

void host_handoff(std::shared_ptr<state::Shared> shared, base::UniqueFd listener, std::filesystem::path socket_path,
                  std::shared_ptr<outq::OutQueue> reply, HostLimits limits) noexcept {
  try {
    Host host(std::move(shared), std::move(listener), std::move(socket_path), std::move(reply), limits);
    host.run();
  } catch (...) {
    base::log_current_exception("quorl-sessiond: handoff thread");
  }
}

void resume_all(state::Shared& shared, std::vector<HandoffCandidate> candidates) {
  // Each input mutex is taken alone, never under the state mutex.
  for (auto& c : candidates) c.entry.input->thaw();
  auto st = shared.lock_state();
  for (auto& c : candidates) {
    // A thread that has gone closed its channel; nothing to wake then.
    (void)c.paused.resume.send(std::monostate{});
    std::string id = c.entry.id;
    st->sessions.insert_or_assign(std::move(id), std::move(c.entry));
  }
  st->touch();
  shared.notify_changed(st);
}

void restore_entry(state::Shared& shared, state::SessionEntry entry) {
  // A running session thread holds its own reference to the mailbox.
  if (entry.mailbox.use_count() == 1) {
    finalize_exited(shared, std::move(entry));
    return;
  }
  auto st = shared.lock_state();
  std::string id = entry.id;
  st->sessions.insert_or_assign(std::move(id), std::move(entry));
  st->touch();
  shared.notify_changed(st);
}

void finalize_exited(state::Shared& shared, state::SessionEntry entry) {
  if (auto removed = history::HistoryWriter::remove_all(shared.state_dir(), entry.id); !removed) {
    history::log_removal_failure(entry.id, removed.error());
  }
  auto st = shared.lock_state();
  st->sessions.erase(entry.id);
  // A record the session thread managed to settle keeps its real exit code.
  if (auto it = st->ledger.find(entry.id);
      it != st->ledger.end() && it->second.state.kind() == proto::control::SessionState::Kind::Running) {
    it->second.state = proto::control::SessionState::Exited{.code = -1};
    it->second.exited_at_ms = ledger::now_unix_ms();
    it->second.attached_clients = 0;
    it->second.pid = 0;
  }
  st->touch();
  shared.persist_ledger(st);
  shared.notify_changed(st);
}

}  // namespace quorl::daemon::handoff
