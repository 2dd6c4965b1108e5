// Many sessions at once: created from concurrent connections and killed again,
// and created under a descriptor limit that runs out. What the daemon holds
// afterwards is compared with what it held before.
#include <latch>
#include <set>
#include <thread>

#include "daemon_process.hpp"
#include "reliability.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

TEST(Load, TwoHundredSessionsFromTwentyConnectionsAndKilledAgain) {
  DaemonProcess d;
  const Shape baseline = d.settled_shape();
  constexpr int connections = 20;
  constexpr int per_connection = 10;
  const std::string prefix = unique_prefix("load");
  std::latch created(connections);
  std::latch listed(1);
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&, c] {
      auto client = d.client();
      std::vector<std::string> mine;
      for (int i = 0; i < per_connection; ++i) {
        const std::string id = prefix + two_digits(c) + "-" + two_digits(i);
        const auto reply = client.request(ControlMsg::New{.spec = argv_spec(id, {"/bin/sleep", "1000"})});
        const auto* ok = reply.get_if<ControlMsg::NewOk>();
        EXPECT_NE(ok, nullptr) << id << ": " << proto::control::debug_text(reply);
        if (ok == nullptr) continue;
        EXPECT_EQ(ok->info.id, id);
        EXPECT_EQ(ok->info.state, SessionState(SessionState::Running{}));
        EXPECT_EQ(ok->info.attached_clients, 0u);
        EXPECT_GT(ok->info.pid, 0u);
        mine.push_back(id);
      }
      created.count_down();
      listed.wait();
      for (const auto& id : mine) {
        EXPECT_EQ(client.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{})) << id;
      }
    });
  }
  created.wait();
  {
    auto c = d.client();
    const auto reply = c.request(ControlMsg::List{});
    const auto* ok = reply.get_if<ControlMsg::ListOk>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->sessions.size(), static_cast<std::size_t>(connections * per_connection));
    std::set<std::uint32_t> pids;
    for (const auto& s : ok->sessions) pids.insert(s.pid);
    EXPECT_EQ(pids.size(), ok->sessions.size()) << "every session has a program of its own";
    EXPECT_EQ(live_programs_with_prefix(prefix).size(), ok->sessions.size());
  }
  // Two hundred quiet sessions and no client attached: nothing wakes the
  // daemon. Processor time over a window of wall time.
  const auto before = d.cpu_ticks();
  std::this_thread::sleep_for(1s);  // a measuring window, not a wait for an event
  EXPECT_LT(d.cpu_ticks() - before, static_cast<unsigned long>(::sysconf(_SC_CLK_TCK) / 10))
      << "processor ticks in one second";
  listed.count_down();
  for (auto& w : workers) w.join();

  auto c = d.client();
  EXPECT_EQ(c.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  EXPECT_TRUE(live_programs_with_prefix(prefix).empty());
  EXPECT_TRUE(eventually([&] { return d.zombies().empty(); }));
  // The ledger on disk: every session, exited by SIGKILL, in id order.
  std::optional<std::vector<SessionInfo>> records;
  EXPECT_TRUE(eventually([&] {
    records = ledger_file(d.state_dir());
    return records && records->size() == static_cast<std::size_t>(connections * per_connection) &&
           std::ranges::all_of(*records, [](const SessionInfo& r) { return is_exited(r, 137); });
  })) << read_text_file(d.state_dir() / "sessions.json").substr(0, 2000);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(std::ranges::is_sorted(*records, {}, &SessionInfo::id));
  EXPECT_TRUE(std::ranges::all_of(*records, [](const SessionInfo& r) {
    return r.attached_clients == 0 && r.pid == 0 && r.exited_at_ms.has_value();
  }));
  c.close();
  EXPECT_TRUE(d.returns_to(baseline));
  EXPECT_EQ(d.log(), "");
}

// A user's `ulimit -f` reaches a daemon that `attach` starts. Writes past it
// (history, the ledger, the log) fail; the daemon and its sessions go on.
TEST(Load, WritesPastAFileSizeLimitFailWithoutEndingTheDaemon) {
  constexpr rlim_t limit = 8192;
  DaemonProcess::Options options;
  options.fsize = limit;
  DaemonProcess d(options);
  auto c = d.client();
  ASSERT_EQ(c.request(ControlMsg::SetHistoryEnabled{.enabled = true}),
            ControlMsg(ControlMsg::SetHistoryEnabledOk{.enabled = true}));
  const std::string prefix = unique_prefix("fsize");
  const std::string loud = prefix + "loud";
  ASSERT_TRUE(create(c, argv_spec(loud, {"/bin/sh", "-c",
                                         "i=0; while [ $i -lt 1000 ]; do echo line $i of output; i=$((i+1)); done;"
                                         " echo all-written; exec sleep 1000"})));
  const auto loud_pid = static_cast<pid_t>(record_of(c, loud)->pid);
  // Records past the limit in sessions.json.
  constexpr int quiet = 40;
  for (int i = 0; i < quiet; ++i) ASSERT_TRUE(create(c, argv_spec(prefix + two_digits(i), {"/bin/sleep", "1000"})));
  const auto history = d.state_dir() / "history" / (loud + ".raw");
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(history, ec) == limit;
  })) << d.log();
  ASSERT_TRUE(eventually([&] {
    return d.log().find("failed to write sessions.json: File too large") != std::string::npos;
  })) << d.log();
  EXPECT_NE(d.log().find("history append failed for " + loud + ", stopping history for this session: File too large"),
            std::string::npos)
      << d.log();

  EXPECT_TRUE(d.alive());
  const auto listed = c.request(ControlMsg::List{});
  ASSERT_EQ(listed.kind(), ControlMsg::Kind::ListOk);
  EXPECT_EQ(listed.get_if<ControlMsg::ListOk>()->sessions.size(), static_cast<std::size_t>(quiet + 1));
  EXPECT_EQ(live_programs_with_prefix(prefix).size(), static_cast<std::size_t>(quiet + 1));
  // The output past what its history took still reaches a client. The program
  // has written all of it once it is `sleep`; the last bytes may still be on
  // their way to the terminal, so a replay without them is asked for again.
  ASSERT_TRUE(eventually([&] { return read_text_file("/proc/" + std::to_string(loud_pid) + "/comm") == "sleep\n"; }));
  std::string replay_text;
  EXPECT_TRUE(eventually([&] {
    auto a = d.client();
    a.send(ControlMsg::Attach{.id = loud, .create = std::nullopt, .cols = 80, .rows = 24});
    EXPECT_EQ(a.read_control().kind(), ControlMsg::Kind::AttachOk);
    const auto replay = a.read_frame();
    EXPECT_TRUE(replay.has_value());
    if (!replay) return false;
    EXPECT_EQ(replay->type, FrameType::Replay);
    replay_text = plain_text(std::string(replay->payload.begin(), replay->payload.end()));
    return replay_text.find("all-written") != std::string::npos;
  })) << replay_text;
}

TEST(Load, CreationUnderALowDescriptorLimitFailsCleanly) {
  // Limits one apart, so that creation runs out of descriptors at each of its
  // steps in turn (the pty, the child's error pipe, the master's duplicates,
  // the wake pipe).
  std::set<std::string> failures_seen;
  for (rlim_t limit = 64; limit < 71; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    DaemonProcess::Options options;
    options.nofile = limit;
    DaemonProcess d(options);
    const std::string prefix = unique_prefix("nofile");
    auto c = d.client();
    std::vector<std::string> made;
    std::vector<std::string> failed;
    // Until creation has failed a few times in a row: the limit is reached.
    for (int i = 0, failures_in_a_row = 0; i < 60 && failures_in_a_row < 3; ++i) {
      const std::string id = prefix + two_digits(i);
      const auto reply = c.request(ControlMsg::New{.spec = argv_spec(id, {"/bin/sleep", "1000"})});
      if (reply.kind() == ControlMsg::Kind::NewOk) {
        made.push_back(id);
        failures_in_a_row = 0;
        continue;
      }
      const auto* err = reply.get_if<ControlMsg::Err>();
      ASSERT_NE(err, nullptr) << proto::control::debug_text(reply);
      EXPECT_EQ(err->code, "spawn-failed");
      // The operating system's own text, in one of the two renderings.
      EXPECT_TRUE(err->msg.find("EMFILE: Too many open files") != std::string::npos ||
                  err->msg.find("Too many open files (os error 24)") != std::string::npos)
          << err->msg;
      failures_seen.insert(err->msg);
      failed.push_back(id);
      ++failures_in_a_row;
    }
    ASSERT_FALSE(made.empty());
    ASSERT_FALSE(failed.empty()) << "the limit was never reached";

    // Exactly the sessions that were reported: no half-made one listed,
    // recorded or running.
    const auto listed = c.request(ControlMsg::List{});
    ASSERT_EQ(listed.kind(), ControlMsg::Kind::ListOk);
    std::set<std::string> live;
    for (const auto& s : listed.get_if<ControlMsg::ListOk>()->sessions) live.insert(s.id);
    EXPECT_EQ(live, std::set<std::string>(made.begin(), made.end()));
    const auto all = c.request(ControlMsg::ListAll{});
    ASSERT_EQ(all.kind(), ControlMsg::Kind::ListAllOk);
    for (const auto& r : all.get_if<ControlMsg::ListAllOk>()->sessions) {
      EXPECT_TRUE(live.contains(r.id)) << "a record of a failed creation: " << r.id;
    }
    EXPECT_EQ(live_programs_with_prefix(prefix).size(), made.size());
    EXPECT_TRUE(eventually([&] { return d.zombies().empty(); }));

    if (limit == 64) {
      // Out of descriptors, with a peer waiting that cannot be taken in: the
      // daemon waits, it does not spin. Processor time over a window of wall time.
      // With one descriptor to spare the daemon takes the peer in, cannot give
      // it a writer and closes it at once: the Hello may meet a closed socket.
      auto waiting = DaemonTestClient::try_connect(d.socket());
      ASSERT_TRUE(waiting.has_value());
      const auto hello = *proto::control::encode_control(ControlMsg::Hello{.version = 1});
      const auto hello_head = proto::frame::encode_head(FrameType::Control, hello.size());
      send_quietly(waiting->fd(), hello_head);
      send_quietly(waiting->fd(), hello);
      const auto before = d.cpu_ticks();
      std::this_thread::sleep_for(1s);  // a measuring window, not a wait for an event
      const auto spent = d.cpu_ticks() - before;
      EXPECT_LT(spent, static_cast<unsigned long>(::sysconf(_SC_CLK_TCK) / 4)) << "processor ticks in one second";
    }

    // Once the sessions are gone, descriptors are back and every peer is served.
    for (const auto& id : made) EXPECT_EQ(c.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
    EXPECT_TRUE(d.answers());
    EXPECT_TRUE(live_programs_with_prefix(prefix).empty());
    // A session that could not get a duplicate of its master for answering
    // terminal queries still runs, and a ledger snapshot taken while no
    // descriptor was free is tried again with the next one. The first session
    // killed may end while none is free yet, so its look for history files to
    // remove (it has none: history is off) can fail. That is all the daemon
    // may say.
    std::istringstream log(d.log());
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(line.find("dup pty master for responder failed") != std::string::npos ||
                  line == "quorl-sessiond: failed to write sessions.json: Too many open files (os error 24)" ||
                  (line.starts_with("quorl-sessiond: removing history for " + prefix) &&
                   line.ends_with(" failed: Too many open files (os error 24)")))
          << line;
    }
  }
  for (const auto& text : failures_seen) std::cout << "creation failed: " << text << "\n";
}

}  // namespace
}  // namespace quorl::test
