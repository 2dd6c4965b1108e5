// What the session tests share: a running test daemon per test, attaching
// without a spec, and the exit code and Exited event of a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "daemon_client.hpp"
#include "proto/control.hpp"
#include "session_client.hpp"

namespace quorl::test {

inline std::optional<std::int32_t> exit_code_of(const proto::control::SessionInfo& r) {
  const auto* exited = std::get_if<proto::control::SessionState::Exited>(&r.state.value);
  if (exited == nullptr) return std::nullopt;
  return exited->code;
}

inline ControlMsg exited_event(std::string id, std::int32_t code) {
  return ControlMsg::Event{SessionEvent::Exited{.id = std::move(id), .code = code}};
}

// Attaches without a spec and reads AttachOk and the replay.
inline Transcript attach(DaemonTestClient& client, const std::string& id, std::uint16_t cols = 80,
                         std::uint16_t rows = 24) {
  client.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = cols, .rows = rows});
  Transcript t;
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) { return s.count(FrameType::Replay) == 1; }))
      << t.shape();
  return t;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.start(); }
  TestDaemon daemon_;
};

}  // namespace quorl::test
