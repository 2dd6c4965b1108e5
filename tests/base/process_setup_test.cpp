// Start-up of a process (standard descriptors, SIGPIPE, SIGXFSZ) and what a child gets
// back before exec, observed in real forked and exec'd processes.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process_setup.hpp"

namespace quorl::base {
namespace {

int wait_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// What the descriptor is open on, or "" when it is closed.
std::string fd_target(int fd) {
  std::array<char, 256> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : std::string();
}

TEST(ProcessSetupTest, ReopensClosedStandardDescriptorsAndIgnoresSigpipeAndSigxfsz) {
  // Each case closes some of 0..2; the child answers with one bit per check.
  for (const std::array<bool, 3> closed : {std::array{true, true, true}, std::array{true, false, true},
                                           std::array{false, true, false}}) {
    SCOPED_TRACE(std::to_string(closed[0]) + std::to_string(closed[1]) + std::to_string(closed[2]));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::array<std::string, 3> before;
      for (int fd = 0; fd <= 2; ++fd) {
        before[fd] = fd_target(fd);
        if (closed[fd]) ::close(fd);
      }
      setup_process_at_start();
      int failures = 0;
      for (int fd = 0; fd <= 2; ++fd) {
        // Closed ones now on /dev/null, open ones left as they were.
        if (fd_target(fd) != (closed[fd] ? "/dev/null" : before[fd])) failures |= 1 << fd;
      }
      for (const int sig : {SIGPIPE, SIGXFSZ}) {
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        if (now.sa_handler != SIG_IGN) failures |= 8;
      }
      // The descriptor opened next must not be a standard one.
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0 || pipe_fds[0] <= 2) failures |= 16;
      ::_exit(failures);
    }
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Runs a shell in a child that took the start-up steps and blocked SIGUSR1,
// optionally restoring the child defaults first; returns the shell's view of
// its ignored and blocked signal masks.
struct SignalView {
  std::uint64_t ignored;
  std::uint64_t blocked;
};

constexpr std::array library_signals{32, 33};

void ignore_in_kernel(int sig) {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } ignore{};
  ignore.handler = SIG_IGN;
  ::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask);
}

SignalView exec_and_read_masks(bool restore) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    setup_process_at_start();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    // As the C library's posix_spawn leaves its own signals, which its
    // sigaction refuses to touch.
    for (const int sig : library_signals) ignore_in_kernel(sig);
    if (restore) restore_child_signals();
    ::execl("/bin/sh", "sh", "-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::array<char, 256> buf;
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) {
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const int status = wait_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  SignalView view{};
  const auto field = [&](const std::string& name) -> std::uint64_t {
    const std::size_t at = text.find(name + ":\t");
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(text.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  view.ignored = field("SigIgn");
  view.blocked = field("SigBlk");
  return view;
}

constexpr std::uint64_t bit(int signo) { return std::uint64_t{1} << (signo - 1); }

TEST(ProcessSetupTest, ChildrenGetSigpipeBackAndAnEmptyMask) {
  const SignalView inherited = exec_and_read_masks(false);
  EXPECT_NE(inherited.ignored & bit(SIGPIPE), 0u) << "an ignored SIGPIPE survives exec";
  EXPECT_NE(inherited.ignored & bit(SIGXFSZ), 0u);
  EXPECT_NE(inherited.blocked & bit(SIGUSR1), 0u);
  for (const int sig : library_signals) EXPECT_NE(inherited.ignored & bit(sig), 0u) << sig;

  const SignalView restored = exec_and_read_masks(true);
  EXPECT_EQ(restored.ignored, 0u);
  EXPECT_EQ(restored.blocked, 0u);
}

}  // namespace
}  // namespace quorl::base
