// Running another program to completion: started with posix_spawn (so it gets
// every signal back at its default and an empty signal mask), with its standard
// output and error captured (input from /dev/null) or inherited, then reaped. Also the text of
// an exit status as messages show it.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/io_error.hpp"

namespace quorl::base {

// A wait status as waitpid returns it.
struct ExitStatus {
  int wait_status = 0;

  // Exited with status 0.
  [[nodiscard]] bool success() const noexcept;
  // "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when one was.
  [[nodiscard]] std::string to_string() const;
};

struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Bounds on a captured run, for children whose output or lifetime another
// host or program decides.
struct CaptureLimits {
  // Bytes kept of each stream; the rest is read and dropped, so the child
  // never blocks on a full pipe.
  std::size_t keep_bytes = std::numeric_limits<std::size_t>::max();
  // How long the child may take to close its output. A child still running
  // then is killed and the run fails with TimedOut ("did not finish within N
  // seconds and was stopped", for the caller to say what did not); one that has
  // exited while something it started holds the pipes counts as done.
  std::optional<std::chrono::milliseconds> time_limit;
};

// Runs `program` (a path; no search) with `argv` (argv[0] included) and this
// process's environment, reads both output pipes until they close, then waits
// for it. Fails only when it cannot be started: an argument with a NUL byte,
// a failed pipe, or the exec's own error; or when it outlives `limits`.
expected<CapturedRun, IoError> run_captured(const std::string& program, const std::vector<std::string>& argv,
                                            const CaptureLimits& limits = {});
// The same with `stdin_fd` (borrowed; it stays open here) as the child's standard input.
expected<CapturedRun, IoError> run_captured(const std::string& program, const std::vector<std::string>& argv,
                                            int stdin_fd, const CaptureLimits& limits = {});

// A variable that replaces any of the same name in a child's environment, which
// is otherwise this process's own.
using EnvOverride = std::pair<std::string_view, std::string_view>;
// The same with `stdin_fd` as the child's standard input and `env` over this
// process's environment.
expected<CapturedRun, IoError> run_captured_with_env(const std::string& program, const std::vector<std::string>& argv,
                                                     int stdin_fd, std::span<const EnvOverride> env);

// Runs `program` as run_captured does, but with our own standard descriptors
// inherited, and waits for it. Fails only when it cannot be started or reaped.
expected<ExitStatus, IoError> run_inherited(const std::string& program, const std::vector<std::string>& argv);

// The same, but waits only until `watched_fd` (borrowed) has something to
// read or is hung up: nullopt then, the child left running and unreaped.
expected<std::optional<ExitStatus>, IoError> run_inherited_unless(const std::string& program,
                                                                  const std::vector<std::string>& argv, int watched_fd);

// Sets up `attr` so a spawned child gets every signal at its default disposition
// and an empty signal mask (this process ignores SIGPIPE, and exec would pass that
// on). Returns 0 or the error number of the failed call.
int set_child_signal_defaults(posix_spawnattr_t* attr) noexcept;

}  // namespace quorl::base
