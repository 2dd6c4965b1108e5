// The idle exit with its real period: a daemon that nobody uses ends 30 s after
// it started serving, having flushed its ledger and removed its socket.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "daemon/ledger.hpp"
#include "daemon_client.hpp"
#include "support/temp_dir.hpp"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;

TEST(DaemonIdleRealPeriod, EndsAfterThirtySecondsWithoutUse) {
  test::TempDir dir;
  DaemonConfig config;
  config.runtime_dir = dir / "run";
  config.state_dir = dir / "state";
  // A Running record left behind, so the start has something to persist.
  ASSERT_TRUE(create_private_dir(config.state_dir).has_value());
  proto::control::SessionInfo lost;
  lost.id = "lost";
  ASSERT_TRUE(ledger::write(config.state_dir, std::vector{lost}).has_value());

  auto bound = Daemon::bind(config);
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  auto ended = std::async(std::launch::async, [d = std::move(*bound)]() mutable {
    auto r = std::move(d).run_until_idle();
    return r ? std::string() : r.error().to_string();
  });
  {
    // A connection holds it; the 30 seconds count from its end.
    auto client = test::DaemonTestClient::connect(socket_path(config.runtime_dir));
    client.hello();
    EXPECT_EQ(ended.wait_for(1s), std::future_status::timeout);
  }
  EXPECT_EQ(ended.wait_for(20s), std::future_status::timeout) << "ended well before 30 s";
  ASSERT_EQ(ended.wait_for(40s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "");
  EXPECT_FALSE(std::filesystem::exists(socket_path(config.runtime_dir)));
  const auto ledger_text = test::read_file(config.state_dir / "sessions.json");
  EXPECT_NE(ledger_text.find("\"Exited\""), std::string::npos) << ledger_text;
}

}  // namespace
}  // namespace quorl::daemon
