// `upgrade`: moves the running daemon's sessions to a new daemon executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/daemon_client/client.hpp"
#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::commands {

struct UpgradeArgs {
  std::optional<std::filesystem::path> binary;  // default: the running executable
};

// Read limit on the old daemon's connection while the handoff runs.
inline constexpr std::chrono::seconds upgrade_outcome_wait{30};

// How long and how often the new daemon is asked for its sessions.
struct VerifyTimings {
  std::chrono::milliseconds window{5000};
  std::chrono::milliseconds poll{100};
};

// What the old daemon's connection said about the handoff.
struct HandoffOutcome {
  // The old daemon ended the connection: it has exited, the handoff went through.
  struct Closed {};
  // It answered Err (code "handoff-failed") and keeps serving.
  struct Failed {
    std::string code;
    std::string message;
  };
  std::variant<Closed, Failed> value;
};

extern const cli::CommandSpec upgrade_command;

UpgradeArgs read_upgrade_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_upgrade(const cli::GlobalOptions& globals,
                                                 const UpgradeArgs& args);

// Reads frames on the old daemon's connection (through a duplicate of its
// descriptor, with `limit` as the read limit): Err gives Failed, the end of the
// stream or any other read failure Closed, and no frame within `limit` the
// timed-out error "no handoff outcome within 30s; ...". Other frames are skipped.
expected<HandoffOutcome, CommandError> wait_for_outcome(const DaemonClient& old_daemon, std::chrono::seconds limit);

// The number of sessions a daemon on `socket` lists, asking on fresh
// connections until one answers that is not the process `old_daemon` (the peer
// of the old connection) or the window has passed (then the last error).
expected<std::size_t, CommandError> verify_new_daemon(const std::filesystem::path& socket, pid_t old_daemon,
                                                      const VerifyTimings& timings = {});

}  // namespace quorl::quorl_session::commands
