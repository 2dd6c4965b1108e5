// Sessions through the real daemon socket: real ptys, real programs. Creation, attach
// and the frames a client sees, input and resize, kill, exit codes, metadata,
// concurrent creation, and the answers to a program's queries.
#include "daemon/session.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "daemon/ledger.hpp"
#include "proto/control.hpp"
#include "proto/debug_text.hpp"
#include "sessions_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "vt/terminal.hpp"
#include "../proto/control_print.hpp"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using proto::control::ControlMsg;
using proto::control::SessionEvent;
using proto::control::SessionState;
using proto::frame::FrameType;
using test::argv_spec;
using test::attach;
using test::code_of;
using test::exit_code_of;
using test::exited_event;
using test::live_list;
using test::read_until;
using test::record_of;
using test::send_input;
using test::Sessions;
using test::sh_spec;
using test::Transcript;

TEST_F(Sessions, NewAttachInputAndKill) {
  auto control = daemon_.client();
  const auto created = control.request(ControlMsg::New{
      .spec = sh_spec("s1", "echo started; while read line; do echo got:$line; done")});
  const auto* ok = created.get_if<ControlMsg::NewOk>();
  ASSERT_NE(ok, nullptr) << proto::control::debug_text(created);
  EXPECT_EQ(ok->info.id, "s1");
  EXPECT_EQ(ok->info.state, SessionState(SessionState::Running{}));
  EXPECT_EQ(ok->info.attached_clients, 0u);
  EXPECT_GT(ok->info.pid, 0u);
  // The ledger has the Running record at once; a second New is refused.
  EXPECT_EQ(record_of(control, "s1"), ok->info);
  EXPECT_EQ(control.request(ControlMsg::New{.spec = sh_spec("s1", "exit 0")}),
            ControlMsg(ControlMsg::Err{.code = "exists", .msg = "session \"s1\" already exists"}));

  auto client = daemon_.client();
  auto t = attach(client, "s1");
  ASSERT_FALSE(t.items.empty());
  const auto* attached = t.items.front().control ? t.items.front().control->get_if<ControlMsg::AttachOk>() : nullptr;
  ASSERT_NE(attached, nullptr) << t.shape();
  EXPECT_EQ(attached->info.attached_clients, 1u);
  EXPECT_EQ(live_list(control).at(0).attached_clients, 1u);

  send_input(client, "hello\n");
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) { return test::output_contains(s, "got:hello"); }))
      << t.output();

  // Kill: KillOk only once the ledger shows the end, 137 for SIGKILL.
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "s1"}), ControlMsg(ControlMsg::KillOk{}));
  const auto ended = record_of(control, "s1");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(exit_code_of(*ended), 137);
  EXPECT_EQ(ended->pid, 0u);
  EXPECT_EQ(ended->attached_clients, 0u);
  EXPECT_TRUE(ended->exited_at_ms.has_value());
  EXPECT_TRUE(live_list(control).empty());
  // The attached client hears the end, then its connection closes.
  EXPECT_FALSE(read_until(client, t, [](const Transcript&) { return false; }));
  EXPECT_TRUE(t.closed);
  EXPECT_TRUE(t.has_control(exited_event("s1", 137))) << t.shape();
  EXPECT_EQ(code_of(control.request(ControlMsg::Kill{.id = "s1"})), "no-such-session");
}

TEST_F(Sessions, TheLineBeingTypedIsEditedAsUtf8) {
  auto control = daemon_.client();
  ASSERT_EQ(control.request(ControlMsg::New{.spec = sh_spec("utf8", "read line; echo \"got:[$line]\"")}).kind(),
            ControlMsg::Kind::NewOk);
  auto client = daemon_.client();
  auto t = attach(client, "utf8");
  // One erase takes back the whole two-byte character.
  send_input(client, "\xc3\xa9\x7f" "a\n");
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) {
    const auto at = s.output().find("got:[");
    return at != std::string::npos && s.output().find(']', at) != std::string::npos;
  })) << t.output();
  EXPECT_TRUE(test::output_contains(t, "got:[a]")) << t.output();
}

TEST_F(Sessions, ExitCodesAndAttachingToTheExitedRecord) {
  struct Case {
    const char* id;
    const char* script;
    std::int32_t code;
  };
  const Case cases[] = {
      {"exit-0", "exit 0", 0},
      {"exit-3", "exit 3", 3},
      {"sigterm", "kill -TERM $$", 143},
      {"sigkill", "kill -KILL $$", 137},
  };
  auto control = daemon_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Attaching with a spec creates it; the client sees it through to the end.
    auto client = daemon_.client();
    client.send(ControlMsg::Attach{.id = c.id, .create = sh_spec(c.id, std::string("read go; ") + c.script),
                                   .cols = 80, .rows = 24});
    Transcript t;
    ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return s.count(test::FrameType::Replay) == 1; }));
    send_input(client, "go\n");
    EXPECT_FALSE(read_until(client, t, [](const Transcript&) { return false; }));
    EXPECT_TRUE(t.has_control(exited_event(c.id, c.code))) << t.shape();

    const auto r = record_of(control, c.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(exit_code_of(*r), c.code);
    EXPECT_TRUE(r->exited_at_ms.has_value());
    EXPECT_EQ(r->pid, 0u);

    // Attaching to the exited record: its AttachOk, an empty replay, the exit.
    auto late = daemon_.client();
    late.send(ControlMsg::Attach{.id = c.id, .create = std::nullopt, .cols = 80, .rows = 24});
    EXPECT_EQ(late.read_control(), ControlMsg(ControlMsg::AttachOk{.info = *r}));
    auto replay = late.read_frame();
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->type, test::FrameType::Replay);
    EXPECT_TRUE(replay->payload.empty());
    EXPECT_EQ(late.read_control(), exited_event(c.id, c.code));
    EXPECT_EQ(late.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  }
}

// A session made by the Attach itself has this client from the moment it is
// live: a program that writes and ends at once is seen whole, however the
// daemon's threads are scheduled. Many rounds, as a loaded machine would
// interleave them.
TEST_F(Sessions, AnAttachThatCreatesSeesAProgramThatEndsAtOnce) {
  struct Case {
    const char* id;
    const char* script;  // writes "from-" and the session's id
    std::int32_t code;
  };
  const Case cases[] = {
      {"echo", "echo from-$QUORL_SESSION_ID", 0},
      {"no-newline", "printf from-$QUORL_SESSION_ID; exit 3", 3},
      {"killed", "echo from-$QUORL_SESSION_ID; kill -KILL $$", 137},
  };
  constexpr int rounds = 40;
  for (const auto& c : cases) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(c.id) + " round " + std::to_string(round));
      const std::string id = std::string(c.id) + "-" + std::to_string(round);
      auto client = daemon_.client();
      client.send(ControlMsg::Attach{.id = id, .create = sh_spec(id, c.script), .cols = 80, .rows = 24});
      Transcript t;
      const auto exited = exited_event(id, c.code);
      ASSERT_TRUE(read_until(client, t, [&](const Transcript& s) { return s.has_control(exited); })) << t.shape();
      const auto* attached = t.items.front().control ? t.items.front().control->get_if<ControlMsg::AttachOk>() : nullptr;
      ASSERT_NE(attached, nullptr) << t.shape();
      EXPECT_EQ(attached->info.state, SessionState(SessionState::Running{}));
      EXPECT_EQ(attached->info.attached_clients, 1u);
      EXPECT_NE(t.screen_and_output().find("from-" + id), std::string::npos) << t.shape();
    }
  }
}

TEST_F(Sessions, FrameOrderWithPasswordPromptsAndTwoClients) {
  // Two password prompts; the second is still open when the program ends.
  const std::string script =
      "stty -echo; echo prompt1; read secret; stty echo; echo got-$secret; read go; "
      "stty -echo; echo prompt2; read last";
  auto first = daemon_.client();
  first.send(ControlMsg::Attach{.id = "pw", .create = sh_spec("pw", script), .cols = 80, .rows = 24});
  Transcript a;
  const ControlMsg pw_on = ControlMsg::Event{SessionEvent::PasswordInput{.id = "pw", .active = true}};
  const ControlMsg pw_off = ControlMsg::Event{SessionEvent::PasswordInput{.id = "pw", .active = false}};
  ASSERT_TRUE(read_until(first, a, [&](const Transcript& t) { return t.has_control(pw_on); })) << a.shape();

  // A client attaching during the prompt gets its replay, then the prompt state.
  auto second = daemon_.client();
  auto b = attach(second, "pw");
  ASSERT_TRUE(read_until(second, b, [&](const Transcript& t) { return t.has_control(pw_on); })) << b.shape();
  EXPECT_EQ(b.shape(), "AttachOk replay PasswordInput(true)");

  send_input(first, "secret\n");
  for (auto* pair : {&a, &b}) {
    auto& client = pair == &a ? first : second;
    EXPECT_TRUE(read_until(client, *pair, [&](const Transcript& t) {
      return test::output_contains(t, "got-secret") && t.has_control(pw_off);
    })) << pair->shape();
  }
  send_input(second, "go\n");
  ASSERT_TRUE(read_until(first, a, [&](const Transcript& t) {
    return test::output_contains(t, "prompt2") && t.controls().size() >= 4;
  })) << a.shape();
  send_input(first, "last\n");
  for (auto* pair : {&a, &b}) {
    auto& client = pair == &a ? first : second;
    EXPECT_FALSE(read_until(client, *pair, [](const Transcript&) { return false; }));
  }
  // The first client saw each prompt state once, nothing when the second
  // attached, and the last prompt's end before the exit.
  const std::regex shape_a(
      "AttachOk replay( out\\*)? PasswordInput\\(true\\)( out\\*)? PasswordInput\\(false\\)( out\\*)? "
      "PasswordInput\\(true\\)( out\\*)? PasswordInput\\(false\\)( out\\*)? Exited closed");
  EXPECT_TRUE(std::regex_match(a.shape(), shape_a)) << a.shape();
  EXPECT_TRUE(std::regex_match(b.shape(), std::regex("AttachOk replay PasswordInput\\(true\\)( out\\*)? "
                                                     "PasswordInput\\(false\\)( out\\*)? PasswordInput\\(true\\)"
                                                     "( out\\*)? PasswordInput\\(false\\)( out\\*)? Exited closed")))
      << b.shape();
  EXPECT_TRUE(a.has_control(exited_event("pw", 0)));
  // Both saw the same output once both were there.
  const auto tail = [](const std::string& out) { return out.substr(out.find("got-secret")); };
  ASSERT_NE(b.output().find("got-secret"), std::string::npos);
  EXPECT_EQ(tail(a.output()), tail(b.output()));
}

// The screen a stream of output and replays builds, as its replay.
std::string screen_of(const std::string& bytes) {
  auto terminal = vt::Terminal::create(80, 24, 1 << 20);
  EXPECT_TRUE(terminal.has_value());
  EXPECT_TRUE(terminal->feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).has_value());
  const auto replay = terminal->render_replay();
  return replay ? std::string(replay->begin(), replay->end()) : "";
}

// A client that attaches after the daemon read the first half of a character
// or a sequence sees its second half continue it, as clients attached before
// do, and so does one attaching after both halves.
TEST_F(Sessions, AnAttachBetweenTwoHalvesOfASequenceSeesItWhole) {
  const test::TempDir dir;
  const struct {
    const char* name;
    const char* first;  // printf formats
    const char* rest;
  } cases[] = {
      {"utf8", "MARK X\\342\\202", "\\254 Y"},
      {"csi", "MARK X\\033[3", "1mRED\\033[0m Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("split-") + c.name;
    const auto go = dir.path() / c.name;
    const std::string script = std::string("printf '") + c.first + "'; while [ ! -e " + go.string() +
                               " ]; do sleep 0.01; done; printf '" + c.rest + "\\r\\nDONE'; exec sleep 1000";
    auto before = daemon_.client();
    before.send(ControlMsg::Attach{.id = id, .create = sh_spec(id, script), .cols = 80, .rows = 24});
    Transcript a;
    ASSERT_TRUE(read_until(before, a, [](const Transcript& t) { return test::seen_anywhere(t, "MARK"); })) << a.shape();
    auto between = daemon_.client();
    auto b = attach(between, id);
    std::ofstream(go).put('\n');
    for (auto* pair : {&a, &b}) {
      auto& client = pair == &a ? before : between;
      ASSERT_TRUE(read_until(client, *pair, [](const Transcript& t) { return test::seen_anywhere(t, "DONE"); }))
          << pair->shape();
    }
    auto after = daemon_.client();
    const auto whole = attach(after, id);
    EXPECT_EQ(screen_of(b.screen_and_output()), screen_of(whole.screen_and_output()));
    EXPECT_EQ(screen_of(a.screen_and_output()), screen_of(whole.screen_and_output()));
    EXPECT_EQ(daemon_.client().request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  }
}

TEST_F(Sessions, TerminalSizeFollowsAttachAndResize) {
  auto client = daemon_.client();
  // Created at 80x24, attached at 100x30: the attach size wins before the replay.
  client.send(ControlMsg::Attach{.id = "size", .create = sh_spec("size", "while read l; do stty size; done", 80, 24),
                                 .cols = 100, .rows = 30});
  Transcript t;
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return s.count(test::FrameType::Replay) == 1; }));
  send_input(client, "\n");
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) { return test::output_contains(s, "30 100"); }))
      << t.output();

  // A later Resize reaches the pty (zeros raised to 1); it races the input, so
  // ask until the answer shows.
  const auto resized_to = [&](ControlMsg::Resize r, const std::string& want) {
    client.send(r);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto before = t.output().size();
      send_input(client, "\n");
      read_until(client, t, [&](const Transcript& s) { return s.output().find('\n', before) != std::string::npos; },
                 2s);
      if (t.output().find(want, before) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(resized_to(ControlMsg::Resize{.cols = 0, .rows = 0}, "1 1")) << t.output();
  EXPECT_TRUE(resized_to(ControlMsg::Resize{.cols = 120, .rows = 40}, "40 120")) << t.output();

  // A second client's attach applies its size too.
  auto other = daemon_.client();
  attach(other, "size", 90, 20);
  Transcript o;
  send_input(other, "\n");
  EXPECT_TRUE(read_until(other, o, [](const Transcript& s) { return test::output_contains(s, "20 90"); }))
      << o.output();
  EXPECT_EQ(test::request_attached(client, ControlMsg::Kill{.id = "size"}), ControlMsg(ControlMsg::KillOk{}));
}

TEST_F(Sessions, ZeroSizeSpecGivesOneByOne) {
  const test::TempDir dir;
  const auto out = dir.path() / "size";
  auto client = daemon_.client();
  const auto created = client.request(
      ControlMsg::New{.spec = sh_spec("tiny", "stty size > '" + out.string() + "'; exec sleep 1000", 0, 0)});
  ASSERT_EQ(created.kind(), ControlMsg::Kind::NewOk);
  EXPECT_TRUE(test::eventually([&] { return test::read_text_file(out) == "1 1\n"; })) << test::read_text_file(out);
  EXPECT_EQ(client.request(ControlMsg::Kill{.id = "tiny"}).kind(), ControlMsg::Kind::KillOk);
}

TEST_F(Sessions, KillTimesOutWhileADescendantKeepsThePtyOpen) {
  const test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto control = daemon_.client();
  // The descendant leaves the process group that Kill signals but keeps the pty.
  const auto created = control.request(ControlMsg::New{.spec = sh_spec(
      "stuck", "setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 1000' & wait")});
  ASSERT_EQ(created.kind(), ControlMsg::Kind::NewOk) << proto::control::debug_text(created);
  ASSERT_TRUE(test::eventually([&] { return test::read_text_file(pid_file).ends_with("\n"); }));
  const pid_t descendant = std::stoi(test::read_text_file(pid_file));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "stuck"}),
            ControlMsg(ControlMsg::Err{.code = "kill-timeout", .msg = "session \"stuck\" did not exit within 5s"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  const auto listed = live_list(control);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "stuck");

  // Once the pty closes, the end the session thread records is the program's.
  ASSERT_EQ(::kill(descendant, SIGKILL), 0);
  EXPECT_TRUE(test::eventually([&] {
    const auto r = record_of(control, "stuck");
    return r && exit_code_of(*r) == 137;
  }));
}

TEST_F(Sessions, LiveMetadataDetachAndAttachRules) {
  auto control = daemon_.client();
  ASSERT_EQ(control.request(ControlMsg::New{.spec = sh_spec("m", "exec sleep 1000")}).kind(),
            ControlMsg::Kind::NewOk);
  EXPECT_EQ(control.request(ControlMsg::MetaSet{.id = "m", .key = "k", .value = "v"}),
            ControlMsg(ControlMsg::MetaOk{.meta = {{"k", "v"}}}));
  EXPECT_EQ(control.request(ControlMsg::MetaSet{.id = "m", .key = "k", .value = "w"}),
            ControlMsg(ControlMsg::MetaOk{.meta = {{"k", "w"}}}));
  EXPECT_EQ(control.request(ControlMsg::MetaGet{.id = "m"}), ControlMsg(ControlMsg::MetaOk{.meta = {{"k", "w"}}}));
  EXPECT_EQ(record_of(control, "m")->meta, (proto::control::Meta{{"k", "w"}}));

  // Attach with a spec for a live id ignores the spec, even one naming another id.
  auto client = daemon_.client();
  client.send(ControlMsg::Attach{.id = "m", .create = sh_spec("other", "exit 9"), .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return s.count(test::FrameType::Replay) == 1; }));
  EXPECT_EQ(t.items.front().control->get_if<ControlMsg::AttachOk>()->info.id, "m");
  EXPECT_EQ(test::request_attached(client, ControlMsg::Attach{.id = "m", .create = std::nullopt, .cols = 80, .rows = 24}),
            ControlMsg(ControlMsg::Err{.code = "already-attached",
                                       .msg = "this connection is already attached to a session"}));
  EXPECT_EQ(live_list(control).at(0).attached_clients, 1u);
  // Detach: no reply, the count drops, and the connection may attach again.
  client.send(ControlMsg::Detach{});
  // Handled in order: once this is answered, the Detach has been.
  test::request_attached(client, ControlMsg::GetHistoryEnabled{});
  EXPECT_EQ(live_list(control).at(0).attached_clients, 0u);
  EXPECT_EQ(record_of(control, "m")->attached_clients, 0u);
  auto again = attach(client, "m");
  EXPECT_EQ(again.items.front().control->get_if<ControlMsg::AttachOk>()->info.attached_clients, 1u);

  // Still "already-attached" once the session has ended, until Detach.
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "m"}), ControlMsg(ControlMsg::KillOk{}));
  EXPECT_EQ(code_of(test::request_attached(
                client, ControlMsg::Attach{.id = "m", .create = std::nullopt, .cols = 1, .rows = 1})),
            "already-attached");
  EXPECT_EQ(code_of(control.request(ControlMsg::MetaSet{.id = "m", .key = "k", .value = "x"})), "no-such-session");
  EXPECT_EQ(record_of(control, "m")->meta, (proto::control::Meta{{"k", "w"}}));
}

TEST_F(Sessions, ConcurrentCreationsOfOneIdLeaveOneProgram) {
  for (int round = 0; round < 4; ++round) {
    // Unique on this machine: the program check looks at every process.
    const std::string id = "race-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    SCOPED_TRACE(id);
    auto one = daemon_.client();
    auto two = daemon_.client();
    one.send(ControlMsg::New{.spec = sh_spec(id, "exec sleep 1000")});
    two.send(ControlMsg::New{.spec = sh_spec(id, "exec sleep 1000")});
    const auto a = one.read_control();
    const auto b = two.read_control();
    std::set<std::string> codes{code_of(a), code_of(b)};
    EXPECT_TRUE(codes == std::set<std::string>{"NewOk"} || codes == (std::set<std::string>{"NewOk", "exists"}))
        << proto::control::debug_text(a) << " / " << proto::control::debug_text(b);
    const auto listed = live_list(one);
    ASSERT_EQ(listed.size(), 1u);
    const auto winner = static_cast<pid_t>(listed[0].pid);
    for (const auto& reply : {a, b}) {
      if (const auto* ok = reply.get_if<ControlMsg::NewOk>()) {
        EXPECT_EQ(ok->info.pid, listed[0].pid);
      }
    }
    // The loser's program is killed; only the winner's stays.
    EXPECT_TRUE(test::eventually([&] { return test::live_processes_of_session(id) == std::vector<pid_t>{winner}; }));
    EXPECT_EQ(record_of(one, id)->pid, listed[0].pid);
    EXPECT_EQ(one.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  }
  EXPECT_TRUE(test::eventually([] { return test::zombie_children().empty(); }));
}

TEST_F(Sessions, InputBeyondTheBacklogIsDroppedWithOneWarning) {
  auto client = daemon_.client();
  // A raw terminal whose program never reads: the pty fills, then the backlog.
  client.send(ControlMsg::Attach{.id = "full", .create = sh_spec("full", "stty raw -echo; echo ready; exec sleep 1000"),
                                 .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return test::seen_anywhere(s, "ready"); }));
  test::StderrCapture err;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 10; ++i) send_input(client, mib);
  // Requests are handled in order: the reply comes after every input frame.
  EXPECT_EQ(test::request_attached(client, ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{}));
  for (int i = 0; i < 3; ++i) send_input(client, mib);
  EXPECT_EQ(test::request_attached(client, ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{}));
  const std::string line = "quorl-sessiond: dropping input for session full: backlog cap reached" +
                           std::string(26, ' ') + "(child not reading its stdin)\n";
  EXPECT_EQ(err.stop(), line);
  EXPECT_EQ(test::request_attached(client, ControlMsg::Kill{.id = "full"}), ControlMsg(ControlMsg::KillOk{}));
}

// An attached client's input is read by its session's thread until a frame
// that is not whole input comes; then by its connection again. Input cut at
// every place a frame can be cut, with requests and resizes between, arrives
// whole, once and in order, and every request is answered.
TEST_F(Sessions, InputCutAnywhereAndMixedWithRequestsArrivesWholeAndInOrder) {
  auto client = daemon_.client();
  client.send(ControlMsg::Attach{
      .id = "split", .create = sh_spec("split", "stty raw -echo; echo ready; exec cat"), .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return test::seen_anywhere(s, "ready\n"); }));
  const std::size_t before = t.output().size();

  std::vector<std::uint8_t> stream;
  auto add_frame = [&](FrameType type, std::span<const std::uint8_t> payload) {
    const auto head = proto::frame::encode_head(type, payload.size());
    stream.insert(stream.end(), head.begin(), head.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
  };
  auto add_request = [&](const ControlMsg& msg) {
    const auto payload = proto::control::encode_control(msg);
    ASSERT_TRUE(payload.has_value());
    add_frame(FrameType::Control, *payload);
  };
  std::string typed;
  // Where the stream holds all of `typed` up to a length.
  std::vector<std::pair<std::size_t, std::size_t>> typed_by;
  int requests = 0;
  for (int k = 0; k < 60; ++k) {
    const std::string word = "<" + std::to_string(k) + ">";
    typed += word;
    add_frame(FrameType::Input, std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
    typed_by.emplace_back(stream.size(), typed.size());
    if (k % 7 == 3) {
      add_request(ControlMsg::GetHistoryEnabled{});
      ++requests;
    }
    if (k % 11 == 5) add_request(ControlMsg::Resize{.cols = static_cast<std::uint16_t>(80 + k % 3), .rows = 24});
  }
  // Pieces of 1 to 13 bytes; after each, the echo of what it completed, so
  // the next piece finds the session's thread waiting in the middle of a frame.
  std::size_t sent = 0;
  for (int i = 0; sent < stream.size(); ++i) {
    const std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(i * 5 % 13) + 1, stream.size() - sent);
    test::send_quietly(client.fd(), std::span(stream).subspan(sent, piece));
    sent += piece;
    std::size_t complete = 0;
    for (const auto& [end, len] : typed_by) {
      if (end <= sent) complete = len;
    }
    const std::string want = typed.substr(0, complete);
    ASSERT_TRUE(read_until(client, t, [&](const Transcript& s) { return s.output().size() >= before + want.size(); }))
        << "after " << sent << " bytes";
  }
  EXPECT_EQ(t.output().substr(before), typed);
  ASSERT_TRUE(read_until(client, t, [&](const Transcript& s) {
    return std::ranges::count(s.controls(), ControlMsg(ControlMsg::HistoryEnabled{})) == requests;
  }));
  EXPECT_EQ(test::request_attached(client, ControlMsg::Kill{.id = "split"}), ControlMsg(ControlMsg::KillOk{}));
}

// A program writing in bulk keeps its session's thread reading output without
// a pause; keys typed meanwhile still reach it at once.
TEST_F(Sessions, AnInterruptTypedDuringAFloodOfOutputGetsThrough) {
  auto client = daemon_.client();
  client.send(
      ControlMsg::Attach{.id = "flood", .create = sh_spec("flood", "echo ready; exec yes"), .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return test::seen_anywhere(s, "ready"); }));
  std::size_t flooded = 0;
  ASSERT_TRUE(read_until(client, t, [&](const Transcript& s) {
    if (!s.items.empty() && s.items.back().type == FrameType::Output) flooded += s.items.back().payload.size();
    return flooded > 262'144;
  }));
  send_input(client, "\x03");
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) { return s.has_control(exited_event("flood", 130)); }))
      << t.shape();
}

TEST_F(Sessions, AConnectionLeftOnAnEndedSessionNeverReachesOneReCreatedUnderItsId) {
  auto control = daemon_.client();
  auto left = daemon_.client();
  left.send(ControlMsg::Attach{.id = "again", .create = sh_spec("again", "echo first; exec sleep 1000"),
                               .cols = 80, .rows = 24});
  Transcript left_t;
  ASSERT_TRUE(read_until(left, left_t, [](const Transcript& s) { return test::seen_anywhere(s, "first"); }));
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "again"}), ControlMsg(ControlMsg::KillOk{}));
  ASSERT_TRUE(read_until(left, left_t, [](const Transcript& s) { return s.has_control(exited_event("again", 137)); }));

  auto fresh = daemon_.client();
  fresh.send(ControlMsg::Attach{
      .id = "again",
      .create = sh_spec("again", "stty -echo; echo second; while read line; do echo \"got:$line $(stty size).\"; done"),
      .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(fresh, t, [](const Transcript& s) { return test::seen_anywhere(s, "second"); }));

  // The ended session's connection stays open a moment after its end. What it
  // sends then must reach nobody: not as input, not as a size, not as a detach.
  const std::string typed = "typed-into-the-ended-session\n";
  test::send_frame_quietly(left, test::FrameType::Input,
                           {reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()});
  for (const ControlMsg& msg : {ControlMsg(ControlMsg::Resize{.cols = 100, .rows = 30}),
                                ControlMsg(ControlMsg::Detach{}), ControlMsg(ControlMsg::GetHistoryEnabled{})}) {
    const auto payload = proto::control::encode_control(msg);
    ASSERT_TRUE(payload.has_value());
    test::send_frame_quietly(left, test::FrameType::Control, *payload);
  }
  // Its frames are handled in order: once this reply is in (if the connection
  // was still open), the ones before it have been.
  Transcript rest;
  (void)read_until(left, rest, [](const Transcript& s) {
    return s.has_control(ControlMsg(ControlMsg::HistoryEnabled{}));
  });

  send_input(fresh, "typed-here\n");
  ASSERT_TRUE(read_until(fresh, t, [](const Transcript& s) {
    return test::output_contains(s, "got:typed-here") && s.output().ends_with(".\r\n");
  })) << t.output();
  EXPECT_EQ(t.output().find("ended-session"), std::string::npos) << t.output();
  EXPECT_NE(t.output().find("got:typed-here 24 80."), std::string::npos) << t.output();
  EXPECT_EQ(live_list(control).at(0).attached_clients, 1u);
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "again"}), ControlMsg(ControlMsg::KillOk{}));
}

// Asks for the cursor position from a raw terminal and writes what came back
// (with "attached": after saying "raw" and reading the client's "g", and up to
// the client's "X").
constexpr const char* cursor_query_program = R"(
import os, select, signal, sys, tty
mode, out = sys.argv[1], sys.argv[2]
tty.setraw(0)
def read_until(stop):
    got = b""
    while not got.endswith(stop):
        ready, _, _ = select.select([0], [], [], 10)
        if not ready:
            break
        got += os.read(0, 1)
    return got
if mode == "attached":
    os.write(1, b"raw\r\n")
    read_until(b"g")
os.write(1, b"\x1b[6n")
got = read_until(b"X")[:-1] if mode == "attached" else read_until(b"R")
with open(out + ".tmp", "wb") as f:
    f.write(got)
os.rename(out + ".tmp", out)
signal.pause()
)";

TEST_F(Sessions, QueriesAreAnsweredOnlyWhileNobodyIsAttached) {
  const test::TempDir dir;
  auto control = daemon_.client();

  const auto detached_out = dir.path() / "detached";
  ASSERT_EQ(control
                .request(ControlMsg::New{.spec = argv_spec("cpr-detached", {"/usr/bin/python3", "-c",
                                                                           cursor_query_program, "detached",
                                                                           detached_out.string()})})
                .kind(),
            ControlMsg::Kind::NewOk);
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(detached_out); }, 15s));
  EXPECT_EQ(test::read_text_file(detached_out), "\x1b[1;1R");

  // Attached: the client's terminal would answer; the daemon stays silent, so
  // nothing reaches the program before the client's own "X".
  const auto attached_out = dir.path() / "attached";
  auto client = daemon_.client();
  client.send(ControlMsg::Attach{.id = "cpr-attached",
                                 .create = argv_spec("cpr-attached", {"/usr/bin/python3", "-c", cursor_query_program,
                                                                      "attached", attached_out.string()}),
                                 .cols = 80, .rows = 24});
  Transcript t;
  // Raw mode flushes earlier input: the "g" must come after it.
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return test::seen_anywhere(s, "raw"); }));
  send_input(client, "g");
  ASSERT_TRUE(read_until(client, t, [](const Transcript& s) { return test::output_contains(s, "\x1b[6n"); }))
      << t.output();
  send_input(client, "X");
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(attached_out); }, 15s));
  EXPECT_EQ(test::read_text_file(attached_out), "");
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "cpr-detached"}), ControlMsg(ControlMsg::KillOk{}));
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "cpr-attached"}), ControlMsg(ControlMsg::KillOk{}));
}

}  // namespace
}  // namespace quorl::daemon
