// Sample records shared by the control-message tests.
#pragma once

#include "proto/control.hpp"

namespace quorl::proto::control::fixtures {

// An ended session: s1 in /tmp, exit code -1.
inline SessionInfo ended_session() {
  return SessionInfo{
      .id = "s1",
      .name = std::nullopt,
      .cwd = "/tmp",
      .state = SessionState::Exited{.code = -1},
      .created_at_ms = 1'700'000'000'000,
      .attached_clients = 0,
      .pid = 4242,
      .meta = {},
      .exited_at_ms = 1'700'000'005'000,
  };
}

// The same session while it runs, with one client attached.
inline SessionInfo running_session() {
  SessionInfo info = ended_session();
  info.state = SessionState::Running{};
  info.attached_clients = 1;
  info.exited_at_ms.reset();
  return info;
}

// s2 running bash -l with LANG=C, 80x24.
inline SessionSpec bash_spec() {
  return SessionSpec{
      .id = "s2",
      .name = std::nullopt,
      .cwd = std::nullopt,
      .argv = std::vector<std::string>{"bash", "-l"},
      .env = {{"LANG", "C"}},
      .cols = 80,
      .rows = 24,
  };
}

}  // namespace quorl::proto::control::fixtures
