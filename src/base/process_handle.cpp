#include "base/process_handle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/process_probe.hpp"

namespace quorl::base {
namespace {

int sys_pidfd_open(pid_t pid) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sys_pidfd_send_signal(int pidfd, int sig) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since
// boot. Together with the pid it names one process for good. 0 when unreadable.
std::uint64_t start_time(pid_t pid) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // comm may hold spaces and parentheses: count fields after the last ')',
  // which is followed by field 3.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  ++p;
  for (int field = 2; field < 22 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return 0;
  return std::strtoull(p + 1, nullptr, 10);
}

}  // namespace

ProcessHandle ProcessHandle::open(pid_t pid) noexcept {
  ProcessHandle h;
  if (pid <= 0) return h;
  const int fd = sys_pidfd_open(pid);
  if (fd >= 0) {
    // A pidfd is close-on-exec from birth.
    h.pidfd_.reset(fd);
    h.pid_ = pid;
    if (!h.alive()) return ProcessHandle{};
    return h;
  }
  if (errno != ENOSYS) return h;
  const std::uint64_t started = start_time(pid);
  if (started == 0 || !process_exists(pid)) return h;
  h.pid_ = pid;
  h.start_time_ = started;
  return h;
}

bool ProcessHandle::alive() const noexcept {
  if (pid_ <= 0) return false;
  if (pidfd_) {
    // A pidfd polls readable once the process has exited, reaped or not.
    pollfd p{pidfd_.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;
  }
  return process_exists(pid_) && start_time(pid_) == start_time_;
}

bool ProcessHandle::wait_ended(std::chrono::milliseconds limit) const noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!alive()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    } else {
      // Without a pidfd nothing wakes us when it ends: look again shortly.
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10) * 1000));
    }
  }
}

bool ProcessHandle::signal(int sig) const noexcept {
  if (pid_ <= 0) {
    errno = ESRCH;
    return false;
  }
  if (pidfd_) return sys_pidfd_send_signal(pidfd_.get(), sig) == 0;
  if (!alive()) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid_, sig) == 0;
}

bool ProcessHandle::signal_group(int sig) const noexcept {
  if (!alive()) {
    errno = ESRCH;
    return false;
  }
  return ::killpg(pid_, sig) == 0;
}

}  // namespace quorl::base
