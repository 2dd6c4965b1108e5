// The daemon's shared state: live sessions, the in-memory ledger and the
// activity bookkeeping behind one mutex with one condition variable; the ledger
// persister; the handoff environment; two daemon-wide flags. Also where the lock
// order of the whole daemon is written down (below). Knows no sockets or ptys.
//
// Lock order (a thread holding several takes them in this order, never back):
//   1. the state mutex (`Shared::lock_state`);
//   2. a session's mailbox mutex (Attach, Resize and Detach are posted under 1);
//   3. a connection's outbound-queue mutex (AttachOk is pushed under 1; a session
//      thread's final mailbox pass pushes under 2).
// The persister's mutexes are taken inside `persist_ledger` under 1, or alone.
// The handoff_env mutex and the size-clamp log's are always taken alone. A session's input-queue mutex is
// never held with any other lock. A thread holding a mailbox mutex never takes
// the state mutex.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/expected.hpp"
#include "base/guarded.hpp"
#include "base/io_error.hpp"
#include "base/process_handle.hpp"
#include "base/unique_fd.hpp"
#include "daemon/ledger.hpp"
#include "daemon/limits.hpp"
#include "daemon/session_mailbox.hpp"
#include "proto/control.hpp"

namespace quorl::daemon {

namespace state {

using Clock = std::chrono::steady_clock;

// What a later PrepareHandoff needs and the handoff host sends.
struct HandoffEnv {
  std::filesystem::path runtime_dir;
  base::UniqueFd listener;  // a duplicate of the control listener
  base::UniqueFd lock;      // a duplicate of the lock descriptor; invalid when none is held
};

// One live session, owned by `State::sessions`.
struct SessionEntry {
  // The session thread's start token: sent once the entry is in the map;
  // dropped unsent, it tells the thread its session lost a creation race.
  session::StartToken start;
  std::string id;  // equal to the map key
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::shared_ptr<session::SessionMailbox> mailbox;
  // A duplicate of the pty master through which connection threads write input.
  std::shared_ptr<const base::UniqueFd> master;
  std::shared_ptr<session::SessionInput> input;
  std::uint64_t created_at_ms = 0;
  proto::control::Meta meta;
  std::uint32_t pid = 0;  // process-group leader of the session's program
  std::uint32_t attached_clients = 0;
  // Set for a program handed over by an earlier daemon, which is not our
  // child: it is signalled only through this handle, whose process may be
  // gone (then nothing is signalled). Null for a program we started: our own
  // child stays unreaped until its record says it ended, so `pid` is its own.
  std::shared_ptr<const base::ProcessHandle> adopted;

  // The live record: state Running, no exit time.
  [[nodiscard]] proto::control::SessionInfo info() const;
};

struct State {
  // Live sessions: here while the session thread runs and is not paused for a
  // handoff. Every id here also has a ledger record (both change in one hold).
  std::unordered_map<std::string, SessionEntry> sessions;
  ledger::Ledger ledger;
  // Accepted connections not yet finished. Saturates at 0.
  std::size_t connections = 0;
  // Programs of ended sessions (their terminal let go of) that still run: the
  // idle exit waits for them, since closing their terminal would hang them up
  // while their records say they run.
  std::size_t unreaped = 0;
  // The last change that restarts the idle clock.
  Clock::time_point last_activity = Clock::now();

  // Set when a connection or a session has ended, so the daemon may have
  // memory to give back once no connection is open (block_until_idle).
  bool memory_freed = false;
  // Set once the idle exit is decided: connections accepted later are closed
  // unserved, since nothing they create would outlive the process.
  bool exiting = false;

  void touch() { last_activity = Clock::now(); }
  [[nodiscard]] SessionEntry* find_live(const std::string& id);
};

using StateGuard = base::Guarded<State>::Guard;

class Shared {
 public:
  // Starts the ledger persister; fails only when its thread cannot start.
  // `session_nofile_limit` is the descriptor limit session children get back
  // (the daemon's own was raised); nullopt leaves theirs as the daemon's.
  static expected<std::shared_ptr<Shared>, base::IoError> create(
      std::filesystem::path state_dir, bool history_enabled,
      std::optional<rlimit> session_nofile_limit = std::nullopt);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  [[nodiscard]] const std::filesystem::path& state_dir() const noexcept { return state_dir_; }
  [[nodiscard]] const std::optional<rlimit>& session_nofile_limit() const noexcept { return session_nofile_limit_; }

  [[nodiscard]] StateGuard lock_state() { return state_.lock(); }

  // Sends a snapshot of the whole ledger, consistent with the change the caller
  // just made under `state`. Never blocks on the disk; dropped after shutdown.
  void persist_ledger(const StateGuard& state);

  // Lets the persister write the newest snapshot, then joins it. A second call
  // does nothing.
  void shutdown_persister();

  // Across a Live Handoff the ledger file has one writer at a time: the host
  // stops its writes before it sends (writing what is pending), and takes them
  // up again only after a failed attempt. See ledger::Persister::pause. Never
  // with the state mutex held.
  void pause_ledger_writes(bool write_pending) { persister_->pause(write_pending); }
  void resume_ledger_writes() { persister_->resume(); }
  // Returns once the ledger as last persisted is on disk.
  void flush_ledger() { persister_->flush(); }

  // Wakes the waiters on `changed`: the idle exit, the Attach wait for a vanished
  // session and the Kill wait. Notified by a finished connection, a created
  // session, Kill writing an exit itself, a session thread that ends, and the
  // handoff's resume/restore/finalize. Raising `connections`, attach, detach and
  // metadata only touch `last_activity`.
  void notify_changed(const StateGuard&) { changed_.notify_all(); }
  // Waits on `changed`; the caller re-evaluates its condition afterwards.
  void wait_changed(StateGuard& state) { changed_.wait(state.unique_lock()); }
  void wait_changed_for(StateGuard& state, Clock::duration d) { changed_.wait_for(state.unique_lock(), d); }

  // Taken alone, never with the state mutex.
  base::Guarded<std::optional<HandoffEnv>> handoff_env;

  // Default for sessions created from now on: stored with release by
  // SetHistoryEnabled, loaded with acquire by GetHistoryEnabled and creation.
  std::atomic<bool> history_enabled;
  // Terminal sizes past the clamp, logged at a bounded rate. Its mutex is
  // taken alone.
  limits::ClampLog size_clamps;
  // A live handoff was requested and is not over. Set only by an atomic swap, so
  // of two concurrent requests exactly one finds it clear.
  std::atomic<bool> handoff_pending{false};

 private:
  Shared(std::filesystem::path state_dir, bool history_default, std::optional<rlimit> session_nofile_limit);

  std::filesystem::path state_dir_;
  std::optional<rlimit> session_nofile_limit_;
  base::Guarded<State> state_;
  std::condition_variable changed_;  // used only with the state mutex
  std::unique_ptr<ledger::Persister> persister_;
};

}  // namespace state
}  // namespace quorl::daemon
