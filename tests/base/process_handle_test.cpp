// A process handle follows one process, not a pid: once the process has ended
// it is never signalled again, even when its pid comes back to someone else.
#include "base/process_handle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

// A child that leads its own process group and waits to be killed.
pid_t spawn_group_leader() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  return pid;
}

// Waits until the child has ended, without reaping it.
void wait_exited_unreaped(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

void reap(pid_t pid) {
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ProcessHandle, FollowsALiveProcessAndSeesItEndEvenAsAZombie) {
  EXPECT_FALSE(ProcessHandle::open(0).valid());
  EXPECT_FALSE(ProcessHandle::open(-1).valid());

  const pid_t pid = spawn_group_leader();
  const ProcessHandle h = ProcessHandle::open(pid);
  ASSERT_TRUE(h.valid());
  EXPECT_EQ(h.pid(), pid);
  EXPECT_TRUE(h.alive());
  EXPECT_TRUE(h.signal(0));
  EXPECT_TRUE(h.signal_group(0));

  ASSERT_TRUE(h.signal_group(SIGKILL));
  wait_exited_unreaped(pid);
  EXPECT_FALSE(h.alive());
  errno = 0;
  EXPECT_FALSE(h.signal_group(SIGKILL));
  EXPECT_EQ(errno, ESRCH);
  reap(pid);
  EXPECT_FALSE(h.alive());
  EXPECT_FALSE(ProcessHandle::open(pid).valid());
}

// The end is waited for on the handle itself: no reaping, no polling of /proc.
TEST(ProcessHandle, WaitsForTheEnd) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(ProcessHandle{}.wait_ended(0ms));
  const pid_t pid = spawn_group_leader();
  const ProcessHandle h = ProcessHandle::open(pid);
  ASSERT_TRUE(h.valid());
  EXPECT_FALSE(h.wait_ended(0ms));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(h.wait_ended(60s));
  reap(pid);
}

// Whether some process holds `pid`; waits up to a minute for it to be free,
// since another test's process may have taken it meanwhile.
bool wait_pid_free(pid_t pid) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Makes the next fork get `pid` by setting the pid namespace's last pid. Other
// processes fork too, so a few tries may be needed; needs root.
pid_t fork_leader_with_pid(pid_t wanted) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!wait_pid_free(wanted)) return -1;
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const std::string last = std::to_string(wanted - 1);
    const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!written) return -1;
    const pid_t pid = spawn_group_leader();
    if (pid == wanted) return pid;
    ::kill(pid, SIGKILL);
    reap(pid);
  }
  return -1;
}

TEST(ProcessHandle, NeverSignalsTheProcessThatReusedItsPid) {
  ASSERT_EQ(::geteuid(), 0u) << "reusing a pid on purpose needs root (CI runs as root)";
  const pid_t first = spawn_group_leader();
  const ProcessHandle h = ProcessHandle::open(first);
  ASSERT_TRUE(h.valid());
  ::kill(first, SIGKILL);
  reap(first);

  const pid_t stranger = fork_leader_with_pid(first);
  ASSERT_EQ(stranger, first) << "could not make the pid come back";
  EXPECT_FALSE(h.alive());
  EXPECT_FALSE(h.signal(SIGKILL));
  EXPECT_FALSE(h.signal_group(SIGKILL));
  EXPECT_EQ(::kill(stranger, 0), 0) << "the stranger must still be alive";
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(stranger), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the stranger was signalled";
  ::kill(stranger, SIGKILL);
  reap(stranger);
}

}  // namespace
}  // namespace quorl::base
