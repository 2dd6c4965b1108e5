// Test helpers around real child processes: running a body in a forked child
// (to change uids without touching the test process) and running a program on
// a fresh pseudo-terminal until it exits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait_limit.hpp"

namespace quorl::test {

inline std::string read_all_fd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

struct ChildOutput {
  std::string result;  // what the body returned
  std::string stderr_text;
};

// Runs `body` in a forked child with its standard error captured. The body must
// be quick and print little (both pipes are read after it ends).
inline ChildOutput run_in_child(const std::function<std::string()>& body) {
  int result_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    const std::string r = body();
    (void)!::write(result_pipe[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(result_pipe[1]);
  ::close(err_pipe[1]);
  ChildOutput out{read_all_fd(result_pipe[0]), read_all_fd(err_pipe[0])};
  ::close(result_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

struct PtyRun {
  std::string output;          // everything the program wrote to its terminal
  std::optional<int> status;   // waitpid status; nullopt when it had to be killed
};

// Starts argv (argv[0] an absolute path) in a new session whose controlling
// terminal is a fresh pty slave, with exactly `env` and working directory `cwd`,
// and reads its output until it exits or the deadline passes.
inline PtyRun run_on_pty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd,
                         std::chrono::seconds deadline = std::chrono::seconds(20)) {
  PtyRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "cannot open a pty";
    return run;
  }
  char name[128];
  EXPECT_EQ(::ptsname_r(master, name, sizeof name), 0);
  // Everything the child needs is built before fork.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(name, O_RDWR);  // a session leader takes it as its terminal
    if (slave < 0) ::_exit(126);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + wait_limit(deadline);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "program did not finish in time; output so far: " << run.output;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the last slave holder is gone
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    run.status = status;
  }
  ::close(master);
  return run;
}

}  // namespace quorl::test
