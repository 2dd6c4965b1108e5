#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/unix_socket.hpp"
#include "daemon/conn.hpp"
#include "daemon/history.hpp"
#include "daemon/ledger.hpp"
#include "daemon/lock_file.hpp"
#include "daemon/serving.hpp"
#include "daemon/socket.hpp"

namespace quorl::daemon {
namespace {

constexpr mode_t private_dir_mode = 0700;
// After a failed accept that says the process or system is out of a resource,
// wait a little instead of spinning on the same failure.
constexpr std::chrono::milliseconds accept_backoff{100};
constexpr rlim_t nofile_target = 8192;
// Allocations this large are mapped on their own and unmapped when freed: a
// frame buffer of up to 16 MiB (a client's request, a replay) goes back to the
// system after its frame instead of staying in the arena of the thread that
// freed it. Without it glibc raises the threshold to the largest block freed
// so far, and sixty connections that each sent most of a 16 MiB frame left
// the daemon about 1.5 GB larger for good.
constexpr int own_mapping_bytes = 1 << 20;

expected<base::UniqueFd, DaemonError> dup_cloexec(int fd) {
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return unexpected(DaemonError::last_os_error());
  return copy;
}

// Connection numbers, from 1; a client's number tells its attachments apart.
std::atomic<std::uint64_t> next_client_id{1};

bool is_resource_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Counts an accepted peer and starts its reader; gives the count back when no
// thread can be started, so no connection stays counted that nobody finishes.
void serve_connection(const std::shared_ptr<state::Shared>& shared, base::UniqueFd stream, std::uint64_t client_id) {
  {
    auto st = shared->lock_state();
    if (st->exiting) return;  // closed unserved: the client sees the daemon gone
    ++st->connections;
    st->touch();
  }
  try {
    std::thread(conn::handle_conn, shared, std::move(stream), client_id).detach();
  } catch (...) {
    base::log_current_exception("quorl-sessiond: starting a connection thread");
    auto st = shared->lock_state();
    if (st->connections > 0) --st->connections;
    st->touch();
    shared->notify_changed(st);
  }
}

}  // namespace

expected<void, DaemonError> create_private_dir(const std::filesystem::path& dir) {
  if (auto made = base::create_dir_all(dir, private_dir_mode); !made) return unexpected(DaemonError::io(made.error()));
  return {};
}

expected<void, DaemonError> check_private_dirs(const DaemonConfig& config) {
  if (auto ok = base::check_private_dir(config.runtime_dir, "runtime directory"); !ok) {
    return unexpected(DaemonError::io(ok.error()));
  }
  if (auto ok = base::check_private_dir(config.state_dir, "state directory"); !ok) {
    return unexpected(DaemonError::io(ok.error()));
  }
  return {};
}

namespace {

// The lock file of `dir` (the runtime or the state directory, named by
// `what`), open and locked by this process; nullopt when another process holds
// the lock. Every other failure is an error.
expected<std::optional<base::UniqueFd>, DaemonError> take_lock_file(const std::filesystem::path& dir,
                                                                    const char* what = "runtime directory",
                                                                    std::string_view name = lock_file_name) {
  if (auto made = create_private_dir(dir); !made) return unexpected(made.error());
  if (auto ok = base::check_private_dir(dir, what); !ok) {
    return unexpected(DaemonError::io(ok.error()));
  }
  auto file = open_lock_file(dir, name);
  if (!file) return unexpected(DaemonError::io(file.error()));
  while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<base::UniqueFd>();
    return unexpected(DaemonError::last_os_error());
  }
  return std::optional<base::UniqueFd>(std::move(*file));
}

}  // namespace

expected<std::optional<base::UniqueFd>, DaemonError> try_acquire_single_daemon_lock(
    const std::filesystem::path& runtime_dir) {
  auto taken = take_lock_file(runtime_dir);
  if (!taken || !*taken) return taken;
  base::UniqueFd& file = **taken;
  auto copy = dup_cloexec(file.get());
  if (!copy) {
    (void)::flock(file.get(), LOCK_UN);
    return unexpected(copy.error());
  }
  // The lock belongs to the open file: this descriptor keeps it for the rest of
  // the process, whatever becomes of the returned duplicate.
  (void)file.release();
  return std::optional<base::UniqueFd>(std::move(*copy));
}

expected<bool, DaemonError> is_single_daemon_lock_free(const std::filesystem::path& runtime_dir) {
  // Closing the file lets go of a lock taken here.
  return take_lock_file(runtime_dir).map([](const std::optional<base::UniqueFd>& file) { return file.has_value(); });
}

namespace {

// The state directory's lock file this process holds, open until the process
// ends (-1 while it holds none); looked at again once a second.
std::atomic<int> held_state_lock{-1};
// Set by a daemon that started while another held the lock: it takes the lock
// once that one has gone (take_state_lock_once_free).
std::atomic<bool> awaits_state_lock{false};

}  // namespace

expected<bool, DaemonError> try_acquire_state_lock(const std::filesystem::path& state_dir) {
  auto taken = take_lock_file(state_dir, "state directory", state_lock_file_name);
  if (!taken) return unexpected(taken.error());
  if (!*taken) return false;
  // Held through this open file until the process ends, as the single-daemon lock.
  held_state_lock.store((*taken)->release());
  return true;
}

expected<bool, DaemonError> is_state_lock_free(const std::filesystem::path& state_dir) {
  return take_lock_file(state_dir, "state directory", state_lock_file_name)
      .map([](const std::optional<base::UniqueFd>& file) { return file.has_value(); });
}

namespace {

// Whether another process holds the state directory's lock: a daemon started
// in the foreground beside one that serves the directory.
bool state_lock_held_elsewhere(const std::filesystem::path& state_dir) {
  if (held_state_lock.load() >= 0) return false;
  const auto free = is_state_lock_free(state_dir);
  return free && !*free;
}

}  // namespace

void acquire_state_lock_when_free(const std::filesystem::path& state_dir) {
  auto file = open_lock_file(state_dir, state_lock_file_name);
  // No state directory: no host served one, and the handoff fails on its own.
  if (!file && file.error().kind() == base::IoErrorKind::NotFound) return;
  if (!file) {
    base::log_line("quorl-sessiond: opening the state directory's lock failed: " + file.error().to_string());
    return;
  }
  try {
    std::thread([fd = std::move(*file)]() mutable noexcept {
      while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      held_state_lock.store(fd.release());
    }).detach();
  } catch (...) {
    base::log_current_exception("quorl-sessiond: waiting for the state directory's lock");
  }
}

expected<Daemon, DaemonError> Daemon::bind(DaemonConfig config) {
  if (auto made = create_private_dir(config.runtime_dir); !made) return unexpected(made.error());
  if (auto made = create_private_dir(config.state_dir); !made) return unexpected(made.error());
  if (auto ok = check_private_dirs(config); !ok) return unexpected(ok.error());
  auto listener = bind_private_listener(socket_path(config.runtime_dir));
  if (!listener) return unexpected(DaemonError::io(listener.error().error));
  return Daemon(std::move(config), std::move(*listener));
}

Daemon Daemon::with_lock(base::UniqueFd lock) && {
  lock_ = std::move(lock);
  return std::move(*this);
}

Daemon Daemon::with_idle_period_for_tests(std::chrono::milliseconds period) && {
  idle_period_ = period;
  return std::move(*this);
}

std::optional<rlimit> raise_nofile_limit() noexcept {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return std::nullopt;
  // RLIM_INFINITY is the largest rlim_t, so it needs no case of its own.
  const rlim_t wanted = std::min<rlim_t>(old.rlim_max, nofile_target);
  if (old.rlim_cur >= wanted) return std::nullopt;
  rlimit raised = old;
  raised.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::nullopt;
  return old;
}

expected<void, DaemonError> Daemon::run_until_idle() && {
  auto created = state::Shared::create(config_.state_dir, config_.history_enabled, raise_nofile_limit());
  if (!created) return unexpected(DaemonError::io(created.error()));
  std::shared_ptr<state::Shared> shared = std::move(*created);
  {
    auto st = shared->lock_state();
    bool whole_ledger = false;
    st->ledger = ledger::load_and_gc(config_.state_dir, ledger::now_unix_ms(), &whole_ledger);
    // The daemon holding the directory's lock still runs the sessions its
    // Running records name, and their history is its own.
    const bool beside_another = state_lock_held_elsewhere(config_.state_dir);
    if (beside_another) {
      awaits_state_lock.store(true);
      base::log_line("quorl-sessiond: another daemon holds " + (config_.state_dir / state_lock_file_name).string() +
                     "; its sessions' records and history are left as they are");
    }
    // No session of ours is live yet: every Running record left by an earlier daemon is lost.
    const auto reconciled =
        beside_another ? 0 : ledger::reconcile_unowned_running(st->ledger, ledger::now_unix_ms(), {});
    if (reconciled != 0) {
      base::log_line("quorl-sessiond: reconciled " + std::to_string(reconciled) +
                     " unowned Running ledger record(s) to Exited on fresh bind");
      shared->persist_ledger(st);
    }
    // A crash leaves a session's history for a later session of its id; once
    // the record is forgotten nothing would ever remove it. Not while the
    // ledger could not be read: its records (in the file set aside, to be
    // mended) still name their history.
    expected<std::size_t, base::IoError> removed = 0;
    if (whole_ledger && !beside_another) {
      removed = history::remove_unrecorded(
          config_.state_dir, [&](std::string_view id) { return st->ledger.contains(std::string(id)); },
          ledger::now_unix_ms() - ledger::retention_ms);
    }
    if (!removed) {
      base::log_line("quorl-sessiond: removing history of forgotten sessions failed: " + removed.error().to_string());
    } else if (*removed != 0) {
      base::log_line("quorl-sessiond: removed the history of " + std::to_string(*removed) +
                     " forgotten session(s)");
    }
  }
  if (auto installed = install_handoff_env(*shared, config_.runtime_dir, listener_.get(), lock_.get()); !installed) {
    return unexpected(installed.error());
  }
  if (auto started = start_accepting(shared, std::move(listener_)); !started) return unexpected(started.error());
  auto result = block_until_idle(shared, socket_path(config_.runtime_dir), idle_period_);
  lock_.reset();
  return result;
}

expected<void, DaemonError> install_handoff_env(state::Shared& shared, const std::filesystem::path& runtime_dir,
                                                int listener_fd, int lock_fd) {
  auto listener = dup_cloexec(listener_fd);
  if (!listener) return unexpected(listener.error());
  base::UniqueFd lock;
  if (lock_fd >= 0) {
    auto copy = dup_cloexec(lock_fd);
    if (!copy) return unexpected(copy.error());
    lock = std::move(*copy);
  }
  state::HandoffEnv fresh{.runtime_dir = runtime_dir, .listener = std::move(*listener), .lock = std::move(lock)};
  auto env = shared.handoff_env.lock();
  *env = std::move(fresh);
  return {};
}

expected<void, DaemonError> start_accepting(std::shared_ptr<state::Shared> shared, base::UniqueFd listener) {
  try {
    std::thread(accept_loop, std::move(shared), std::move(listener)).detach();
  } catch (const std::system_error& e) {
    return unexpected(DaemonError::io(base::IoError::from_errno(e.code().value())));
  } catch (...) {
    return unexpected(DaemonError::io(base::IoError::from_errno(ENOMEM)));
  }
  return {};
}

void accept_loop(std::shared_ptr<state::Shared> shared, base::UniqueFd listener) noexcept {
  for (;;) {
    try {
      base::UniqueFd stream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!stream) {
        // Shut down: a listener bound again at the path took over.
        if (errno == EINVAL) return;
        if (is_resource_shortage(errno)) std::this_thread::sleep_for(accept_backoff);
        continue;
      }
      // Refused peers are closed without a byte or a log line and take no number.
      if (!check_peer_uid(stream.get())) continue;
      // One count for the process: a listener bound again gets an acceptor of
      // its own while the earlier one's clients are still served.
      serve_connection(shared, std::move(stream), next_client_id.fetch_add(1, std::memory_order_relaxed));
    } catch (...) {
      base::log_current_exception("quorl-sessiond: acceptor");
    }
  }
}

namespace {

// How often a daemon looks for its socket file.
constexpr std::chrono::seconds socket_check_interval{1};

// Whether the lock file at `path` is the one open as `fd`: a removed one and
// one made again since are not.
bool lock_still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

bool same_file(const struct stat& a, const struct stat& b) {
  // The change time tells a new file apart from ours when it got our freed
  // inode number.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file this daemon's own listener is bound to, once the kernel has said;
// nullopt while it has not (the listener not known yet, or no answer).
std::optional<base::SocketFile> own_listener_file(state::Shared& shared,
                                                  const std::vector<base::ListeningSocket>& listening) {
  struct stat own {};
  {
    auto env = shared.handoff_env.lock();
    if (!*env || ::fstat((*env)->listener.get(), &own) != 0) return std::nullopt;
  }
  for (const auto& l : listening) {
    if (l.socket_ino == static_cast<std::uint32_t>(own.st_ino)) return l.bound_to;
  }
  return std::nullopt;
}

// Without its socket file a daemon serves sessions that nobody can reach, and
// the next start for the runtime directory would find its lock free while this
// daemon holds the state directory's. So a removed one is bound again, under a
// fresh lock when one was held (a start that holds it now is refused by the
// state directory's lock and leaves; the next check takes it). A socket put at
// the path by someone else (a foreground daemon's) is left alone while it is
// served; once nobody has listened on it at two checks in a row (that daemon
// ended by a signal, without removing it) it is replaced, as the sessions here
// would stay unreachable for good. Returns whether the socket was bound again.
bool bind_again_if_removed(const std::shared_ptr<state::Shared>& shared, const std::filesystem::path& socket_file,
                           struct stat& bound, struct stat& unserved, std::optional<base::SocketFile>& own) {
  struct stat now {};
  if (::lstat(socket_file.c_str(), &now) == 0) {
    // Our listener's file is learnt from the kernel, not from what stood at
    // the path when this daemon began to look: that may have been another's.
    const base::SocketFile at_path = base::socket_file_of(now);
    if (!S_ISSOCK(now.st_mode) || own == at_path) {
      unserved = {};
      return false;
    }
    const auto listening = base::listening_unix_sockets();
    if (listening) own = own_listener_file(*shared, *listening);
    if (!listening || own == at_path ||
        std::ranges::any_of(*listening, [&](const base::ListeningSocket& l) { return l.bound_to == at_path; })) {
      unserved = {};
      return false;
    }
    if (!same_file(unserved, now)) {
      unserved = now;
      return false;
    }
    struct stat again {};
    if (::lstat(socket_file.c_str(), &again) != 0 || !same_file(again, now)) return false;
    unserved = {};
    if (::unlink(socket_file.c_str()) != 0) return false;
    base::log_line("quorl-sessiond: nobody served the control socket " + socket_file.string() +
                   " another daemon had put in place of ours; removed it");
  } else if (errno != ENOENT) {
    return false;
  }
  const auto runtime_dir = socket_file.parent_path();
  auto env = shared->handoff_env.lock();
  // Looked at under the environment's lock, which a handoff takes to copy the
  // listener only after it is pending: it copies the listener in use.
  if (!*env || shared->handoff_pending.load()) return false;
  if (!base::ensure_private_dir(runtime_dir, "runtime directory")) return false;
  base::UniqueFd fresh_lock;
  if ((*env)->lock) {
    if (!lock_still_named((*env)->lock.get(), runtime_dir / lock_file_name)) {
      auto taken = take_lock_file(runtime_dir);
      if (!taken || !*taken) return false;
      fresh_lock = std::move(**taken);
    }
  }
  auto listener = bind_private_listener(socket_file);
  if (!listener) {
    base::log_line("quorl-sessiond: binding the removed control socket " + socket_file.string() +
                   " again failed: " + listener.error().error.to_string());
    return false;
  }
  auto copy = dup_cloexec(listener->get());
  if (!copy || ::lstat(socket_file.c_str(), &now) != 0 || !start_accepting(shared, std::move(*listener))) {
    (void)::unlink(socket_file.c_str());
    return false;
  }
  bound = now;
  // Nobody can connect to the old listener any more: its acceptor ends.
  (void)::shutdown((*env)->listener.get(), SHUT_RDWR);
  (*env)->listener = std::move(*copy);
  if (fresh_lock) (*env)->lock = std::move(fresh_lock);
  base::log_line("quorl-sessiond: the control socket " + socket_file.string() + " was removed; bound it again");
  own.reset();  // a new listener, bound to a new file
  return true;
}

// A state directory removed while this daemon serves comes back at the
// ledger's next write without its lock file, and a start that finds the
// runtime directory gone too would then serve the same ledger beside this
// daemon. So the lock is made and taken again, as the socket is bound again.
void lock_state_again_if_removed(const std::shared_ptr<state::Shared>& shared) {
  int held = held_state_lock.load();
  if (held < 0 || shared->handoff_pending.load()) return;
  const auto& dir = shared->state_dir();
  const auto path = dir / state_lock_file_name;
  if (lock_still_named(held, path)) return;
  struct stat found {};
  if (::lstat(dir.c_str(), &found) != 0) return;  // it comes back with the ledger's next write
  auto taken = take_lock_file(dir, "state directory", state_lock_file_name);
  if (!taken || !*taken) return;
  const int fresh = (*taken)->release();
  if (!held_state_lock.compare_exchange_strong(held, fresh)) {
    ::close(fresh);
    return;
  }
  ::close(held);
  base::log_line("quorl-sessiond: the state directory's lock " + path.string() + " was removed; took it again");
}

// A daemon started beside another that held the state directory serves on
// after that one has left; without the lock, the next start would take this
// daemon's running records for lost and mark them exited. Looked at once a
// second, so a handoff's receiver, which waits for the lock in the kernel,
// takes it first.
void take_state_lock_once_free(const std::shared_ptr<state::Shared>& shared) {
  if (!awaits_state_lock.load() || held_state_lock.load() >= 0) return;
  auto taken = try_acquire_state_lock(shared->state_dir());
  if (!taken || !*taken) return;
  awaits_state_lock.store(false);
  base::log_line("quorl-sessiond: the daemon beside this one has left; took " +
                 (shared->state_dir() / state_lock_file_name).string());
}

}  // namespace

expected<void, DaemonError> block_until_idle(const std::shared_ptr<state::Shared>& shared,
                                             const std::filesystem::path& socket_file,
                                             std::chrono::milliseconds idle_period) {
  (void)::mallopt(M_MMAP_THRESHOLD, own_mapping_bytes);
  // The socket file as bound. A daemon started in the foreground may have put
  // its own at the path by the time this one exits; that one stays.
  struct stat bound {};
  bool bound_known = ::lstat(socket_file.c_str(), &bound) == 0;
  struct stat unserved_socket {};  // a socket at the path that nobody served at the last check
  std::optional<base::SocketFile> own_file;
  auto next_socket_check = state::Clock::now() + socket_check_interval;
  {
    auto st = shared->lock_state();
    // The idle clock starts with serving. A start-up that took longer than the
    // idle period (a large ledger on a busy machine) is not idleness, and a
    // client that connected meanwhile still waits for the acceptor to count it.
    st->touch();
    for (;;) {
      if (st->connections == 0 && st->memory_freed) {
        // Nobody is served: what finished connections and sessions freed
        // goes back to the system, from every thread's arena.
        st->memory_freed = false;
        st.unique_lock().unlock();
        (void)::malloc_trim(0);
        st.unique_lock().lock();
        continue;
      }
      // Every wake-up, spurious or from any notifier, evaluates afresh.
      const auto now = state::Clock::now();
      if (now >= next_socket_check) {
        next_socket_check = now + socket_check_interval;
        st.unique_lock().unlock();
        bound_known = bind_again_if_removed(shared, socket_file, bound, unserved_socket, own_file) || bound_known;
        lock_state_again_if_removed(shared);
        take_state_lock_once_free(shared);
        st.unique_lock().lock();
        continue;
      }
      if (!st->sessions.empty() || st->connections != 0 || st->unreaped != 0) {
        shared->wait_changed_for(st, socket_check_interval);
        continue;
      }
      const auto idle_for = now - st->last_activity;
      if (idle_for >= idle_period) {
        st->exiting = true;
        break;
      }
      shared->wait_changed_for(st, std::min<state::Clock::duration>(idle_period - idle_for, socket_check_interval));
    }
  }
  struct stat now {};
  if (bound_known && ::lstat(socket_file.c_str(), &now) == 0 && same_file(now, bound)) {
    (void)::unlink(socket_file.c_str());
  }
  shared->shutdown_persister();
  return {};
}

}  // namespace quorl::daemon
