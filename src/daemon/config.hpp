// What the client's `daemon` subcommand hands to the daemon, and the fixed names
// of the files the daemon keeps in its directories.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorl::daemon {

struct DaemonConfig {
  std::filesystem::path runtime_dir;  // sessiond.sock, sessiond.lock, handoff.sock
  std::filesystem::path state_dir;    // sessions.json, history/, daemon.log, state.lock
  bool history_enabled = false;       // initial daemon-wide history default
};

inline constexpr std::string_view socket_file_name = "sessiond.sock";
inline constexpr std::string_view lock_file_name = "sessiond.lock";
// Of its own name, so that one directory can be both the runtime and the state
// directory.
inline constexpr std::string_view state_lock_file_name = "state.lock";
inline constexpr std::string_view handoff_socket_name = "handoff.sock";

inline std::filesystem::path socket_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / socket_file_name;
}

}  // namespace quorl::daemon
