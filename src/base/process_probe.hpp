// Whether a process that may not be our child still exists. A process nobody
// reaps can stay a zombie for good, so a zombie counts as gone.
#pragma once

#include <sys/types.h>

namespace quorl::base {

// kill(pid, 0) succeeds (or fails with EPERM) and /proc/<pid>/stat does not
// show it as a zombie or dead. False for pid <= 0.
bool process_exists(pid_t pid) noexcept;

}  // namespace quorl::base
