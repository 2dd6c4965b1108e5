// upgrade's check of the new daemon: it counts only an answer from a daemon
// that is not the one it asked for the handoff (the peer of a connection is the
// daemon that last started listening on the socket).
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "cli/commands/upgrade.hpp"
#include "daemon/daemon_client.hpp"

namespace quorl::quorl_session::commands {
namespace {

using namespace std::chrono_literals;

TEST(UpgradeVerify, CountsOnlyAnAnswerFromAnotherDaemon) {
  quorl::test::TestDaemon daemon;
  daemon.start();  // in this process: its peer pid is ours
  const VerifyTimings quick{.window = 200ms, .poll = 20ms};

  auto still_old = verify_new_daemon(daemon.socket(), ::getpid(), quick);
  ASSERT_FALSE(still_old.has_value());
  EXPECT_EQ(still_old.error().to_string(), "the old daemon (pid " + std::to_string(::getpid()) + ") still answers on " +
                                               daemon.socket().string() + "; the handoff did not take place");

  auto other = verify_new_daemon(daemon.socket(), ::getppid(), quick);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ(*other, 0u);
}

}  // namespace
}  // namespace quorl::quorl_session::commands
