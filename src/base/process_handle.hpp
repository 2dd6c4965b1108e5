// A handle on a process we may not have started (an adopted session program,
// the daemon on the other end of a handoff). A bare pid can be reused by an
// unrelated process once the original is gone, so every liveness check and
// every signal goes through a process descriptor instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "base/unique_fd.hpp"

namespace quorl::base {

class ProcessHandle {
 public:
  ProcessHandle() noexcept = default;

  // Takes a handle on `pid` as it is now. Empty (valid() false) when the
  // process is already gone or pid <= 0. On kernels without pidfd_open the
  // handle remembers the process's start time instead, so a reused pid still
  // never counts as the same process.
  static ProcessHandle open(pid_t pid) noexcept;

  [[nodiscard]] bool valid() const noexcept { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // A descriptor that polls readable once the process has ended, to wait on
  // beside others; -1 where the kernel has no process descriptors.
  [[nodiscard]] int pollable_fd() const noexcept { return pidfd_.get(); }

  // False once the process has ended, even while it stays an unreaped zombie.
  [[nodiscard]] bool alive() const noexcept;

  // Waits up to `limit` for the process to end; true once it has (at once for
  // an empty handle). A process whose descriptors were just closed by its end
  // may take a moment longer to count as ended.
  [[nodiscard]] bool wait_ended(std::chrono::milliseconds limit) const noexcept;

  // Signals the process itself. False (errno set) when it is gone.
  bool signal(int sig) const noexcept;

  // Signals the process group the process leads, only while the leader is
  // alive: once it has ended, its pid (and so the group id) may name someone
  // else's processes. False (errno ESRCH) when the leader is gone.
  bool signal_group(int sig) const noexcept;

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::uint64_t start_time_ = 0;  // fallback identity without a pidfd
};

}  // namespace quorl::base
