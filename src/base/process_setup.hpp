// Process-wide start-up every quorl program shares, and its undoing in children.
// A process that ignores a signal passes the ignored disposition through exec, so
// whatever it starts must put it back before exec.
#pragma once

namespace quorl::base {

// Opens each closed descriptor among 0, 1 and 2 on "/dev/null" (read and write),
// so files opened later never land on a standard descriptor, ignores SIGPIPE
// so a write to a closed pipe or socket fails with EPIPE instead of killing us,
// and puts SIGCHLD back at its default so children can be waited for.
// Call first thing in main, before any thread exists.
void setup_process_at_start() noexcept;

// For a child between fork and exec: every signal back at its default
// disposition, the C library's own included, and an empty signal mask.
// Async-signal-safe. A posix_spawn caller gets the same, but for the C
// library's own signals, with POSIX_SPAWN_SETSIGDEF (a full set) and
// POSIX_SPAWN_SETSIGMASK.
void restore_child_signals() noexcept;

}  // namespace quorl::base
