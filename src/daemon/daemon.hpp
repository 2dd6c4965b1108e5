// The daemon's entry points, which the client's `daemon` subcommand calls in
// its own process: the private directories, the single-daemon lock, and the
// Daemon that binds the control socket and serves until idle. How it serves
// (acceptor thread, idle wait, handoff environment) is in daemon/serving.hpp;
// nothing here names the shared state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"
#include "daemon/config.hpp"
#include "daemon/error.hpp"

namespace quorl::daemon {

using error::DaemonError;

// With no session and no connection for this long, the daemon ends.
inline constexpr std::chrono::milliseconds default_idle_period = std::chrono::seconds(30);

// Creates `dir` and its missing parents, each new one with mode 0700; an
// existing directory keeps its mode.
expected<void, DaemonError> create_private_dir(const std::filesystem::path& dir);

// Refuses a runtime or state directory that another user owns or may write
// (or one that is not a directory): nothing is created, bound or opened there.
// A missing one passes. Io with the one-line reason and its fix.
expected<void, DaemonError> check_private_dirs(const DaemonConfig& config);

// The descriptor when this process now holds the exclusive lock on
// <runtime_dir>/sessiond.lock; nullopt when another process holds it. A
// runtime directory that is not private is refused (check_private_dirs). The
// descriptor that took the lock stays open, owned by nobody, until the process
// ends: closing the returned duplicate, or passing one to a successor, never
// releases the lock while this process lives.
expected<std::optional<base::UniqueFd>, DaemonError> try_acquire_single_daemon_lock(
    const std::filesystem::path& runtime_dir);

// Whether the single-daemon lock of <runtime_dir> is free, tested by taking it
// and letting it go at once; with the same checks and errors as
// try_acquire_single_daemon_lock.
expected<bool, DaemonError> is_single_daemon_lock_free(const std::filesystem::path& runtime_dir);

// The lock on <state_dir>/state.lock, held by one daemon at a time for
// its whole life. The single-daemon lock lives in the runtime directory, and a
// removed runtime directory (a cleaner, a logout, a hand) gives the next start
// a fresh one while the daemon that serves the state directory runs on: two
// daemons would then write one ledger and end each other's sessions. True when
// this process now holds it, until it ends; false when another process does.
expected<bool, DaemonError> try_acquire_state_lock(const std::filesystem::path& state_dir);

// Whether no process holds the lock of <state_dir>, tested as
// is_single_daemon_lock_free tests its own.
expected<bool, DaemonError> is_state_lock_free(const std::filesystem::path& state_dir);

// Takes the same lock on a thread of its own once its holder lets it go: a
// handoff receiver's host holds it until it exits. A failure is logged (a
// missing state directory needs no lock).
void acquire_state_lock_when_free(const std::filesystem::path& state_dir);

// A daemon that has bound its control socket but does not serve yet.
class Daemon {
 public:
  // Creates both directories (0700), refuses them unless they are private,
  // replaces whatever is at sessiond.sock and
  // listens there (mode 0600). No check for a daemon still serving the old
  // socket: that is the single-daemon lock's job, taken before this.
  static expected<Daemon, DaemonError> bind(DaemonConfig config);

  // Holds `lock` for the daemon's life (closing any held before).
  Daemon with_lock(base::UniqueFd lock) &&;

  // Serves until the daemon has been idle for the idle period (30 s), then
  // flushes the ledger, removes its socket and returns. The threads it started
  // are detached and end with the process: a caller that returns from main
  // afterwards must not rely on them having ended.
  expected<void, DaemonError> run_until_idle() &&;

  // Test-only: a shorter idle period, so tests need not wait 30 s.
  Daemon with_idle_period_for_tests(std::chrono::milliseconds period) &&;

  [[nodiscard]] const DaemonConfig& config() const noexcept { return config_; }

 private:
  Daemon(DaemonConfig config, base::UniqueFd listener)
      : config_(std::move(config)), listener_(std::move(listener)) {}

  DaemonConfig config_;
  base::UniqueFd listener_;
  base::UniqueFd lock_;  // invalid when no lock is held
  std::chrono::milliseconds idle_period_ = default_idle_period;
};

}  // namespace quorl::daemon
