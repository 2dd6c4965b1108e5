#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/process_handle.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace quorl::base {
namespace {

// Owns a posix_spawn attribute or file-action object once initialised.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ready) ::posix_spawnattr_destroy(&attr);
    if (actions_ready) ::posix_spawn_file_actions_destroy(&actions);
  }
};

// Where a captured child's standard input comes from.
enum class StdinSource { NullDevice, Descriptor };

// Output descriptors for the child's 1 and 2, and its 0 (`stdin_fd`, borrowed,
// for a Descriptor); or no Redirect: the child then inherits our three
// standard descriptors.
struct Redirect {
  StdinSource stdin_source;
  int stdin_fd;
  int out_write;
  int err_write;
};

bool names_variable(const char* entry, std::string_view name) {
  const std::string_view e(entry);
  return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
}

// This process's environment with `overrides` in place of the variables they name.
std::vector<std::string> child_environment(std::span<const EnvOverride> overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || names_variable(*e, name);
    if (!replaced) out.emplace_back(*e);
  }
  for (const auto& [name, value] : overrides) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

expected<pid_t, IoError> spawn_child(const std::string& program, const std::vector<std::string>& argv,
                                     const Redirect* redirect, std::span<const EnvOverride> env = {}) {
  const std::vector<std::string> env_strings = env.empty() ? std::vector<std::string>{} : child_environment(env);
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  // The C interface would silently cut such a string.
  if (has_nul(program) || std::ranges::any_of(argv, has_nul) || std::ranges::any_of(env_strings, has_nul)) {
    return unexpected(IoError::custom(IoErrorKind::InvalidInput, "nul byte found in provided data"));
  }
  SpawnSetup setup;
  int rc = ::posix_spawnattr_init(&setup.attr);
  if (rc != 0) return unexpected(IoError::from_errno(rc));
  setup.attr_ready = true;
  rc = set_child_signal_defaults(&setup.attr);
  if (rc != 0) return unexpected(IoError::from_errno(rc));
  rc = ::posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return unexpected(IoError::from_errno(rc));
  setup.actions_ready = true;
  if (redirect != nullptr) {
    // The pipe ends are close-on-exec; dup2 onto 1 and 2 gives the child copies
    // without that flag, and every other descriptor of ours closes at exec.
    // With our standard descriptors closed a pipe end may sit on 0, 1 or 2, yet
    // none is replaced before it is copied: pipes take the lowest free numbers,
    // read end first, so no write end is 0 and the second pipe's is never 1.
    switch (redirect->stdin_source) {
      case StdinSource::NullDevice:
        rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        break;
      case StdinSource::Descriptor:
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions, redirect->stdin_fd, 0);
        break;
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, redirect->out_write, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, redirect->err_write, 2);
    if (rc != 0) return unexpected(IoError::from_errno(rc));
  }

  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env_strings);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(),
                     env.empty() ? environ : envp.data());
  if (rc != 0) return unexpected(IoError::from_errno(rc));
  return pid;
}

expected<ExitStatus, IoError> wait_for(pid_t pid) {
  ExitStatus status;
  while (::waitpid(pid, &status.wait_status, 0) < 0) {
    if (errno != EINTR) return unexpected(IoError::last_os_error());
  }
  return status;
}

enum class Drained { Closed, TimedOut };

// Reads both pipes until each reports its end (or `deadline` passes); polling
// both keeps a child that fills one pipe while we wait on the other from
// blocking forever. Each sink keeps at most `keep` bytes.
expected<Drained, IoError> drain(int out_fd, int err_fd, std::string& out, std::string& err, std::size_t keep,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fds[2] = {{.fd = out_fd, .events = POLLIN, .revents = 0}, {.fd = err_fd, .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Drained::TimedOut;
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::string& sink = *sinks[i];
        sink.append(buf, std::min(static_cast<std::size_t>(n), keep - std::min(keep, sink.size())));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  return Drained::Closed;
}

}  // namespace

bool ExitStatus::success() const noexcept { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitStatus::to_string() const {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  return "unrecognized wait status: " + std::to_string(wait_status);
}

namespace {

// The run of a child that outlived its time limit: its status if it has exited
// meanwhile (what it started may hold the pipes), else killed, reaped and failed.
expected<ExitStatus, IoError> finish_late_child(pid_t pid, std::chrono::milliseconds limit) {
  ExitStatus status;
  const pid_t done = ::waitpid(pid, &status.wait_status, WNOHANG);
  if (done == pid) return status;
  ::kill(pid, SIGKILL);
  if (auto reaped = wait_for(pid); !reaped) return unexpected(std::move(reaped.error()));
  return unexpected(IoError::custom(
      IoErrorKind::TimedOut,
      "did not finish within " + std::to_string(limit.count() / 1000) + " seconds and was stopped"));
}

expected<CapturedRun, IoError> run_with_stdin(const std::string& program, const std::vector<std::string>& argv,
                                              StdinSource stdin_source, int stdin_fd = -1,
                                              std::span<const EnvOverride> env = {},
                                              const CaptureLimits& limits = {}) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(IoError::last_os_error());
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return unexpected(IoError::last_os_error());
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  const Redirect redirect{.stdin_source = stdin_source,
                          .stdin_fd = stdin_fd,
                          .out_write = out_write.get(),
                          .err_write = err_write.get()};
  auto pid = spawn_child(program, argv, &redirect, env);
  if (!pid) return unexpected(std::move(pid.error()));
  // Only the child's copies may keep the pipes open now.
  out_write.reset();
  err_write.reset();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limits.time_limit) deadline = std::chrono::steady_clock::now() + *limits.time_limit;
  CapturedRun run;
  auto drained =
      drain(out_read.get(), err_read.get(), run.stdout_bytes, run.stderr_bytes, limits.keep_bytes, deadline);
  // Reap the child whatever happened to its pipes.
  auto status = drained && *drained == Drained::TimedOut ? finish_late_child(*pid, *limits.time_limit)
                                                         : wait_for(*pid);
  if (!status) return unexpected(std::move(status.error()));
  run.status = *status;
  if (!drained) return unexpected(std::move(drained.error()));
  return run;
}

}  // namespace

expected<CapturedRun, IoError> run_captured(const std::string& program, const std::vector<std::string>& argv,
                                            const CaptureLimits& limits) {
  return run_with_stdin(program, argv, StdinSource::NullDevice, -1, {}, limits);
}

expected<CapturedRun, IoError> run_captured(const std::string& program, const std::vector<std::string>& argv,
                                            int stdin_fd, const CaptureLimits& limits) {
  return run_with_stdin(program, argv, StdinSource::Descriptor, stdin_fd, {}, limits);
}

expected<CapturedRun, IoError> run_captured_with_env(const std::string& program, const std::vector<std::string>& argv,
                                                     int stdin_fd, std::span<const EnvOverride> env) {
  return run_with_stdin(program, argv, StdinSource::Descriptor, stdin_fd, env);
}

expected<ExitStatus, IoError> run_inherited(const std::string& program, const std::vector<std::string>& argv) {
  auto pid = spawn_child(program, argv, nullptr);
  if (!pid) return unexpected(std::move(pid.error()));
  return wait_for(*pid);
}

expected<std::optional<ExitStatus>, IoError> run_inherited_unless(const std::string& program,
                                                                  const std::vector<std::string>& argv,
                                                                  int watched_fd) {
  auto pid = spawn_child(program, argv, nullptr);
  if (!pid) return unexpected(std::move(pid.error()));
  // Empty when it has ended already, -1 without process descriptors: its end alone.
  const auto child = ProcessHandle::open(*pid);
  if (child.pollable_fd() < 0) return wait_for(*pid);
  pollfd fds[2] = {{.fd = child.pollable_fd(), .events = POLLIN, .revents = 0},
                   {.fd = watched_fd, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    if (fds[0].revents != 0) return wait_for(*pid);
    if (fds[1].revents != 0) return std::optional<ExitStatus>();
  }
}

int set_child_signal_defaults(posix_spawnattr_t* attr) noexcept {
  sigset_t defaults;
  sigset_t empty;
  ::sigfillset(&defaults);
  ::sigemptyset(&empty);
  int rc = ::posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return rc;
}

}  // namespace quorl::base
