#include "cli/commands/daemon.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "cli/daemon_client/client.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "daemon/daemon.hpp"
#include "daemon/handoff_receiver.hpp"

namespace quorl::quorl_session::commands {
namespace {

using daemon::DaemonConfig;
using daemon::error::DaemonError;

constexpr int daemon_heap_arenas = 2;

constexpr cli::OptionSpec options[] = {
    {.name = "foreground",
     .help = "Run in the foreground instead of double-forking into the background"},
    {.name = "persist-history",
     .help = "Enable opt-in on-disk history persistence by default for sessions created by this "
             "daemon process (default off; see `daemon::DaemonConfig::history_enabled`). "
             "Overridable for the daemon's remaining lifetime without restarting it, via a future "
             "`history` subcommand that sends `ControlMsg::SetHistoryEnabled`"},
    {.name = "handoff-connect",
     .value_name = "PATH",
     .kind = cli::ValueKind::Path,
     .help = "(EXPERIMENTAL, internal) Run as a Live Handoff receiver: connect to PATH (a "
             "preparing daemon's handoff endpoint), adopt its sessions and control listener, then "
             "serve in its place. Spawned by `quorl-session upgrade`; not meant for direct use"},
    {.name = "adopt-existing",
     .requires_option = "foreground",
     .help = "(EXPERIMENTAL, internal) If the single-daemon flock is already held, adopt the "
             "running daemon (connect as a client, drive `PrepareHandoff`, become the new daemon) "
             "instead of exiting as a duplicate. Meant for the LaunchAgent only: ordinary `daemon` "
             "starts must keep collapsing to one instance, so this is opt-in and requires "
             "`--foreground` (launchd always starts its job in the foreground)."},
};

}  // namespace

constinit const cli::CommandSpec daemon_command{
    .name = "daemon",
    .about = "Run the session daemon",
    .options = options,
    .run = cli::entry<read_daemon_args, run_daemon>,
};

DaemonArgs read_daemon_args(const cli::Matches& matches) {
  return DaemonArgs{
      .foreground = matches.flag("foreground"),
      .persist_history = matches.flag("persist-history"),
      .handoff_connect = matches.path("handoff-connect"),
      .adopt_existing = matches.flag("adopt-existing"),
  };
}

DaemonStartMode choose_daemon_start_mode(const DaemonArgs& args) {
  if (args.handoff_connect) {
    return args.foreground ? DaemonStartMode::ReceiverForeground : DaemonStartMode::ReceiverBackground;
  }
  if (args.foreground && args.adopt_existing) return DaemonStartMode::Adopting;
  if (args.foreground) return DaemonStartMode::Foreground;
  return DaemonStartMode::Background;
}

namespace {

// The log carries fragments of session output: nobody else may read it.
constexpr mode_t log_file_mode = 0600;
// A session whose program keeps printing what the terminal logs (a title
// sequence at every prompt) would otherwise fill the disk over the months.
constexpr std::uint64_t daemon_log_limit_bytes = 10 * 1024 * 1024;

// Ends a process that has served. The daemon's detached threads (acceptor,
// connections, sessions) still run, so returning through main, whose exit
// destroys static objects under them, is not safe: report, flush, _exit.
[[noreturn]] void end_after_serving(const expected<void, DaemonError>& served) noexcept {
  const int status = served ? 0 : report_outcome(unexpected(CommandError::daemon(served.error())));
  std::fflush(nullptr);
  ::_exit(status);
}

// The same for a detached background daemon: its failures go to the daemon log
// behind `prefix`.
[[noreturn]] void end_background(const expected<void, DaemonError>& served,
                                 const char* prefix = "quorl-session daemon: ") noexcept {
  if (!served) {
    try {
      base::log_line(prefix + served.error().to_string());
    } catch (...) {
      // No memory for the line: the status still tells.
    }
  }
  std::fflush(nullptr);
  ::_exit(served ? 0 : 1);
}

// The state directory's lock, which a start that holds the single-daemon lock
// must also get: held, another daemon serves the directory from a runtime
// directory that is not (or no longer) this one's.
expected<void, DaemonError> take_state_lock(const DaemonConfig& config) {
  auto taken = daemon::try_acquire_state_lock(config.state_dir);
  if (!taken) return unexpected(std::move(taken.error()));
  if (*taken) return {};
  return unexpected(DaemonError::io(base::IoError::custom(
      base::IoErrorKind::Other, "another daemon serves the state directory " + config.state_dir.string() +
                                    " (it holds " + (config.state_dir / daemon::state_lock_file_name).string() + ")")));
}

expected<std::uint8_t, CommandError> run_foreground(DaemonConfig config) {
  // This start serves even beside another daemon; it only keeps the next
  // background start from joining it on the same state directory.
  if (auto taken = daemon::try_acquire_state_lock(config.state_dir); !taken) {
    return unexpected(CommandError::daemon(std::move(taken.error())));
  }
  auto bound = daemon::Daemon::bind(std::move(config));
  if (!bound) return unexpected(CommandError::daemon(std::move(bound.error())));
  end_after_serving(std::move(*bound).run_until_idle());
}

// Receives a Live Handoff in this process and serves until idle.
expected<std::uint8_t, CommandError> run_receiver_foreground(DaemonConfig config, const std::filesystem::path& path) {
  daemon::acquire_state_lock_when_free(config.state_dir);
  end_after_serving(daemon::run_handoff_receiver(std::move(config), path));
}

expected<std::uint8_t, CommandError> run_receiver_background(DaemonConfig config, const std::filesystem::path& path) {
  auto in_daemon = daemonize();
  if (!in_daemon) return unexpected(CommandError::io(std::move(in_daemon.error())));
  if (!*in_daemon) return 0;
  detach_stdio(config);
  daemon::acquire_state_lock_when_free(config.state_dir);
  end_background(daemon::run_handoff_receiver(std::move(config), path),
                 "quorl-session daemon (handoff receiver): ");
}

expected<std::uint8_t, CommandError> run_adopting(DaemonConfig config) {
  auto lock = daemon::try_acquire_single_daemon_lock(config.runtime_dir);
  if (!lock) return unexpected(CommandError::daemon(std::move(lock.error())));
  if (!*lock) {
    // A daemon holds the lock: it would be adopted by Live Handoff. The
    // connection is made first so a lock holder that does not answer is
    // reported as such.
    const auto socket = daemon::socket_path(config.runtime_dir);
    auto client = DaemonClient::connect(socket);
    if (!client) return unexpected(std::move(client.error()));
    auto prepared = expect_reply<ControlMsg::PrepareHandoffOk>(client->request(ControlMsg::PrepareHandoff{}));
    if (!prepared) return unexpected(std::move(prepared.error()));
    // As `upgrade` does: a user's `history on` outlives the takeover, or the
    // sessions created after it would go unrecorded. Read once the old daemon
    // refuses changes to it.
    auto history = read_history_default(socket);
    if (!history) return unexpected(std::move(history.error()));
    config.history_enabled = config.history_enabled || history->enabled;
    // The connection to the old daemon stays open, idle, while this process
    // receives and serves; the old daemon ends it when it exits.
    daemon::acquire_state_lock_when_free(config.state_dir);
    end_after_serving(daemon::run_handoff_receiver(std::move(config), prepared->path));
  }
  if (auto taken = take_state_lock(config); !taken) return unexpected(CommandError::daemon(std::move(taken.error())));
  auto bound = daemon::Daemon::bind(std::move(config));
  if (!bound) return unexpected(CommandError::daemon(std::move(bound.error())));
  end_after_serving(std::move(*bound).with_lock(std::move(**lock)).run_until_idle());
}

expected<std::uint8_t, CommandError> run_background(const DaemonConfig& config) {
  auto in_daemon = daemonize();
  if (!in_daemon) return unexpected(CommandError::io(std::move(in_daemon.error())));
  // The daemon may not listen yet: its starter polls the socket.
  if (!*in_daemon) return 0;

  detach_stdio(config);
  // Checked again now that the directories exist: one made by someone else
  // between the first check and their creation is not used.
  if (auto ok = daemon::check_private_dirs(config); !ok) end_background(unexpected(std::move(ok.error())));
  auto lock = daemon::try_acquire_single_daemon_lock(config.runtime_dir);
  if (!lock) end_background(unexpected(std::move(lock.error())));
  // Held by a running daemon: this start collapses into it.
  if (!*lock) ::_exit(0);
  // Before the socket is replaced: that daemon, whose runtime directory was
  // removed, binds its own again.
  if (auto taken = take_state_lock(config); !taken) end_background(unexpected(std::move(taken.error())));

  auto bound = daemon::Daemon::bind(config);
  if (!bound) end_background(unexpected(std::move(bound.error())));
  end_background(std::move(*bound).with_lock(std::move(**lock)).run_until_idle());
}

}  // namespace

void scrub_daemon_environment() noexcept {
  for (const char* name : daemon_scrubbed_env) ::unsetenv(name);
}

expected<bool, base::IoError> daemonize() {
  const pid_t child = ::fork();
  if (child < 0) return unexpected(base::IoError::last_os_error());
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  if (::setsid() < 0) ::_exit(1);
  const pid_t grandchild = ::fork();
  if (grandchild < 0) ::_exit(1);
  if (grandchild > 0) ::_exit(0);
  return true;
}

void detach_stdio(const DaemonConfig& config) noexcept {
  (void)daemon::create_private_dir(config.state_dir);
  (void)daemon::create_private_dir(config.runtime_dir);
  // Never a log in a directory another user controls, nor through a link or
  // into a FIFO planted at its name. Descriptors 0 to 2 are open since
  // start-up, so what the open returns is above them.
  const bool logging =
      base::log_to_bounded_file(config.state_dir, daemon_log_file_name, log_file_mode, daemon_log_limit_bytes)
          .has_value();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    // No log (a full disk, something else at its name): the starter's output,
    // a pipe its caller waits to see end or the user's terminal, is not the
    // daemon's to keep either.
    if (!logging) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close(null);
  }
  // Whatever else the starter had open (a pipe its script waits to see end)
  // is not the daemon's to hold for its whole life.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 1024; ++fd) (void)::close(fd);
  }
}

expected<std::uint8_t, CommandError> run_daemon(const cli::GlobalOptions& globals, const DaemonArgs& args) {
  scrub_daemon_environment();
  // One heap arena per session thread (the allocator's default) costs an idle
  // session a partly used arena of its own; the daemon's threads mostly sleep,
  // so two arenas shared by all of them cost no waiting worth having.
  (void)::mallopt(M_ARENA_MAX, daemon_heap_arenas);
  auto runtime_dir = resolve_runtime_dir(globals.runtime_dir);
  if (!runtime_dir) return unexpected(std::move(runtime_dir.error()));
  auto state_dir = resolve_state_dir(globals.state_dir);
  if (!state_dir) return unexpected(std::move(state_dir.error()));
  DaemonConfig config{
      .runtime_dir = std::move(*runtime_dir),
      .state_dir = std::move(*state_dir),
      .history_enabled = args.persist_history,
  };
  // Refused here, before any mode forks, so the starter hears why.
  if (auto ok = check_private_dirs(globals); !ok) return unexpected(std::move(ok.error()));

  switch (choose_daemon_start_mode(args)) {
    case DaemonStartMode::Foreground:
      return run_foreground(std::move(config));
    case DaemonStartMode::ReceiverForeground:
      return run_receiver_foreground(std::move(config), *args.handoff_connect);
    case DaemonStartMode::ReceiverBackground:
      return run_receiver_background(std::move(config), *args.handoff_connect);
    case DaemonStartMode::Adopting:
      return run_adopting(std::move(config));
    case DaemonStartMode::Background:
      return run_background(config);
  }
  return run_background(config);
}

}  // namespace quorl::quorl_session::commands
