// The pieces of a session request a client builds itself: the ULID id, the
// forwarded environment, and the daemon's scrubbed environment.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "cli/commands/daemon.hpp"
#include "cli/commands/ulid.hpp"
#include "cli/terminal/shell_integration.hpp"
#include "support/scoped_env.hpp"

namespace quorl::quorl_session::commands {
namespace {

using quorl::test::ScopedEnv;

TEST(UlidTest, EncodesTimeThenRandomnessMostSignificantFirst) {
  using R = std::array<std::uint8_t, ulid_random_bytes>;
  struct Case {
    std::uint64_t time_ms;
    R random;
    const char* want;
  };
  for (const Case& c : {
           Case{0, R{}, "00000000000000000000000000"},
           Case{1, R{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "00000000010000000000000001"},
           // The top random bit is the second bit of the eleventh character.
           Case{0, R{0x80}, "0000000000G000000000000000"},
           Case{1469918176385, R{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "01ARYZ6S41041061050R3GG28A"},
           Case{(std::uint64_t{1} << 48) - 1, R{255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
           // Only 48 bits of time exist.
           Case{std::uint64_t{1} << 48, R{}, "00000000000000000000000000"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encode_ulid(c.time_ms, c.random), c.want);
  }
}

TEST(UlidTest, FreshIdsAreCrockfordTextsOfNowAndDiffer) {
  constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const auto ms_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::array<std::uint8_t, ulid_random_bytes> zero{};
  const std::string before = encode_ulid(ms_now(), zero).substr(0, 10);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_ulid();
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    ASSERT_EQ(id->size(), ulid_text_len);
    EXPECT_EQ(id->find_first_not_of(alphabet), std::string::npos) << *id;
    seen.insert(*id);
    // The time part is the clock's: never before the time read just before.
    EXPECT_GE(id->substr(0, 10), before);
  }
  const std::string after = encode_ulid(ms_now(), zero).substr(0, 10);
  for (const auto& id : seen) EXPECT_LE(id.substr(0, 10), after);
  EXPECT_EQ(seen.size(), 64u);  // 80 random bits each
}

TEST(ForwardedEnvTest, SetNamesInListOrderOnly) {
  // Every forwarded name is under a guard, so the case controls all of them.
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  for (const auto name : shell_integration::FORWARDED_ENV) {
    guards.push_back(std::make_unique<ScopedEnv>(std::string(name).c_str(), nullptr));
  }
  ScopedEnv shell("SHELL", "/bin/zsh");
  ScopedEnv resources("GHOSTTY_RESOURCES_DIR", "/opt/res");
  EXPECT_TRUE(shell_integration::forwarded_env().empty());

  ::setenv("QUORL_ENDPOINT_FILE", "/run/endpoint", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("LC_ALL", "C.\xff", 1);  // not UTF-8: left out
  ::setenv("TERM", "", 1);           // empty: forwarded
  ::setenv("LANG", "de_DE.UTF-8", 1);
  const proto::control::Env want = {
      {"TERM", ""}, {"LANG", "de_DE.UTF-8"}, {"PATH", "/usr/bin:/bin"}, {"QUORL_ENDPOINT_FILE", "/run/endpoint"}};
  EXPECT_EQ(shell_integration::forwarded_env(), want);
}

TEST(DaemonEnvTest, ScrubRemovesTheSevenVariablesAndNothingElse) {
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  for (const char* name : daemon_scrubbed_env) guards.push_back(std::make_unique<ScopedEnv>(name, "set"));
  ScopedEnv kept("TERM", "xterm-256color");
  scrub_daemon_environment();
  for (const char* name : daemon_scrubbed_env) EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_STREQ(std::getenv("TERM"), "xterm-256color");
}

}  // namespace
}  // namespace quorl::quorl_session::commands
