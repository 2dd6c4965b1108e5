// A session that prints 100 MB of random bytes: the daemon's memory stays near
// the terminal's scrollback budget, its log stays short, and a client that
// attaches afterwards still gets a replay it can read.
#include "daemon/session.hpp"
#include "daemon_process.hpp"
#include "reliability.hpp"
#include "vtcore/log.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

TEST(Output, HundredMegabytesOfRandomBytesStayWithinTheScrollbackBudget) {
  DaemonProcess d;
  const std::string id = unique_prefix("noise") + "s";
  auto control = d.client();
  const auto rss_before = d.rss_kib();
  const auto started = std::chrono::steady_clock::now();
  const auto created = control.request(
      ControlMsg::New{.spec = sh_spec(id, "head -c 100000000 /dev/urandom; exec sleep 1000")});
  const auto* ok = created.get_if<ControlMsg::NewOk>();
  ASSERT_NE(ok, nullptr) << proto::control::debug_text(created);
  const auto program = static_cast<pid_t>(ok->info.pid);
  // The shell runs sleep once head is done; what head wrote is then read but
  // for what the pty still holds.
  ASSERT_TRUE(eventually([&] { return read_text_file("/proc/" + std::to_string(program) + "/comm") == "sleep\n"; },
                         240s));

  auto client = d.client();
  client.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
  Transcript t;
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) { return s.count(FrameType::Replay) == 1; }, 30s))
      << t.shape();
  EXPECT_FALSE(t.closed);

  const auto budget_kib = daemon::session::scrollback_budget_bytes / 1024;
  const auto grown_kib = d.peak_rss_kib() - rss_before;
  std::cout << "peak growth: " << grown_kib << " KiB\n";
  EXPECT_LT(grown_kib, 4 * budget_kib) << "KiB grown";
  // The terminal's own lines about what it could not take: a burst, then a
  // few a second, each preceded at most by one "suppressed" summary.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto most = static_cast<std::ptrdiff_t>(vtcore::Log::burst_lines +
                                                2 * vtcore::Log::lines_per_second * (seconds + 1));
  const auto log = d.log();
  EXPECT_LE(std::ranges::count(log, '\n'), most) << log.substr(0, 4000);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 32 + vtcore::Log::max_message_bytes) << line;
  }
  EXPECT_EQ(request_attached(client, ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
}

}  // namespace
}  // namespace quorl::test
