// Faults around the daemon: clients that die inside a frame or stop in the
// middle of a large one, and the daemon itself killed again and again while
// its ledger changes.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <thread>

#include "daemon_process.hpp"
#include "reliability.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

// A frame head announcing `payload_len` payload bytes of `type`.
std::vector<std::uint8_t> head(std::uint32_t payload_len, std::uint8_t type) {
  const std::uint32_t len = payload_len + 1;
  return {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 24), type};
}

TEST(Faults, ClientsKilledMidFrameOrStoppedInsideALargeFrame) {
  // A connection that announced the largest frame made the daemon fill a
  // buffer of that size at once: 64 that sent a little and stopped held a
  // gigabyte.
  DaemonProcess d;
  const std::string id = unique_prefix("victim") + "s";
  auto control = d.client();
  ASSERT_TRUE(create(control, argv_spec(id, counting_program(20, "0.01"))));
  const Shape baseline = [&] {
    control.close();
    return d.settled_shape();
  }();
  const auto rss_before = d.rss_kib();

  // Processes that connect (half of them attach), start a frame and die in it.
  for (int i = 0; i < 20; ++i) {
    auto c = d.client();
    if (i % 2 == 0) {
      c.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
      ASSERT_EQ(c.read_control().kind(), ControlMsg::Kind::AttachOk);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Half a control frame, or half an input frame.
      const auto h = head(1000, i % 4 < 2 ? 1 : 2);
      (void)!::write(c.fd(), h.data(), h.size());
      const std::vector<std::uint8_t> part(300, 0xa1);
      (void)!::write(c.fd(), part.data(), part.size());
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    c.close();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  // Connections that announce the largest frame, send a little of it and stop.
  std::vector<DaemonTestClient> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(d.client());
    send_quietly(stalled.back().fd(), head(proto::frame::max_frame_len - 1, i % 2 == 0 ? 1 : 2));
    send_quietly(stalled.back().fd(), std::vector<std::uint8_t>(4096, 0x5a));
  }
  // The daemon serves on and its sessions go on.
  auto watcher = d.client();
  watcher.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
  Transcript t;
  EXPECT_TRUE(read_until(watcher, t, [](const Transcript& s) { return std::ranges::count(s.output(), '\n') > 20; }));
  // Memory does not follow what the stalled frames announced (64 x 16 MiB).
  EXPECT_LT(d.rss_kib() - rss_before, 64u * 1024) << "KiB grown";

  stalled.clear();
  watcher.close();
  EXPECT_TRUE(d.returns_to(baseline));
  auto c = d.client();
  const auto listed = c.request(ControlMsg::List{});
  ASSERT_EQ(listed.kind(), ControlMsg::Kind::ListOk);
  ASSERT_EQ(listed.get_if<ControlMsg::ListOk>()->sessions.size(), 1u);
  EXPECT_EQ(listed.get_if<ControlMsg::ListOk>()->sessions[0].attached_clients, 0u);
  EXPECT_EQ(d.log(), "");
}

TEST(Faults, DaemonKilledRepeatedlyDuringMetadataChurnRestartsOnItsLedger) {
  DaemonProcess d;
  std::mt19937 rng(::getpid());
  constexpr int rounds = 12;
  constexpr int sessions_per_round = 3;
  std::size_t reconciled_lines = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto control = d.client();
    std::vector<std::string> ids;
    for (int s = 0; s < sessions_per_round; ++s) {
      ids.push_back(unique_prefix("churn") + two_digits(round) + "-" + std::to_string(s));
      ASSERT_TRUE(create(control, argv_spec(ids.back(), {"/bin/sleep", "1000"})));
    }
    // The ledger on disk knows them before the churn starts.
    ASSERT_TRUE(eventually([&] {
      const auto records = ledger_file(d.state_dir());
      return records && std::ranges::count_if(*records, [&](const SessionInfo& r) {
                          return std::ranges::find(ids, r.id) != ids.end() && !is_exited(r);
                        }) == sessions_per_round;
    }));

    std::atomic<int> acknowledged{0};
    // Connected before any churn starts: the daemon may die before a late
    // thread would have said Hello.
    std::vector<DaemonTestClient> connections;
    for (int w = 0; w < sessions_per_round; ++w) connections.push_back(d.client());
    std::vector<std::thread> churners;
    for (int w = 0; w < sessions_per_round; ++w) {
      churners.emplace_back([&, w] {
        auto& c = connections[w];
        std::mt19937 local(static_cast<unsigned>(round * 10 + w));
        for (int i = 0;; ++i) {
          const std::string value(local() % 4097, static_cast<char>('a' + i % 26));
          const auto reply =
              try_request(c, ControlMsg::MetaSet{.id = ids[w], .key = "k" + std::to_string(i % 5), .value = value});
          if (!reply) return;  // the daemon is gone
          EXPECT_EQ(reply->kind(), ControlMsg::Kind::MetaOk) << proto::control::debug_text(*reply);
          ++acknowledged;
        }
      });
    }
    const int kill_after = 20 + static_cast<int>(rng() % 400);
    ASSERT_TRUE(eventually([&] { return acknowledged.load() >= kill_after; }, 30s));
    EXPECT_EQ(d.sigkill(), "signal 9");
    for (auto& t : churners) t.join();
    DaemonProcess::reap_orphans();

    // What the killed daemon left: a whole ledger, perhaps its temporary file,
    // and the lock file that its end let go of.
    for (const auto& entry : std::filesystem::directory_iterator(d.state_dir())) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "sessions.json" || name == ".sessions.json.tmp" || name == "history" ||
                  name == "state.lock")
          << name;
    }
    const auto on_disk = ledger_file(d.state_dir());
    ASSERT_TRUE(on_disk.has_value()) << read_text_file(d.state_dir() / "sessions.json");
    const auto running = std::ranges::count_if(*on_disk, [](const SessionInfo& r) { return !is_exited(r); });
    EXPECT_EQ(running, sessions_per_round);

    // The next daemon loads it and settles the lost sessions.
    const auto log_before = d.log();
    d.start();
    auto after = d.client();
    const auto all = after.request(ControlMsg::ListAll{});
    ASSERT_EQ(all.kind(), ControlMsg::Kind::ListAllOk);
    const auto& records = all.get_if<ControlMsg::ListAllOk>()->sessions;
    ASSERT_EQ(records.size(), on_disk->size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].id, (*on_disk)[i].id);
      EXPECT_EQ(records[i].meta, (*on_disk)[i].meta);
      EXPECT_TRUE(is_exited(records[i])) << records[i].id;
      if (!is_exited((*on_disk)[i])) {
        EXPECT_TRUE(is_exited(records[i], -1));
      }
    }
    EXPECT_EQ(d.log().substr(log_before.size()),
              "quorl-sessiond: reconciled " + std::to_string(running) +
                  " unowned Running ledger record(s) to Exited on fresh bind\n");
    ++reconciled_lines;
  }
  EXPECT_EQ(reconciled_lines, static_cast<std::size_t>(rounds));
  EXPECT_TRUE(live_programs_with_prefix(unique_prefix("churn")).empty() ||
              eventually([] { return live_programs_with_prefix(unique_prefix("churn")).empty(); }));
}

}  // namespace
}  // namespace quorl::test
