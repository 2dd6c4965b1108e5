#include "cli/daemon_client/reach_daemon.hpp"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/self_exe.hpp"
#include "base/spawn.hpp"
#include "base/unix_socket.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "cli/daemon_client/launch_agent.hpp"
#include "daemon/daemon.hpp"

namespace quorl::quorl_session::commands {
namespace {

using Clock = std::chrono::steady_clock;

ReachFailure gave_up() { return ReachFailure::gave_up(); }

enum class StartAttempt { Started, LockHeld, Failed };

// Tests the lock of `runtime_dir` and, when it is free, runs the background
// daemon start, which detaches and returns at once.
StartAttempt try_background_start(const std::filesystem::path& runtime_dir, const std::filesystem::path& state_dir) {
  auto free = daemon::is_single_daemon_lock_free(runtime_dir);
  if (!free) return StartAttempt::Failed;
  // Held by a serving daemon: not ours to start.
  if (!*free) return StartAttempt::LockHeld;
  auto exe = base::current_exe_path();
  if (!exe) return StartAttempt::Failed;
  // The start detaches at once; its status is of no interest. Absolute
  // paths: a relative one that begins with "-" would read as an option.
  std::error_code error;
  const auto runtime = std::filesystem::absolute(runtime_dir, error);
  const auto state = std::filesystem::absolute(state_dir, error);
  if (error) return StartAttempt::Failed;
  const bool ran = base::run_inherited(exe->string(), {exe->string(), "--runtime-dir", runtime.string(), "--state-dir",
                                                       state.string(), "daemon"})
                       .has_value();
  return ran ? StartAttempt::Started : StartAttempt::Failed;
}

// A failure that is an I/O error of the timed-out or would-block kind, directly
// or inside a protocol error: the daemon accepted but did not answer in time.
bool is_timeout(const CommandError& error) {
  const base::IoError* io = nullptr;
  if (const auto* e = error.get_if<CommandError::Io>()) io = &e->error;
  if (const auto* e = error.get_if<CommandError::Proto>()) io = e->error.io_error();
  return io != nullptr && (io->kind() == base::IoErrorKind::TimedOut || io->kind() == base::IoErrorKind::WouldBlock);
}

// Polls DaemonClient::connect every `connect_poll` until it succeeds or
// `start_wait` has passed after a failed attempt.
expected<DaemonClient, ReachFailure> connect_within(const std::filesystem::path& socket,
                                                     const ReachTimings& timings) {
  const auto deadline = Clock::now() + timings.start_wait;
  for (;;) {
    auto client = DaemonClient::connect(socket);
    if (client) return std::move(*client);
    if (Clock::now() >= deadline) return unexpected(gave_up());
    std::this_thread::sleep_for(timings.connect_poll);
  }
}

void warn_unhealthy() {
  base::log_line(unhealthy_daemon_warning);
}

// Both directories of the pair with mode 0700 (new ones only), as the daemon
// itself would make them.
bool create_private_dirs(const SessionRoot& root) {
  return daemon::create_private_dir(root.runtime_dir).has_value() &&
         daemon::create_private_dir(root.state_dir).has_value();
}

// Whether a daemon holds either lock of the pair: one serves it even while
// its socket is gone (it binds it again within a second). A lock that cannot
// be tested counts as free.
bool a_daemon_holds(const SessionRoot& root) {
  const auto held = [](const expected<bool, daemon::DaemonError>& free) { return free && !*free; };
  return held(daemon::is_single_daemon_lock_free(root.runtime_dir)) || held(daemon::is_state_lock_free(root.state_dir));
}

// A stream connection without the handshake, closed at once: does anyone listen?
bool socket_accepts(const std::filesystem::path& socket) { return base::connect_unix(socket).has_value(); }

// "quorl-session: failed to <what> the launchd session daemon: <error>"
void report_job_failure(std::string_view what, const base::IoError& error) {
  base::log_line("quorl-session: failed to " + std::string(what) + " the launchd session daemon: " + error.to_string());
}

using Installer = launch_agent::LaunchAgentInstaller<>;

// With the install lock held: starts the job and waits for its socket to accept
// within `start_wait`. A kickstart that fails prints its line and the wait goes
// on: launchd may still bring the job up, or another start may.
bool kickstart_and_wait(const std::filesystem::path& socket, const Installer& installer,
                        const launch_agent::InstallLock& lock, const ReachTimings& timings) {
  const auto deadline = Clock::now() + timings.start_wait;
  if (socket_accepts(socket)) return true;
  if (Clock::now() < deadline) {
    if (auto started = installer.kickstart(lock); !started) report_job_failure("start", started.error());
  }
  for (;;) {
    std::this_thread::sleep_for(timings.connect_poll);
    if (socket_accepts(socket)) return true;
    // The job did not come up in time; nothing more is printed.
    if (Clock::now() >= deadline) return false;
  }
}

// For a daemon that cannot look up the user: the job started again under the
// install lock. A failed kickstart prints its line and the waits go on; false
// only when the install lock could not be taken.
bool restart_job(const Installer& installer) {
  auto lock = installer.lock();
  if (!lock) return false;
  if (auto restarted = installer.kickstart(*lock); !restarted) report_job_failure("restart", restarted.error());
  return true;
}

}  // namespace

expected<std::optional<base::UniqueFd>, AttachOutcome> refuse_untrusted_daemon(const std::filesystem::path& socket,
                                                                               const cli::GlobalOptions& globals) {
  std::optional<base::UniqueFd> connection;
  auto checked = check_private_dirs(globals);
  if (checked) {
    // Nothing listening is no refusal: a daemon is started below.
    if (auto fd = base::connect_unix(socket)) {
      checked = check_daemon_peer(fd->get(), socket);
      connection = std::move(*fd);
    }
  }
  if (checked) return connection;
  base::log_line("quorl-session: " + checked.error().to_string());
  return unexpected(AttachOutcome(attach_failure_status));
}

DaemonStarter choose_daemon_starter(const cli::GlobalOptions& globals) {
  const auto defaults = default_session_root();
  if (!defaults) return DaemonStarter::BackgroundStart;
  return uses_default_session_root(globals.runtime_dir, globals.state_dir, *defaults) ? DaemonStarter::LaunchAgent
                                                                                      : DaemonStarter::BackgroundStart;
}

expected<DaemonClient, ReachFailure> ensure_daemon(const std::filesystem::path& socket,
                                                    const cli::GlobalOptions& globals,
                                                    const ReachTimings& timings,
                                                    std::optional<base::UniqueFd> checked) {
  switch (choose_daemon_starter(globals)) {
    case DaemonStarter::LaunchAgent: {
      const auto root = default_session_root();
      if (!root) return start_daemon_in_background(socket, globals, timings, std::move(checked));  // HOME gone meanwhile
      if (launch_agent::launchctl_on_path()) {
        checked.reset();  // the job's start makes connections of its own
        return start_launch_agent_daemon(socket, *root, timings);
      }
      // A host without launchd (Linux): the job could never be loaded, so the
      // default pair is served by a background start, in directories made as
      // private as the job's start makes them.
      if (!create_private_dirs(*root)) return unexpected(gave_up());
      return start_daemon_in_background(socket, globals, timings, std::move(checked));
    }
    case DaemonStarter::BackgroundStart:
      return start_daemon_in_background(socket, globals, timings, std::move(checked));
  }
  return unexpected(gave_up());
}

expected<DaemonClient, ReachFailure> start_daemon_in_background(const std::filesystem::path& socket,
                                                                 const cli::GlobalOptions& globals,
                                                                 const ReachTimings& timings,
                                                                 std::optional<base::UniqueFd> checked) {
  const auto deadline = Clock::now() + timings.start_wait;
  bool started = false;
  for (;;) {
    auto client = checked ? DaemonClient::handshake(*std::exchange(checked, std::nullopt), socket)
                          : DaemonClient::connect(socket);
    if (client) return std::move(*client);
    if (Clock::now() >= deadline) return unexpected(gave_up());
    if (!started) {
      // At most once per run, and only after a failed connection: a serving
      // daemon costs nothing more than the connection. A lock found held is
      // tested again after the next failed connection: its holder may be a
      // daemon on its way out after its idle period.
      auto runtime_dir = resolve_runtime_dir(globals.runtime_dir);
      if (!runtime_dir) return unexpected(ReachFailure::error(std::move(runtime_dir.error())));
      auto state_dir = resolve_state_dir(globals.state_dir);
      if (!state_dir) return unexpected(ReachFailure::error(std::move(state_dir.error())));
      const auto attempt = try_background_start(*runtime_dir, *state_dir);
      if (attempt == StartAttempt::Failed) return unexpected(gave_up());
      started = attempt == StartAttempt::Started;
    }
    std::this_thread::sleep_for(timings.connect_poll);
  }
}

expected<DaemonClient, ReachFailure> start_launch_agent_daemon(const std::filesystem::path& socket,
                                                                const SessionRoot& root,
                                                                const ReachTimings& timings) {
  if (!create_private_dirs(root)) return unexpected(gave_up());
  auto installer = Installer::system();
  if (!installer) return unexpected(gave_up());
  auto exe = base::current_exe_path();
  if (!exe) return unexpected(gave_up());
  {
    // Held until a daemon answers or the start has failed: concurrent attaches
    // (several panes opened at once) install and start the job one at a time,
    // and the later ones find everything current and the daemon answering.
    auto lock = installer->lock();
    if (!lock) return unexpected(gave_up());
    auto changed = installer->install_files(*lock, *exe, root.runtime_dir, root.state_dir);
    if (!changed) {
      report_job_failure("install", changed.error());
      return unexpected(gave_up());
    }
    installer->ensure_loaded(*lock);
    // A daemon that answers keeps running, even on an older property list;
    // so does one that serves while its socket is being bound again, which
    // unloading the job would end with every session.
    if (!socket_accepts(socket)) {
      if (*changed && !a_daemon_holds(root)) {
        if (auto reloaded = installer->reload(*lock); !reloaded) {
          report_job_failure("reload", reloaded.error());
          return unexpected(gave_up());
        }
      }
      if (!kickstart_and_wait(socket, *installer, *lock, timings)) return unexpected(gave_up());
    }
  }
  return connect_checking_health(socket, [&installer] { return restart_job(*installer); }, timings);
}

Health probe_health(const std::filesystem::path& socket) {
  auto client = DaemonClient::connect(socket);
  if (!client) return is_timeout(client.error()) ? Health::NoAnswer : Health::Unhealthy;
  auto reply = client->request(ControlMsg::GetHealth{});
  if (!reply) return is_timeout(reply.error()) ? Health::NoAnswer : Health::Unhealthy;
  const auto* health = reply->get_if<ControlMsg::Health>();
  return health != nullptr && health->user_lookup_ok ? Health::Healthy : Health::Unhealthy;
}

expected<DaemonClient, ReachFailure> connect_checking_health(const std::filesystem::path& socket,
                                                              const RestartDaemon& restart,
                                                              const ReachTimings& timings) {
  auto connect = [&]() -> expected<DaemonClient, ReachFailure> {
    auto client = DaemonClient::connect(socket);
    if (!client) return unexpected(gave_up());
    return std::move(*client);
  };
  // A daemon that answers too slowly is not restarted: the attach's own
  // handshake will tell.
  if (probe_health(socket) != Health::Unhealthy) return connect();

  if (!restart()) return unexpected(gave_up());
  const auto health_deadline = Clock::now() + timings.health_wait;
  // The deadline is tested before each probe, never during one: a probe can
  // take a whole read timeout.
  while (Clock::now() < health_deadline) {
    if (probe_health(socket) == Health::Healthy) return connect();
    std::this_thread::sleep_for(timings.health_poll);
  }

  // Still unhealthy: the session is better made by this daemon than not at all.
  if (auto client = DaemonClient::connect(socket)) {
    warn_unhealthy();
    return std::move(*client);
  }
  if (!restart()) return unexpected(gave_up());
  auto client = connect_within(socket, timings);
  if (client) warn_unhealthy();
  return client;
}

}  // namespace quorl::quorl_session::commands
