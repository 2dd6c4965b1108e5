// Creation races: one id created from several connections at once, and an id
// created again while the session that had it is still ending; and a program
// that lets go of its terminal but runs on.
#include <latch>
#include <thread>

#include "daemon_process.hpp"
#include "reliability.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

// Threads of the daemon named after a session id (cut to 15 bytes).
std::size_t session_threads(const DaemonProcess& d, const std::string& id) {
  std::string name = "session-" + id;
  name.resize(std::min<std::size_t>(name.size(), 15));
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid()) + "/task", ec)) {
    n += read_text_file(task.path() / "comm") == name + "\n" ? 1 : 0;
  }
  return n;
}

TEST(Races, ConcurrentNewOfOneIdLeavesExactlyOneProgram) {
  DaemonProcess d;
  constexpr int rounds = 20;
  constexpr int creators = 3;
  const std::string prefix = unique_prefix("race");
  int raced = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string id = prefix + two_digits(round);
    SCOPED_TRACE(id);
    std::vector<DaemonTestClient> clients;
    for (int i = 0; i < creators; ++i) clients.push_back(d.client());
    std::vector<ControlMsg> replies(creators);
    std::latch go(creators);
    std::vector<std::thread> threads;
    for (int i = 0; i < creators; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        replies[i] = clients[i].request(ControlMsg::New{.spec = argv_spec(id, {"/bin/sleep", "1000"})});
      });
    }
    for (auto& t : threads) t.join();
    const auto listed = live_list(clients[0]);
    ASSERT_EQ(listed.size(), 1u);
    const auto winner = listed[0].pid;
    int created = 0;
    for (const auto& reply : replies) {
      if (const auto* ok = reply.get_if<ControlMsg::NewOk>()) {
        // A creation that lost the race answers with the winner.
        EXPECT_EQ(ok->info.pid, winner);
        ++created;
      } else {
        EXPECT_EQ(code_of(reply), "exists") << proto::control::debug_text(reply);
      }
    }
    // More than one NewOk: more than one program was started for the id, so
    // this round did race.
    raced += created > 1 ? 1 : 0;
    EXPECT_TRUE(eventually([&] {
      return live_processes_of_session(id) == std::vector<pid_t>{static_cast<pid_t>(winner)};
    })) << "only the winner's program stays";
    EXPECT_EQ(record_of(clients[0], id)->pid, winner);
    EXPECT_EQ(clients[0].request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  }
  std::cout << raced << " of " << rounds << " rounds raced\n";
  EXPECT_GT(raced, 0) << "no round had two creations in flight at once";
  EXPECT_TRUE(eventually([&] { return d.zombies().empty(); }));
  EXPECT_TRUE(live_programs_with_prefix(prefix).empty());
}

TEST(Races, SessionRecreatedWhileItsPredecessorEndsKeepsItsRecordAndHistory) {
  DaemonProcess d;
  auto control = d.client();
  ASSERT_EQ(control.request(ControlMsg::SetHistoryEnabled{.enabled = true}),
            ControlMsg(ControlMsg::SetHistoryEnabledOk{.enabled = true}));
  for (int round = 0; round < 24; ++round) {
    // Short: the thread name holds 7 bytes of it.
    const std::string id = "rc" + two_digits(round) + std::to_string(::getpid() % 1000);
    SCOPED_TRACE(id);
    // The predecessor lets go of its terminal, then takes 0, 0.1 or 0.2 s to end.
    const std::string linger = round % 3 == 0 ? std::string() : "sleep 0." + std::to_string(round % 3) + "; ";
    const auto old = control.request(
        ControlMsg::New{.spec = sh_spec(id, "exec </dev/null >/dev/null 2>&1; " + linger + "exit 7")});
    const auto* old_ok = old.get_if<ControlMsg::NewOk>();
    ASSERT_NE(old_ok, nullptr) << proto::control::debug_text(old);

    // Created again as soon as the id is free.
    std::optional<SessionInfo> fresh;
    ASSERT_TRUE(eventually([&] {
      const auto reply = control.request(ControlMsg::New{.spec = sh_spec(id, "echo fresh-output; exec sleep 1000")});
      if (const auto* ok = reply.get_if<ControlMsg::NewOk>(); ok != nullptr && ok->info.pid != old_ok->info.pid) {
        fresh = ok->info;
        return true;
      }
      EXPECT_EQ(code_of(reply), "exists") << proto::control::debug_text(reply);
      return false;
    }));
    // The predecessor has finished its end once its thread is gone.
    ASSERT_TRUE(eventually([&] { return session_threads(d, id) == 1; }));
    EXPECT_EQ(record_of(control, id), fresh);
    EXPECT_EQ(live_list(control), std::vector<SessionInfo>{*fresh});
    const auto history = d.state_dir() / "history" / (id + ".raw");
    EXPECT_TRUE(eventually([&] { return read_text_file(history).find("fresh-output") != std::string::npos; }));
    EXPECT_EQ(control.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  }
  EXPECT_TRUE(eventually([&] { return d.zombies().empty(); }));
}

TEST(Races, KillEndsAProgramThatLetGoOfItsTerminal) {
  // A Kill of a session whose program closed its terminal but runs on
  // answered success after 5 s and left the program running.
  DaemonProcess d;
  const std::string id = unique_prefix("letgo") + "s";
  auto control = d.client();
  ASSERT_TRUE(create(control, sh_spec(id, "exec </dev/null >/dev/null 2>&1; exec sleep 1000")));
  // Its output has ended, so it has left the live list; its record still runs.
  ASSERT_TRUE(eventually([&] { return live_list(control).empty(); }));
  // The shell may still be turning into `sleep`: its environment cannot be read
  // while it does, so wait for the one process rather than look once.
  ASSERT_TRUE(eventually([&] { return live_processes_of_session(id).size() == 1u; }));
  EXPECT_FALSE(is_exited(*record_of(control, id)));

  EXPECT_EQ(control.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  EXPECT_TRUE(is_exited(*record_of(control, id), 137));
  EXPECT_TRUE(eventually([&] { return live_processes_of_session(id).empty(); }));
  EXPECT_TRUE(eventually([&] { return session_threads(d, id) == 0; }));
  EXPECT_TRUE(eventually([&] { return d.zombies().empty(); }));
}

}  // namespace
}  // namespace quorl::test
