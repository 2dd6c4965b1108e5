/*
 * Starts a program with posix_spawn, its standard output and error going to two pipes, reads both
 * to end of file, then waits for it to finish. make_pipe gives pipe ends that are close-on-exec
 * and numbered above the standard descriptors. child_environment builds the environment with the
 * overrides applied, and c_strings turns argv and the environment into the null-ended arrays
 * posix_spawn takes. drain collects the output before waitpid collects the child's exit status.
 */
#include "quorl/child_process.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// The process's own environment, copied by child_environment as the base of the child's.
extern char** environ;

namespace quorl::quorl_cli {
namespace {

// Closes its descriptor when dropped; -1 holds nothing.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands our old descriptor to `other`, which closes it when it is dropped;
  // self-assignment leaves the descriptor as it was.
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd() { close(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // After one call fd_ is -1, so a later close or the destructor closes nothing a second time.
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};

PlatformError os_failure(std::string_view what, int os_errno) {
  return PlatformError{std::string(what) + ": " + os_error_text(os_errno)};
}

// A close-on-exec descriptor above 2: with standard descriptors closed, a pipe end
// could land on 1 or 2 and be lost when the child's own 1 and 2 are set up.
expected<OwnedFd, int> above_standard(int fd) {
  OwnedFd owned(fd);
  if (fd > 2) return owned;
  // Copies to the lowest free number at or above 3, close-on-exec; `owned` closes the original on
  // return, on failure too. For example, fd 1 becomes 3 when 3 is free.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return unexpected(errno);
  return OwnedFd(moved);
}

expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return unexpected(errno);
  // Both ends are wrapped before either result is checked, so a failure on one still closes the
  // other.
  auto read_end = above_standard(fds[0]);
  auto write_end = above_standard(fds[1]);
  if (!read_end) return unexpected(read_end.error());
  if (!write_end) return unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

bool names_variable(const char* entry, std::string_view name) {
  const std::string_view e(entry);
  // Matches "NAME=" exactly: for PATH, "PATH=/bin" matches while "PATHX=1" and a bare "PATH" do
  // not.
  return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
}

std::vector<std::string> child_environment(std::span<const EnvOverride> overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    // Every entry naming an override is dropped, repeated entries included.
    for (const auto& [name, value] : overrides) replaced = replaced || names_variable(*e, name);
    if (!replaced) out.emplace_back(*e);
  }
  // Overrides are appended after the kept entries, so each overridden name appears once.
  for (const auto& [name, value] : overrides) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

// The pointers point into `strings`, which must stay alive and unresized until posix_spawn
// returns; the final nullptr ends the array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes to end of file; standard error is read only to keep it flowing.
expected<std::string, int> drain(OwnedFd out_fd, OwnedFd err_fd) {
  std::string collected;
  std::array<char, 65536> chunk{};
  std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
  int open_count = 2;
  while (open_count > 0) {
    // No timeout: the loop ends only when both pipes reach end of file, once every holder of the
    // write ends has closed them.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
      // An interrupted read skips this descriptor for this round; the next poll reports it again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unexpected(errno);
      if (n == 0) {
        p.fd = -1;  // end of file; the owner closes it
        --open_count;
      } else if (p.fd == out_fd.get()) {
        collected.append(chunk.data(), static_cast<std::size_t>(n));
      }
    }
  }
  return collected;
}

}  // namespace

expected<ChildOutcome, PlatformError> run_and_capture(const char* path,
                                                      std::span<const std::string> argv,
                                                      std::span<const EnvOverride> env) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return unexpected(os_failure("Cannot create a pipe", out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return unexpected(os_failure("Cannot create a pipe", err_pipe.error()));

  std::vector<std::string> arg_strings(argv.begin(), argv.end());
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> c_argv = c_strings(arg_strings);
  std::vector<char*> c_envp = c_strings(env_strings);

  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return unexpected(os_failure("Cannot start " + std::string(path), rc));
  }
  // dup2 onto 1 and 2 clears close-on-exec there; every other pipe end closes at exec.
  int rc = ::posix_spawn_file_actions_adddup2(&actions, out_pipe->write_end.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err_pipe->write_end.get(), STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn and the file-action calls return an error number instead of setting errno, so rc
  // carries it to os_failure.
  if (rc == 0) rc = ::posix_spawn(&pid, path, &actions, nullptr, c_argv.data(), c_envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return unexpected(os_failure("Cannot start " + std::string(path), rc));

  // Only the child may hold the write ends, or end of file never comes.
  out_pipe->write_end.close();
  err_pipe->write_end.close();
  auto output = drain(std::move(out_pipe->read_end), std::move(err_pipe->read_end));

  int wait_status = 0;
  // The child is waited for before a read failure is reported, so an error from drain never leaves
  // it unreaped.
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return unexpected(os_failure("Cannot wait for " + std::string(path), errno));
  }
  if (!output) return unexpected(os_failure("Cannot read the output of " + std::string(path), output.error()));

  ChildOutcome outcome;
  outcome.standard_output = std::move(*output);
  if (WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    outcome.status = WTERMSIG(wait_status);
  } else {
    // Neither a normal exit nor a signal: reported as the failure status 1.
    outcome.status = 1;
  }
  return outcome;
}

}  // namespace quorl::quorl_cli
