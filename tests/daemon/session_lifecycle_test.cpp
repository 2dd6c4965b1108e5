// A session's thread beyond single requests, with real ptys and programs: history
// recorded and replayed into a later session, pausing for a handoff, and an ending
// session beside its successor of the same id.
#include "daemon/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/history.hpp"
#include "daemon/ledger.hpp"
#include "daemon/limits.hpp"
#include "proto/control.hpp"
#include "proto/debug_text.hpp"
#include "sessions_fixture.hpp"
#include "support/temp_dir.hpp"
#include "../proto/control_print.hpp"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using proto::control::ControlMsg;
using proto::control::SessionInfo;
using test::TestDaemon;
using test::Transcript;
using test::exit_code_of;
using test::live_list;
using test::read_until;
using test::record_of;
using test::send_input;
using test::sh_spec;

// A daemon whose sessions record history unless told otherwise.
class SessionHistory : public ::testing::Test {
 protected:
  static TestDaemon::Options recording() {
    TestDaemon::Options options;
    options.history_enabled = true;
    return options;
  }
  void SetUp() override { d.start(); }
  TestDaemon d{recording()};
};

TEST_F(SessionHistory, RecordedWhileOnAndReplayedIntoALaterSession) {
  auto control = d.client();
  ASSERT_EQ(control.request(ControlMsg::New{.spec = sh_spec("h1", "echo recorded-output; exec sleep 1000")}).kind(),
            ControlMsg::Kind::NewOk);
  const auto active = history::active_path(d.state_dir(), "h1");
  EXPECT_TRUE(test::eventually([&] { return test::read_text_file(active).find("recorded-output") != std::string::npos; }));
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "h1"}), ControlMsg(ControlMsg::KillOk{}));
  EXPECT_FALSE(std::filesystem::exists(active));

  // Files left by an earlier daemon seed a session of that id, recording or not.
  EXPECT_EQ(control.request(ControlMsg::SetHistoryEnabled{.enabled = false}).kind(),
            ControlMsg::Kind::SetHistoryEnabledOk);
  const auto earlier = history::active_path(d.state_dir(), "h2");
  test::write_file(earlier, "earlier-output\r\n");
  auto client = d.client();
  client.send(ControlMsg::Attach{.id = "h2", .create = sh_spec("h2", "read x; echo later-output; exec sleep 1000"),
                                 .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return s.count(test::FrameType::Replay) == 1; }));
  const auto& replay = t.items.at(1).payload;
  EXPECT_NE(std::string(replay.begin(), replay.end()).find("earlier-output"), std::string::npos);
  // The session records after what it was seeded with: were the files
  // replaced, the earlier output would live only in this daemon, and a second
  // crash would lose it. What ended the earlier output for this session's
  // terminal (leaving the alternate screen, among others) ends it in the files
  // too, so the next seed ends it the same way.
  send_input(client, "\n");
  EXPECT_TRUE(test::eventually([&] {
    const auto text = test::read_text_file(earlier);
    const auto old_at = text.find("earlier-output");
    const auto closing_at = text.find("\x1b[?1049l");
    const auto new_at = text.find("later-output");
    return old_at == 0 && closing_at != std::string::npos && new_at != std::string::npos && closing_at < new_at;
  })) << test::read_text_file(earlier);
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "h2"}), ControlMsg(ControlMsg::KillOk{}));
  EXPECT_FALSE(std::filesystem::exists(earlier));
}

// A crash leaves each session's history for a later session of its id. Once
// the daemon has forgotten the session (its record dropped after the retention
// time, or never written), nothing would ever remove those files. A session
// created just before the crash has files but may have no record yet: its
// files stay until they are as old as a forgotten record's.
TEST(SessionHistoryAtStart, FilesOfForgottenSessionsGoAndThoseOfRecordedOrRecentOnesStay) {
  TestDaemon d;
  const auto record = [](std::string id, std::uint64_t exited_at_ms) {
    SessionInfo r;
    r.id = std::move(id);
    r.state = proto::control::SessionState{proto::control::SessionState::Exited{.code = -1}};
    r.created_at_ms = exited_at_ms;
    r.exited_at_ms = exited_at_ms;
    return r;
  };
  const auto now = ledger::now_unix_ms();
  ASSERT_TRUE(ledger::write(d.state_dir(), std::vector{record("crashed", now),
                                                       record("expired", now - ledger::retention_ms - 60'000)}));
  const auto history_dir = history::active_path(d.state_dir(), "x").parent_path();
  std::filesystem::create_directories(history_dir);
  const auto written_at = [](const std::filesystem::path& path, std::uint64_t ms) {
    const timespec times[2] = {{.tv_sec = static_cast<time_t>(ms / 1000), .tv_nsec = 0},
                               {.tv_sec = static_cast<time_t>(ms / 1000), .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto long_ago = now - ledger::retention_ms - 120'000;
  for (const auto& path : {history::active_path(d.state_dir(), "crashed"),
                           history::rotated_path(d.state_dir(), "crashed"),
                           history::active_path(d.state_dir(), "expired"),
                           history::rotated_path(d.state_dir(), "never-recorded"),
                           history::active_path(d.state_dir(), "created-before-the-crash"),
                           history::rotated_path(d.state_dir(), "created-before-the-crash"),
                           history_dir / "notes.txt"}) {
    test::write_file(path, "output\r\n");
  }
  for (const auto& path : {history::active_path(d.state_dir(), "crashed"),
                           history::active_path(d.state_dir(), "expired"),
                           history::rotated_path(d.state_dir(), "never-recorded"),
                           history::rotated_path(d.state_dir(), "created-before-the-crash")}) {
    written_at(path, long_ago);
  }
  d.start();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(history_dir)) left.push_back(e.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"crashed.raw", "crashed.raw.1", "created-before-the-crash.raw",
                                            "created-before-the-crash.raw.1", "notes.txt"}));
}

// A ledger that cannot be read (damaged and set aside, now or at an earlier
// start, or not a file) may name any of the sessions whose history is there:
// none of it goes, however old.
TEST(SessionHistoryAtStart, NothingGoesWhileTheLedgerCannotBeRead) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;  // given sessions.json's path
  };
  const std::vector<Case> cases = {
      {"damaged", [](const std::filesystem::path& p) { test::write_file(p, "[{\"id\": \"work\", \"state\": "); }},
      {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      // The start that set it aside wrote a fresh ledger; the next one must
      // still spare what the file set aside names.
      {"set aside at an earlier start",
       [](const std::filesystem::path& p) {
         test::write_file(p, "[]");
         test::write_file(p.string() + ".rejected.2", "[{\"id\": \"work\", \"state\": ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDaemon d;
    std::filesystem::create_directories(d.state_dir());
    c.damage(d.state_dir() / ledger::file_name);
    const auto history_dir = history::active_path(d.state_dir(), "x").parent_path();
    std::filesystem::create_directories(history_dir);
    const auto old = history::active_path(d.state_dir(), "work");
    test::write_file(old, "output the user still needs\r\n");
    const auto long_ago = static_cast<time_t>((ledger::now_unix_ms() - ledger::retention_ms) / 1000 - 3600);
    const timespec times[2] = {{.tv_sec = long_ago, .tv_nsec = 0}, {.tv_sec = long_ago, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    d.start();
    EXPECT_EQ(test::read_text_file(old), "output the user still needs\r\n");
  }
}

// An id names the history files; the longest one accepted must still make a
// file name of both, or the session runs without history.
TEST_F(SessionHistory, TheLongestIdAcceptedIsRecordedAndOneByteMoreIsRefused) {
  auto control = d.client();
  const std::string longest(limits::new_id_max_bytes, 'L');
  ASSERT_EQ(control.request(ControlMsg::New{.spec = sh_spec(longest, "echo long-id-output; exec sleep 1000")}).kind(),
            ControlMsg::Kind::NewOk);
  EXPECT_TRUE(test::eventually([&] {
    return test::read_text_file(history::active_path(d.state_dir(), longest)).find("long-id-output") !=
           std::string::npos;
  }));
  EXPECT_LE(history::rotated_path(d.state_dir(), longest).filename().string().size(), std::size_t{NAME_MAX});
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = longest}), ControlMsg(ControlMsg::KillOk{}));

  const auto refused = control.request(ControlMsg::New{.spec = sh_spec(longest + "L", "exec sleep 1000")});
  const auto* err = refused.get_if<ControlMsg::Err>();
  ASSERT_NE(err, nullptr) << proto::control::debug_text(refused);
  EXPECT_EQ(err->msg, "a session id is capped at 249 bytes (this one has 250)");
}

// A session ends when its terminal does; its program may live on for a while
// and is reaped only then. Its id is free at once, and a session created under
// it starts without the ended one's output.
TEST_F(SessionHistory, ASessionReCreatedUnderTheIdOfOneThatEndedStartsWithoutItsOutput) {
  auto control = d.client();
  const auto created = control.request(ControlMsg::New{
      .spec = sh_spec("reused", "echo predecessor-output; exec sleep 1000 </dev/null >/dev/null 2>&1")});
  const auto* ok = created.get_if<ControlMsg::NewOk>();
  ASSERT_NE(ok, nullptr) << proto::control::debug_text(created);
  const auto lingering = static_cast<pid_t>(ok->info.pid);
  ASSERT_TRUE(test::eventually([&] { return live_list(control).empty(); }));

  auto client = d.client();
  client.send(ControlMsg::Attach{.id = "reused", .create = sh_spec("reused", "echo successor-output; exec sleep 1000"),
                                 .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return test::output_contains(s, "successor-output"); }))
      << t.shape();
  EXPECT_FALSE(test::seen_anywhere(t, "predecessor-output")) << t.screen_and_output();
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "reused"}), ControlMsg(ControlMsg::KillOk{}));
  ::kill(lingering, SIGKILL);
}

// An earlier daemon's history ends wherever its program was cut off. The next
// program's output must land on the primary screen after it, in the default
// pen, and the replay must not switch on what that program had switched on.
TEST_F(SessionHistory, WhatAnEarlierProgramLeftOpenOrSwitchedOnDoesNotReachTheNext) {
  struct Case {
    const char* name;
    const char* tail;
  };
  const Case cases[] = {
      {"an unterminated title", "\x1b]0;cut-off-title"},
      {"an unterminated control string", "\x1bP1;2qcut-off"},
      {"half an escape sequence", "\x1b[12"},
      {"a full-screen program", "\x1b[?1049h\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?25l\x1b[?1h\x1b[31mvim-screen"},
      {"a scrolling region", "\x1b[1;3r\x1b[5;1H"},
      {"line drawing in G0", "\x1b(0lqqk"},
      {"line drawing shifted in from G1", "\x1b)0\x0elqqk"},
      {"insert mode", "\x1b[4hABC\x1b[1G"},
      {"no autowrap, reverse video", "\x1b[?7l\x1b[?5h"},
  };
  std::filesystem::create_directories(history::active_path(d.state_dir(), "x").parent_path());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "seeded-" + std::to_string(n++);
    test::write_file(history::active_path(d.state_dir(), id), std::string("earlier-output\r\n") + c.tail);
    auto first = d.client();
    first.send(ControlMsg::Attach{.id = id, .create = sh_spec(id, "echo later-output; exec sleep 1000"),
                                  .cols = 80, .rows = 24});
    Transcript t;
    ASSERT_TRUE(read_until(first, t, [](const Transcript& s) { return test::output_contains(s, "later-output"); }))
        << t.shape();
    // A client attaching now sees both, in order, as a fresh terminal would.
    auto late = d.client();
    late.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
    Transcript lt;
    ASSERT_TRUE(read_until(late, lt, [](const Transcript& s) { return s.count(test::FrameType::Replay) == 1; }));
    const auto& payload = lt.items.at(1).payload;
    const std::string replay(payload.begin(), payload.end());
    const auto earlier = replay.find("earlier-output");
    const auto later = replay.find("later-output");
    ASSERT_NE(earlier, std::string::npos) << replay;
    ASSERT_NE(later, std::string::npos) << replay;
    EXPECT_LT(earlier, later);
    const auto shown = [](std::string text) {
      for (auto at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at)) text.replace(at, 1, "\\e");
      return text;
    };
    for (const char* mode : {"\x1b[?1049h", "\x1b[?1000h", "\x1b[?1006h", "\x1b[?2004h", "\x1b[?25l", "\x1b[?1h",
                             "\x1b[1;3r", "31m", "\x1b(0", "\x1b)0", "\x0e", "\x1b[4h", "\x1b[?7l", "\x1b[?5h"}) {
      EXPECT_EQ(replay.find(mode), std::string::npos) << shown(mode) << " in " << shown(replay);
    }
    EXPECT_EQ(d.client().request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  }
}

// A session created the way a connection creates one, minus the socket: the
// test holds its entry's mailbox, master and input.
struct DirectSession {
  std::shared_ptr<state::Shared> shared;
  std::shared_ptr<session::SessionMailbox> mailbox;
  std::shared_ptr<session::SessionInput> input;
  std::shared_ptr<const base::UniqueFd> master;
};

DirectSession insert_session(const std::filesystem::path& state_dir, const proto::control::SessionSpec& spec) {
  auto created = state::Shared::create(state_dir, false);
  EXPECT_TRUE(created.has_value());
  DirectSession d{.shared = *created, .mailbox = {}, .input = {}, .master = {}};
  auto entry = session::spawn_session(d.shared, spec);
  EXPECT_TRUE(entry.has_value()) << entry.error();
  if (!entry) return d;
  d.mailbox = entry->mailbox;
  d.input = entry->input;
  d.master = entry->master;
  auto st = d.shared->lock_state();
  st->ledger.insert_or_assign(spec.id, entry->info());
  auto& inserted = st->sessions.insert_or_assign(spec.id, std::move(*entry)).first->second;
  inserted.start.send({});
  return d;
}

session::PauseResult pause(session::SessionMailbox& mailbox) {
  auto [tx, rx] = base::make_oneshot<session::PauseResult>();
  mailbox.send(session::SessionRequest::Pause{.reply = std::move(tx)});
  auto reply = rx.recv_for(10s);
  if (!reply) return unexpected(session::PauseError::failed("no pause reply"));
  return std::move(*reply);
}

TEST(SessionPause, RepliesResumesAndAnswersExitedOnceTheOutputHasEnded) {
  const test::TempDir dir;
  const auto fifo = dir.path() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto d = insert_session(dir.path(), sh_spec("p", "echo paused-output; read x; exec </dev/null >/dev/null 2>&1; "
                                                   "read y < '" + fifo.string() + "'; exit 4", 90, 30));
  ASSERT_TRUE(d.mailbox);

  // Paused: the replay of the moment and the size; destroying the resume
  // sender lets the thread go on, so the next pause is answered again.
  std::string replay;
  ASSERT_TRUE(test::eventually([&] {
    auto paused = pause(*d.mailbox);
    if (!paused) return false;
    EXPECT_EQ(paused->cols, 90);
    EXPECT_EQ(paused->rows, 30);
    replay.assign(paused->replay.begin(), paused->replay.end());
    return replay.find("paused-output") != std::string::npos;
  })) << replay;
  // A requester that has gone does not leave the thread paused.
  {
    auto [tx, rx] = base::make_oneshot<session::PauseResult>();
    rx.close();
    d.mailbox->send(session::SessionRequest::Pause{.reply = std::move(tx)});
  }
  auto again = pause(*d.mailbox);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  ASSERT_TRUE(again->resume.send({}));  // a resume message works as well
  again = unexpected(session::PauseError::exited());

  // The program lets go of its terminal and waits: the thread has ended its
  // loop and waits for it, so a pause now is answered by the final pass.
  const std::string line = "x\n";
  d.input->submit(d.master->get(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  d.mailbox->send(session::SessionRequest::InputReady{});
  ASSERT_TRUE(test::eventually([&] { return d.shared->lock_state()->sessions.empty(); }));
  auto [tx, rx] = base::make_oneshot<session::PauseResult>();
  d.mailbox->send(session::SessionRequest::Pause{.reply = std::move(tx)});
  { std::ofstream(fifo) << "go\n"; }
  auto last = rx.recv_for(10s);
  ASSERT_TRUE(last.has_value());
  ASSERT_FALSE(last->has_value());
  EXPECT_EQ(last->error(), session::PauseError::exited());
  const auto record = d.shared->lock_state()->ledger.at("p");
  EXPECT_EQ(exit_code_of(record), 4);
  // The thread is gone before the state directory goes.
  EXPECT_TRUE(test::eventually([&] { return d.mailbox.use_count() == 1; }));
  d.shared->shutdown_persister();
}

// Session threads named after this id, in this process.
std::size_t session_threads_named(const std::string& comm) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    n += test::read_text_file(task.path() / "comm") == comm + "\n" ? 1 : 0;
  }
  return n;
}

// A program that lets go of its terminal but lives on until released, so its
// session is out of the map while its record is still Running.
class LetGoProgram {
 public:
  LetGoProgram() { EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }
  [[nodiscard]] std::string script(int code) const {
    return "exec </dev/null >/dev/null 2>&1; read x < '" + fifo_.string() + "'; exit " + std::to_string(code);
  }
  void release() const { std::ofstream(fifo_) << "go\n"; }

 private:
  test::TempDir dir_;
  std::filesystem::path fifo_ = dir_.path() / "release";
};

TEST(SessionRecreation, AnEndingSessionLeavesItsSuccessorsRecordAndHistoryAlone) {
  TestDaemon::Options options;
  options.history_enabled = true;
  TestDaemon d(options);
  d.start();
  const LetGoProgram program;
  auto control = d.client();
  const auto old = control.request(ControlMsg::New{.spec = sh_spec("rc", program.script(7))});
  ASSERT_EQ(old.kind(), ControlMsg::Kind::NewOk);
  ASSERT_TRUE(test::eventually([&] { return live_list(control).empty(); }));
  EXPECT_EQ(exit_code_of(*record_of(control, "rc")), std::nullopt);

  const auto fresh = control.request(ControlMsg::New{.spec = sh_spec("rc", "echo new-output; exec sleep 1000")});
  const auto* fresh_ok = fresh.get_if<ControlMsg::NewOk>();
  ASSERT_NE(fresh_ok, nullptr) << proto::control::debug_text(fresh);
  const auto history_file = history::active_path(d.state_dir(), "rc");
  ASSERT_TRUE(test::eventually([&] { return test::read_text_file(history_file).find("new-output") != std::string::npos; }));
  ASSERT_EQ(session_threads_named("session-rc"), 2u);

  // The predecessor ends now; its thread finishes its end and goes.
  program.release();
  ASSERT_TRUE(test::eventually([] { return session_threads_named("session-rc") == 1; }));
  EXPECT_EQ(record_of(control, "rc"), fresh_ok->info);
  EXPECT_EQ(live_list(control), std::vector<SessionInfo>{fresh_ok->info});
  EXPECT_NE(test::read_text_file(history_file).find("new-output"), std::string::npos);
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "rc"}), ControlMsg(ControlMsg::KillOk{}));
}

// Its terminal closed, the session is gone, but its program still runs and its
// record says so: the daemon's exit would close the terminal and hang it up.
TEST(SessionRecreation, TheIdleExitWaitsForAProgramThatLetGoOfItsTerminal) {
  TestDaemon::Options options;
  options.idle_period = test::wait_limit(500ms);
  options.keepalive = false;
  TestDaemon d(options);
  auto bound = Daemon::bind(d.config());
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  const LetGoProgram program;
  {
    // Connected before the daemon runs (the socket listens from its bind), so
    // a slow start cannot reach the idle exit first.
    auto control = test::DaemonTestClient::connect(d.socket());
    d.start(std::move(*bound));
    control.hello();
    const auto made = control.request(ControlMsg::New{.spec = sh_spec("lg", program.script(7))});
    ASSERT_EQ(made.kind(), ControlMsg::Kind::NewOk);
    ASSERT_TRUE(test::eventually([&] { return live_list(control).empty(); }));
  }
  EXPECT_FALSE(d.has_ended(options.idle_period + 1s));
  program.release();
  ASSERT_TRUE(d.has_ended(10s));
  EXPECT_EQ(d.stop(), "");
  const auto ledger_text = test::read_file(d.state_dir() / "sessions.json");
  EXPECT_NE(ledger_text.find("\"code\": 7"), std::string::npos) << ledger_text;
}

}  // namespace
}  // namespace quorl::daemon
