#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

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

// Output descriptors for the child's 1 and 2, and its 0 (borrowed; /dev/null
// when none is given); or no Redirect: the child then inherits our three
// standard descriptors.
struct Redirect {
  std::optional<int> stdin_fd;
  int out_write;
  int err_write;
};

expected<pid_t, IoError> spawn_child(const std::string& program, const std::vector<std::string>& argv,
                                     const Redirect* redirect) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  // The C interface would silently cut such a string.
  if (has_nul(program) || std::ranges::any_of(argv, has_nul)) {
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
    rc = redirect->stdin_fd ? ::posix_spawn_file_actions_adddup2(&setup.actions, *redirect->stdin_fd, 0)
                            : ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, redirect->out_write, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, redirect->err_write, 2);
    if (rc != 0) return unexpected(IoError::from_errno(rc));
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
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

// Reads both pipes until each reports its end; polling both keeps a child that
// fills one pipe while we wait on the other from blocking forever.
expected<void, IoError> drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{.fd = out_fd, .events = POLLIN, .revents = 0}, {.fd = err_fd, .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  return {};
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

expected<CapturedRun, IoError> run_with_stdin(const std::string& program, const std::vector<std::string>& argv,
                                              std::optional<int> stdin_fd) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(IoError::last_os_error());
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return unexpected(IoError::last_os_error());
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  const Redirect redirect{.stdin_fd = stdin_fd, .out_write = out_write.get(), .err_write = err_write.get()};
  auto pid = spawn_child(program, argv, &redirect);
  if (!pid) return unexpected(std::move(pid.error()));
  // Only the child's copies may keep the pipes open now.
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  auto drained = drain(out_read.get(), err_read.get(), run.stdout_bytes, run.stderr_bytes);
  // Reap the child whatever happened to its pipes.
  auto status = wait_for(*pid);
  if (!status) return unexpected(std::move(status.error()));
  run.status = *status;
  if (!drained) return unexpected(std::move(drained.error()));
  return run;
}

}  // namespace

expected<CapturedRun, IoError> run_captured(const std::string& program, const std::vector<std::string>& argv) {
  return run_with_stdin(program, argv, std::nullopt);
}

expected<CapturedRun, IoError> run_captured(const std::string& program, const std::vector<std::string>& argv,
                                            int stdin_fd) {
  return run_with_stdin(program, argv, stdin_fd);
}

expected<ExitStatus, IoError> run_inherited(const std::string& program, const std::vector<std::string>& argv) {
  auto pid = spawn_child(program, argv, nullptr);
  if (!pid) return unexpected(std::move(pid.error()));
  return wait_for(*pid);
}

int set_child_signal_defaults(posix_spawnattr_t* attr) noexcept {
  sigset_t defaults;
  sigset_t empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  int rc = ::posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return rc;
}

}  // namespace quorl::base
