// The control connection over the real socket: the handshake, the dispatch of
// every variant, bad frames, the peer check, and the requests a daemon answers
// without a live session.
#include "daemon/conn.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "daemon/ledger.hpp"
#include "daemon_client.hpp"
#include "support/child_process.hpp"
#include "support/stderr_capture.hpp"
#include "proto/control.hpp"
#include "proto/schema.hpp"
#include "../proto/control_print.hpp"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using proto::control::ControlMsg;
using proto::control::SessionEvent;
using proto::control::SessionInfo;
using proto::control::SessionSpec;
using proto::control::SessionState;
using test::code_of;
using test::DaemonTestClient;
using test::TestDaemon;

ControlMsg err(std::string code, std::string msg) { return ControlMsg::Err{.code = std::move(code), .msg = std::move(msg)}; }

SessionSpec spec(std::string id) {
  SessionSpec s;
  s.id = std::move(id);
  s.cols = 80;
  s.rows = 24;
  return s;
}

class Conn : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.start(); }
  TestDaemon daemon_;
};

TEST_F(Conn, HandshakeTable) {
  struct Case {
    const char* name;
    std::vector<ControlMsg> before;  // sent first, each answered or not as `replies` says
    ControlMsg send;
    std::optional<ControlMsg> reply;  // nullopt: no reply at all
    bool closes;
  };
  const Case cases[] = {
      {"version 2 is refused, then the connection ends", {}, ControlMsg::Hello{.version = 2},
       ControlMsg::HelloErr{.reason = "protocol version mismatch: client 2, daemon 1"}, true},
      {"version 0 likewise", {}, ControlMsg::Hello{.version = 0},
       ControlMsg::HelloErr{.reason = "protocol version mismatch: client 0, daemon 1"}, true},
      {"a request before Hello ends the connection unanswered", {}, ControlMsg::List{}, std::nullopt, true},
      {"a health check before Hello too", {}, ControlMsg::GetHealth{}, std::nullopt, true},
      {"a reply variant before Hello too", {}, ControlMsg::HelloOk{.version = 1}, std::nullopt, true},
      {"Hello 1 is accepted", {}, ControlMsg::Hello{.version = 1}, ControlMsg::HelloOk{.version = 1}, false},
      {"a later Hello with another version still gets ours", {ControlMsg::Hello{.version = 1}},
       ControlMsg::Hello{.version = 7}, ControlMsg::HelloOk{.version = 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = DaemonTestClient::connect(daemon_.socket());
    for (const auto& m : c.before) client.request(m);
    client.send(c.send);
    if (c.reply) {
      EXPECT_EQ(client.read_control(), *c.reply);
    }
    if (c.closes) {
      EXPECT_TRUE(client.closed_without_bytes());
    } else {
      EXPECT_EQ(client.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
    }
  }
}

TEST_F(Conn, InputBeforeHelloIsIgnored) {
  auto client = DaemonTestClient::connect(daemon_.socket());
  const std::uint8_t bytes[] = {'l', 's', '\r'};
  client.send_frame(test::FrameType::Input, bytes);
  client.hello();
  client.send_frame(test::FrameType::Input, bytes);  // not attached: dropped too
  EXPECT_EQ(client.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
}

TEST_F(Conn, EveryVariantOnlyTheDaemonSendsEndsTheConnection) {
  std::size_t daemon_only = 0;
  for (std::size_t i = 0; i < proto::schema::variant_count<ControlMsg>; ++i) {
    const ControlMsg msg = proto::schema::with_alternative<ControlMsg>(
        i, [](auto alt) { return ControlMsg(typename decltype(alt)::type{}); });
    const auto name = proto::control::variant_name(msg);
    // The requests, which the daemon receives.
    static const std::set<std::string_view> requests = {
        "Hello",  "List",   "ListAll",           "New",               "Attach",         "Detach",   "Kill",
        "MetaSet", "MetaGet", "Resize", "SetHistoryEnabled", "GetHistoryEnabled", "PrepareHandoff", "GetHealth"};
    if (requests.contains(name)) continue;
    SCOPED_TRACE(std::string(name));
    ++daemon_only;
    auto client = daemon_.client();
    client.send(msg);
    EXPECT_TRUE(client.closed_without_bytes());
  }
  EXPECT_EQ(daemon_only, 14u);
}

TEST_F(Conn, BadFramesEndOnlyThatConnection) {
  // Baseline with the fixture's connection open and served.
  auto other = daemon_.client();
  const auto threads = test::count_entries("/proc/self/task");
  const auto fds = test::count_entries("/proc/self/fd");

  struct Case {
    const char* name;
    bool after_hello;
    std::string bytes;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"zero length", true, "\x00\x00\x00\x00"s},
      {"length above the maximum", true, "\x01\x00\x00\x01\x01"s},
      {"huge length", false, "\xff\xff\xff\xff"s},
      {"frame type 0", true, "\x01\x00\x00\x00\x00"s},
      {"frame type 5", true, "\x02\x00\x00\x00\x05x"s},
      {"output frame from a client", true, "\x02\x00\x00\x00\x03x"s},
      {"replay frame from a client", true, "\x01\x00\x00\x00\x04"s},
      {"garbage CBOR", true, "\x03\x00\x00\x00\x01\xff\xff"s},
      {"empty control payload", true, "\x01\x00\x00\x00\x01"s},
      {"truncated frame then end of stream", true, "\x10\x00\x00\x00\x01\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.after_hello ? daemon_.client() : DaemonTestClient::connect(daemon_.socket());
    client.send_raw(c.bytes);
    if (std::string_view(c.name).starts_with("truncated")) ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.closed_without_bytes());
    // The daemon goes on serving the others.
    EXPECT_EQ(other.request(ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{}));
  }
  // Each ended connection's reader and writer are gone, and so are their descriptors.
  EXPECT_TRUE(test::eventually([&] {
    return test::count_entries("/proc/self/task") == threads && test::count_entries("/proc/self/fd") == fds;
  })) << "threads " << test::count_entries("/proc/self/task") << " (was " << threads << "), fds "
      << test::count_entries("/proc/self/fd") << " (was " << fds << ")";
}

TEST_F(Conn, PeerOfAnotherUserIsRefusedSilently) {
  // Loosened so that only the peer check can refuse the connection.
  ASSERT_EQ(::chmod(daemon_.dir().path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(daemon_.runtime_dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(daemon_.socket().c_str(), 0666), 0);
  ASSERT_EQ(::geteuid(), 0u) << "this test drops to uid 65534 and needs root";
  // A Hello that would be answered if the peer were accepted, built before fork.
  auto payload = proto::control::encode_control(ControlMsg::Hello{.version = 1});
  ASSERT_TRUE(payload.has_value());
  std::vector<std::uint8_t> hello(5);
  const auto head = proto::frame::encode_head(test::FrameType::Control, payload->size());
  std::copy(head.begin(), head.end(), hello.begin());
  hello.insert(hello.end(), payload->begin(), payload->end());
  const auto outcome = test::run_in_child([&]() -> std::string {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "no uid change";
    auto fd = base::connect_unix(daemon_.socket());
    if (!fd) return "no connection: " + fd.error().to_string();
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::send(fd->get(), hello.data(), hello.size(), MSG_NOSIGNAL);  // may find the socket closed already
    char byte;
    const ssize_t n = ::recv(fd->get(), &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return "ended without a byte";
    return n > 0 ? "got a byte" : "no end of stream";
  });
  EXPECT_EQ(outcome.result, "ended without a byte");
  // The daemon still serves its own user.
  EXPECT_EQ(daemon_.client().request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
}

TEST_F(Conn, HistoryDefaultAndHealth) {
  auto client = daemon_.client();
  EXPECT_EQ(client.request(ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{.enabled = false}));
  EXPECT_EQ(client.request(ControlMsg::SetHistoryEnabled{.enabled = true}),
            ControlMsg(ControlMsg::SetHistoryEnabledOk{.enabled = true}));
  // Daemon-wide: another connection sees it.
  EXPECT_EQ(daemon_.client().request(ControlMsg::GetHistoryEnabled{}),
            ControlMsg(ControlMsg::HistoryEnabled{.enabled = true}));
  EXPECT_EQ(client.request(ControlMsg::SetHistoryEnabled{.enabled = false}),
            ControlMsg(ControlMsg::SetHistoryEnabledOk{.enabled = false}));
  EXPECT_EQ(client.request(ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{.enabled = false}));
  // Root has a password-database record here.
  EXPECT_EQ(client.request(ControlMsg::GetHealth{}), ControlMsg(ControlMsg::Health{.user_lookup_ok = true}));
}

TEST(ConnConfig, HistoryDefaultComesFromTheConfig) {
  TestDaemon::Options options;
  options.history_enabled = true;
  TestDaemon d(options);
  d.start();
  EXPECT_EQ(d.client().request(ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{.enabled = true}));
}

TEST_F(Conn, RequestsWithoutALiveSession) {
  struct Case {
    const char* name;
    ControlMsg send;
    ControlMsg want;
  };
  const std::string key256(256, 'k'), value4096(4096, 'v');
  ControlMsg::Attach mismatch{.id = "a", .create = spec("b"), .cols = 80, .rows = 24};
  const Case cases[] = {
      {"List is empty", ControlMsg::List{}, ControlMsg::ListOk{}},
      {"ListAll is empty", ControlMsg::ListAll{}, ControlMsg::ListAllOk{}},
      {"MetaGet of an unknown id", ControlMsg::MetaGet{.id = "nope"}, err("no-such-session", "no session with id \"nope\"")},
      {"MetaSet at both limits reaches the lookup",
       ControlMsg::MetaSet{.id = "nope", .key = key256, .value = value4096},
       err("no-such-session", "no session with id \"nope\"")},
      {"MetaSet with a 257-byte key", ControlMsg::MetaSet{.id = "nope", .key = key256 + "k", .value = ""},
       err("meta-too-large", "meta key is capped at 256 bytes and value at 4096 bytes")},
      {"MetaSet with a 4097-byte value", ControlMsg::MetaSet{.id = "nope", .key = "", .value = value4096 + "v"},
       err("meta-too-large", "meta key is capped at 256 bytes and value at 4096 bytes")},
      {"Kill of an unknown id", ControlMsg::Kill{.id = "a\"b"}, err("no-such-session", "no session with id \"a\\\"b\"")},
      {"Attach to an unknown id", ControlMsg::Attach{.id = "nope", .create = std::nullopt, .cols = 80, .rows = 24},
       err("no-such-session", "no session with id \"nope\"")},
      {"Attach whose spec names another id", mismatch,
       err("spec-id-mismatch", "Attach id \"a\" != create spec id \"b\"")},
  };
  auto client = daemon_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.request(c.send), c.want);
  }
  // Requests without a reply leave the connection as it was.
  client.send(ControlMsg::Detach{});
  client.send(ControlMsg::Resize{.cols = 0, .rows = 0});
  EXPECT_EQ(client.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
}

// Ids name files and threads, and ids and names are printed by `ls` and in the
// log: an id "a\nrunning\tpid=1" forged a line there. Neither New nor Attach
// with a spec creates anything for them.
TEST_F(Conn, CreationRefusesUnsafeIdsAndNames) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    std::string msg;
  };
  const std::string component = " is not a valid session id: it must be one path component";
  const std::string control_id = " is not a valid session id: it must not hold control characters";
  const std::string control_name = " is not a valid session name: it must not hold control characters";
  const std::vector<Case> cases = {
      {"", std::nullopt, "\"\"" + component},
      {".", std::nullopt, "\".\"" + component},
      {"..", std::nullopt, "\"..\"" + component},
      {"a/b", std::nullopt, "\"a/b\"" + component},
      {std::string("a\0b", 3), std::nullopt, "\"a\\0b\"" + component},
      {"a\nrunning\tpid=1", std::nullopt, "\"a\\nrunning\\tpid=1\"" + control_id},
      {"a\x1B[2J", std::nullopt, "\"a\\u{1b}[2J\"" + control_id},
      {"del\x7F", std::nullopt, "\"del\\u{7f}\"" + control_id},
      {"c1\xC2\x9B", std::nullopt, "\"c1\\u{9b}\"" + control_id},
      {"ok", "bell\x07", "\"bell\\u{7}\"" + control_name},
      {"ok", "osc\xC2\x9D" "52", "\"osc\\u{9d}52\"" + control_name},
  };
  auto client = daemon_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(proto::control::quote_text(c.id) + " " + proto::control::quote_text(c.name.value_or("")));
    SessionSpec s = spec(c.id);
    s.name = c.name;
    EXPECT_EQ(client.request(ControlMsg::New{.spec = s}), err("spawn-failed", c.msg));
    ControlMsg::Attach attach{.id = c.id, .create = s, .cols = 80, .rows = 24};
    EXPECT_EQ(client.request(attach), err("spawn-failed", c.msg));
  }
  EXPECT_EQ(client.request(ControlMsg::ListAll{}), ControlMsg(ControlMsg::ListAllOk{}));
  // Printable names outside ASCII stay welcome.
  SessionSpec fine = spec("caf\xC3\xA9-\xE2\x80\x94");
  fine.name = "\xF0\x9F\x98\x80 work";
  fine.argv = std::vector<std::string>{"/bin/sh", "-c", "exec sleep 30"};
  const auto made = client.request(ControlMsg::New{.spec = fine});
  ASSERT_NE(made.get_if<ControlMsg::NewOk>(), nullptr) << proto::control::debug_text(made);
  EXPECT_EQ(made.get_if<ControlMsg::NewOk>()->info.name, fine.name);
  EXPECT_EQ(client.request(ControlMsg::Kill{.id = fine.id}), ControlMsg(ControlMsg::KillOk{}));
}

TEST_F(Conn, CreationRefusesRecordsPastTheCaps) {
  auto client = daemon_.client();
  struct Case {
    std::string name;
    SessionSpec spec;
    std::string msg;
  };
  const auto with = [](auto change) {
    SessionSpec s = spec("capped");
    s.argv = std::vector<std::string>{"/bin/sleep", "1000"};
    change(s);
    return s;
  };
  const Case cases[] = {
      {"a 256-byte id", with([](SessionSpec& s) { s.id = std::string(256, 'i'); }),
       "a session id is capped at 249 bytes (this one has 256)"},
      {"a 1 MB name", with([](SessionSpec& s) { s.name = std::string(1 << 20, 'n'); }),
       "a session name is capped at 1024 bytes (this one has 1048576)"},
      {"a 4097-byte working directory", with([](SessionSpec& s) { s.cwd = "/" + std::string(4096, 'c'); }),
       "a working directory is capped at 4096 bytes (this one has 4097)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.request(ControlMsg::New{.spec = c.spec}), err("spawn-failed", c.msg));
    EXPECT_EQ(client.request(ControlMsg::Attach{.id = c.spec.id, .create = c.spec, .cols = 80, .rows = 24}),
              err("spawn-failed", c.msg));
  }
  EXPECT_EQ(client.request(ControlMsg::ListAll{}), ControlMsg(ControlMsg::ListAllOk{}));
}

// A reply that cannot be framed used to end the connection without a word: the
// client now hears why, the log says what, and the connection goes on.
TEST_F(Conn, AReplyTooLargeForAFrameIsAnsweredReplyTooLarge) {
  auto client = daemon_.client();
  test::StderrCapture err_text;
  // "no session with id" quotes the id: 16 MB of it make a reply over the limit.
  // Reading, decoding, quoting and encoding that many bytes takes the daemon a
  // while in an unoptimised build: the answer is awaited before it is read.
  client.send(ControlMsg::MetaGet{.id = std::string(16'000'000, 'x')});
  EXPECT_TRUE(test::eventually(
      [&] {
        pollfd p{.fd = client.fd(), .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0;
      },
      std::chrono::seconds(60)));
  const auto reply = client.read_control();
  const std::string why = "the Err reply is 16000057 bytes, over the 15728640-byte limit of one frame";
  EXPECT_EQ(code_of(reply), "reply-too-large");  // short on purpose: a failure would print the reply
  if (const auto* refusal = reply.get_if<ControlMsg::Err>()) {
    EXPECT_EQ(refusal->msg, why);
  }
  EXPECT_EQ(client.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  EXPECT_EQ(err_text.stop(),
            "quorl-sessiond: " + why + "; answered reply-too-large\n");
}

TEST(ConnLedger, AttachToAnExitedRecord) {
  TestDaemon d;
  ASSERT_TRUE(create_private_dir(d.state_dir()).has_value());
  SessionInfo ended;
  ended.id = "done";
  ended.cwd = "/tmp";
  ended.state = SessionState::Exited{.code = 3};
  ended.created_at_ms = ledger::now_unix_ms() - 5000;
  ended.exited_at_ms = ledger::now_unix_ms() - 1000;
  ended.meta = {{"k", "v"}};
  ASSERT_TRUE(ledger::write(d.state_dir(), std::vector<SessionInfo>{ended}).has_value());
  d.start();

  auto client = d.client();
  EXPECT_EQ(client.request(ControlMsg::ListAll{}), ControlMsg(ControlMsg::ListAllOk{.sessions = {ended}}));
  EXPECT_EQ(client.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  // With or without a spec: the spec matters only for an id that is neither live
  // nor recorded... and this one is recorded but not live, so a spec creates.
  client.send(ControlMsg::Attach{.id = "done", .create = std::nullopt, .cols = 100, .rows = 30});
  EXPECT_EQ(client.read_control(), ControlMsg(ControlMsg::AttachOk{.info = ended}));
  auto replay = client.read_frame();
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->type, test::FrameType::Replay);
  EXPECT_TRUE(replay->payload.empty());
  EXPECT_EQ(client.read_control(), ControlMsg(ControlMsg::Event{SessionEvent::Exited{.id = "done", .code = 3}}));
  // Not attached: a second Attach is not "already-attached", and the connection goes on.
  EXPECT_EQ(code_of(client.request(ControlMsg::Attach{.id = "x", .create = std::nullopt, .cols = 1, .rows = 1})),
            "no-such-session");
  // MetaSet and Kill do not touch an ended session's record.
  EXPECT_EQ(code_of(client.request(ControlMsg::MetaSet{.id = "done", .key = "k", .value = "w"})), "no-such-session");
  EXPECT_EQ(code_of(client.request(ControlMsg::Kill{.id = "done"})), "no-such-session");
  EXPECT_EQ(client.request(ControlMsg::ListAll{}), ControlMsg(ControlMsg::ListAllOk{.sessions = {ended}}));
}

// This daemon was bound without the single-daemon lock, which a receiver must
// take over: the handoff fails at once and a later request may try again.
TEST_F(Conn, PrepareHandoffWithoutTheLockAnswersTheFailure) {
  auto client = daemon_.client();
  const auto handoff = daemon_.runtime_dir() / "handoff.sock";
  test::write_file(handoff, "stale");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    client.send(ControlMsg::PrepareHandoff{});
    EXPECT_EQ(client.read_control(), ControlMsg(ControlMsg::PrepareHandoffOk{.path = handoff.string()}));
    EXPECT_EQ(client.read_control(),
              err("handoff-failed", "this daemon holds no single-daemon lock to hand off (it was started in the "
                                    "foreground without --adopt-existing)"));
    // The flag is clear again and the socket is gone.
    EXPECT_FALSE(std::filesystem::exists(handoff));
  }
  EXPECT_EQ(client.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
}

TEST_F(Conn, ClientGoneRightAfterItsRequest) {
  {
    auto client = daemon_.client();
    client.send(ControlMsg::ListAll{});
    client.send(ControlMsg::GetHealth{});
  }
  // The reply cannot be delivered; the connection still finishes and the daemon serves on.
  EXPECT_EQ(daemon_.client().request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
}

}  // namespace
}  // namespace quorl::daemon
