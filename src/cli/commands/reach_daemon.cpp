#include "cli/commands/reach_daemon.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/self_exe.hpp"
#include "cli/commands/dirs.hpp"
#include "daemon/lock_file.hpp"

extern char** environ;

namespace quorl::quorl_session::commands {
namespace {

using Clock = std::chrono::steady_clock;

// Directories the background start makes keep the user's own default mode.
constexpr mode_t default_dir_mode = 0777;

AttachOutcome gave_up() { return attach_failure_status; }

// Whether the single-daemon lock of `runtime_dir` is free, tested by taking it
// and letting it go at once. Nothing when the lock file cannot be opened.
expected<bool, base::IoError> lock_is_free(const std::filesystem::path& runtime_dir) {
  auto file = daemon::open_lock_file(runtime_dir);
  if (!file) return unexpected(std::move(file.error()));
  int rc;
  do {
    rc = ::flock(file->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Held by a serving daemon, or unusable: either way not ours to start. Closing
  // the file releases a lock we took.
  return rc == 0;
}

// Runs `program` with `args` (argv[0] is the program's path), standard
// descriptors inherited, and waits for it; its status is of no interest. Fails
// only when it cannot be started.
expected<void, base::IoError> run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) return unexpected(base::IoError::from_errno(rc));
  // This process ignores SIGPIPE; the child must not inherit that.
  sigset_t defaults;
  sigset_t empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  int rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(base::IoError::from_errno(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// Tests the lock of `runtime_dir` and, when it is free, runs the background
// daemon start, which detaches and returns at once. False when the attempt
// itself failed (the run gives up); true when started or when a daemon holds
// the lock.
bool try_background_start(const std::filesystem::path& runtime_dir, const std::filesystem::path& state_dir) {
  if (!base::create_dir_all(runtime_dir, default_dir_mode)) return false;
  auto free = lock_is_free(runtime_dir);
  if (!free) return false;
  if (!*free) return true;
  auto exe = base::current_exe_path();
  if (!exe) return false;
  return run_and_wait(*exe, {exe->string(), "--runtime-dir", runtime_dir.string(), "--state-dir",
                             state_dir.string(), "daemon"})
      .has_value();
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
expected<DaemonClient, AttachOutcome> connect_within(const std::filesystem::path& socket,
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

}  // namespace

DaemonRoad choose_daemon_road(const cli::GlobalOptions& globals) {
  const auto defaults = default_session_root();
  if (!defaults) return DaemonRoad::BackgroundStart;
  return uses_default_session_root(globals.runtime_dir, globals.state_dir, *defaults) ? DaemonRoad::LaunchAgent
                                                                                     : DaemonRoad::BackgroundStart;
}

expected<DaemonClient, AttachOutcome> ensure_daemon(const std::filesystem::path& socket,
                                                    const cli::GlobalOptions& globals,
                                                    const ReachTimings& timings) {
  switch (choose_daemon_road(globals)) {
    case DaemonRoad::LaunchAgent:
      // The per-user job is not managed by this build yet: the default pair is
      // served by a background start like any other pair of directories.
    case DaemonRoad::BackgroundStart:
      return start_daemon_in_background(socket, globals, timings);
  }
  return unexpected(gave_up());
}

expected<DaemonClient, AttachOutcome> start_daemon_in_background(const std::filesystem::path& socket,
                                                                 const cli::GlobalOptions& globals,
                                                                 const ReachTimings& timings) {
  const auto deadline = Clock::now() + timings.start_wait;
  bool start_tried = false;
  for (;;) {
    auto client = DaemonClient::connect(socket);
    if (client) return std::move(*client);
    if (Clock::now() >= deadline) return unexpected(gave_up());
    if (!start_tried) {
      // Once per run, and only after a failed connection: a serving daemon
      // costs nothing more than the connection.
      start_tried = true;
      auto runtime_dir = resolve_runtime_dir(globals.runtime_dir);
      if (!runtime_dir) return unexpected(AttachOutcome(unexpected(std::move(runtime_dir.error()))));
      auto state_dir = resolve_state_dir(globals.state_dir);
      if (!state_dir) return unexpected(AttachOutcome(unexpected(std::move(state_dir.error()))));
      if (!try_background_start(*runtime_dir, *state_dir)) return unexpected(gave_up());
    }
    std::this_thread::sleep_for(timings.connect_poll);
  }
}

Health probe_health(const std::filesystem::path& socket) {
  auto client = DaemonClient::connect(socket);
  if (!client) return is_timeout(client.error()) ? Health::NoAnswer : Health::Unhealthy;
  auto reply = client->request(ControlMsg::GetHealth{});
  if (!reply) return is_timeout(reply.error()) ? Health::NoAnswer : Health::Unhealthy;
  const auto* health = reply->get_if<ControlMsg::Health>();
  return health != nullptr && health->user_lookup_ok ? Health::Healthy : Health::Unhealthy;
}

expected<DaemonClient, AttachOutcome> connect_checking_health(const std::filesystem::path& socket,
                                                              const RestartDaemon& restart,
                                                              const ReachTimings& timings) {
  auto connect = [&]() -> expected<DaemonClient, AttachOutcome> {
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
