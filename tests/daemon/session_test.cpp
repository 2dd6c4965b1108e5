// Sessions through the real daemon socket: real ptys, real programs. Creation,
// attach and the frames a client sees, input and resize, kill, exit codes, the
// child's descriptors, session and environment, and spawn failures.
#include "daemon/session.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/ledger.hpp"
#include "daemon_client.hpp"
#include "proto/control.hpp"
#include "proto/debug_text.hpp"
#include "session_client.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "../proto/control_print.hpp"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using proto::control::ControlMsg;
using proto::control::SessionEvent;
using proto::control::SessionInfo;
using proto::control::SessionState;
using test::argv_spec;
using test::DaemonTestClient;
using test::read_until;
using test::send_input;
using test::sh_spec;
using test::TestDaemon;
using test::Transcript;

std::string code_of(const ControlMsg& m) {
  const auto* e = m.get_if<ControlMsg::Err>();
  return e ? e->code : std::string(proto::control::variant_name(m));
}

std::optional<SessionInfo> record_of(DaemonTestClient& client, const std::string& id) {
  const auto all = client.request(ControlMsg::ListAll{});
  const auto* ok = all.get_if<ControlMsg::ListAllOk>();
  if (ok == nullptr) return std::nullopt;
  for (const auto& r : ok->sessions) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

std::vector<SessionInfo> live_list(DaemonTestClient& client) {
  const auto list = client.request(ControlMsg::List{});
  const auto* ok = list.get_if<ControlMsg::ListOk>();
  return ok ? ok->sessions : std::vector<SessionInfo>{};
}

std::optional<std::int32_t> exit_code_of(const SessionInfo& r) {
  const auto* exited = std::get_if<SessionState::Exited>(&r.state.value);
  if (exited == nullptr) return std::nullopt;
  return exited->code;
}

ControlMsg exited_event(std::string id, std::int32_t code) {
  return ControlMsg::Event{SessionEvent::Exited{.id = std::move(id), .code = code}};
}

// Attaches without a spec and reads AttachOk and the replay.
Transcript attach(DaemonTestClient& client, const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  client.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = cols, .rows = rows});
  Transcript t;
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) { return s.count(test::FrameType::Replay) == 1; }))
      << t.shape();
  return t;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.start(); }
  TestDaemon daemon_;
};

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

}  // namespace
}  // namespace quorl::daemon
