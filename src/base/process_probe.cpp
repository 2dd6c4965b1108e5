#include "base/process_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorl::base {
namespace {

// The state letter of /proc/<pid>/stat ("pid (comm) S ..."; comm may hold
// spaces and parentheses, so the last ')' ends it). '\0' when unreadable.
char proc_state(pid_t pid) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '\0';
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return '\0';
  buf[n] = '\0';
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return '\0';
  return close_paren[2];
}

}  // namespace

bool process_exists(pid_t pid) noexcept {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const char state = proc_state(pid);
  return state != 'Z' && state != 'X';
}

}  // namespace quorl::base
