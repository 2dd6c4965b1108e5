// DaemonClient against the real daemon (handshake, timeouts, requests in a row)
// and against a scripted peer on a real socket for what a well-behaved daemon
// never does (events and data frames before the reply, odd handshake answers,
// a connection that ends mid-exchange).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/daemon_client/client.hpp"
#include "daemon/daemon_client.hpp"
#include "daemon/socket.hpp"
#include "proto/control_print.hpp"
#include "support/temp_dir.hpp"

namespace quorl::quorl_session::commands {
namespace {

using proto::frame::Frame;
using proto::frame::FrameType;
using quorl::test::TempDir;

// Encodes a control message into the payload bytes a Control frame carries; .value() throws inside
// the test if encoding fails, so no case checks for an encoding error.
std::vector<std::uint8_t> control_payload(const ControlMsg& msg) { return proto::control::encode_control(msg).value(); }

// Wraps the encoded message in a Control frame, the form the scripted peer sends and the tests
// compare requests against.
Frame control(const ControlMsg& msg) { return Frame{FrameType::Control, control_payload(msg)}; }

// A listening socket whose one connection reads a frame and answers it with the
// next scripted list of frames; after the script it closes the connection.
class ScriptedPeer {
 public:
  // The listener is bound on the constructing thread, before any test calls connect, so a connect
  // cannot reach the path before it exists. If binding fails, the EXPECT records it and no thread
  // starts, so the later joins find nothing to wait for.
  explicit ScriptedPeer(std::vector<std::vector<Frame>> script) {
    auto listener = daemon::bind_private_listener(socket());
    EXPECT_TRUE(listener.has_value());
    if (!listener) return;
    // The listener moves into the thread and closes when the thread returns; the connection closes
    // after the last scripted answer, which the client then sees as end of stream.
    thread_ = std::thread([this, script = std::move(script), listener = std::move(*listener)]() mutable {
      // Only the first connection is accepted; a second connect would sit in the backlog and get
      // no answers.
      base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      for (const auto& answer : script) {
        // Each scripted answer is sent only after one request frame has arrived; a failed read,
        // such as the client closing early, ends the script and closes the connection.
        auto request = proto::frame::FrameReader(conn.get()).read_frame();
        if (!request) return;
        requests_.push_back(std::move(*request));
        // Write results are dropped so a client that has already hung up does not stop the peer;
        // each test judges the outcome from the client's side.
        for (const Frame& f : answer) (void)proto::frame::FrameWriter(conn.get()).write_frame(f.type, f.payload);
      }
    });
  }
  // Waits for the script to finish, so a client still holding the connection mid-script would
  // block this destructor.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
  }

  // Each peer gets its own socket inside its own temporary directory.
  [[nodiscard]] std::filesystem::path socket() const { return dir_.path() / "sessiond.sock"; }
  // The frames the peer read; complete once the client is gone.
  const std::vector<Frame>& requests() {
    // The join makes reading requests_ race-free. It blocks until the script runs out or a read
    // fails, so the client must have closed, or finished every scripted exchange, before this is
    // called.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  // Declared first and destroyed last, after the destructor body has joined the thread.
  TempDir dir_;
  std::vector<Frame> requests_;
  std::thread thread_;
};

// The one-frame answer that accepts the Hello, for scripts whose only step is the handshake.
const std::vector<Frame> hello_ok = {control(ControlMsg::HelloOk{.version = 1})};

// Returns only whole seconds: tv_usec is ignored, so a timeout of 10.5 s would read as 10.
long timeout_seconds(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &tv, &len), 0);
  return tv.tv_sec;
}

TEST(DaemonClientTest, TalksToTheRealDaemonOneRequestAfterAnother) {
  quorl::test::TestDaemon daemon;
  daemon.start();
  auto client = DaemonClient::connect(daemon.socket());
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  // The connection must be close-on-exec, so programs started by the client do not inherit the
  // daemon socket.
  EXPECT_EQ(::fcntl(client->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Both directions time out after 10 seconds, so a stuck daemon makes a request fail instead of
  // hanging.
  EXPECT_EQ(timeout_seconds(client->fd(), SO_RCVTIMEO), 10);
  EXPECT_EQ(timeout_seconds(client->fd(), SO_SNDTIMEO), 10);

  // Three requests in a row on one connection: each reply must be read in full before the next
  // request is sent, or later replies would be paired with the wrong request.
  EXPECT_EQ(client->request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  EXPECT_EQ(client->request(ControlMsg::SetHistoryEnabled{.enabled = true}),
            ControlMsg(ControlMsg::SetHistoryEnabledOk{.enabled = true}));
  EXPECT_EQ(client->request(ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{.enabled = true}));
  // An Err reply is a reply like any other: the caller decides.
  auto killed = client->request(ControlMsg::Kill{.id = "nosuch"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->kind(), ControlMsg::Kind::Err);
  // expect_reply turns the Err reply into an error that carries the daemon's code and message, as
  // the text checked below shows.
  auto reply = expect_reply<ControlMsg::KillOk>(std::move(killed));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().to_string(), "daemon error [no-such-session]: no session with id \"nosuch\"");
}

TEST(DaemonClientTest, SkipsEventsAndDataFramesBeforeTheReply) {
  // An unrelated event the client must skip while it waits for its reply.
  const ControlMsg event = ControlMsg::Event{proto::control::SessionEvent::Exited{.id = "s", .code = 3}};
  // The first answer completes the handshake. The second buries ListOk under events and under
  // Output, Replay and Input frames; the client must discard all of them and return only the
  // control reply.
  ScriptedPeer peer({
      {control(ControlMsg::HelloOk{.version = 7})},  // another version still completes the handshake
      {control(event), Frame{FrameType::Output, {'o', 'u', 't'}}, Frame{FrameType::Replay, {}},
       Frame{FrameType::Input, {'i'}}, control(event), control(ControlMsg::ListOk{})},
  });
  {
    auto client = DaemonClient::connect(peer.socket());
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    EXPECT_EQ(client->request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  }
  // Read after the block has closed the client, so the peer thread has finished and the list is
  // complete.
  const auto& requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].type, FrameType::Control);
  // The client always opens with Hello version 1, whatever version the peer then claims.
  EXPECT_EQ(requests[0].payload, control_payload(ControlMsg::Hello{.version = 1}));
  EXPECT_EQ(requests[1].payload, control_payload(ControlMsg::List{}));
}

TEST(DaemonClientTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::vector<Frame> answer;
    std::string want;
  };
  // Each case answers the Hello with one scripted frame list, and connect must fail with text that
  // starts with want.
  const std::vector<Case> cases = {
      {"refused version", {control(ControlMsg::HelloErr{.reason = "protocol version mismatch"})},
       "daemon error [hello-err]: protocol version mismatch"},
      {"another reply", {control(ControlMsg::ListOk{})}, "unexpected daemon reply: ListOk { sessions: [] }"},
      {"an Err reply", {control(ControlMsg::Err{.code = "x", .msg = "y"})},
       "unexpected daemon reply: Err { code: \"x\", msg: \"y\" }"},
      {"closed without a reply", {}, "proto: io error: failed to fill whole buffer"},
      {"undecodable reply", {Frame{FrameType::Control, {0xff}}}, "proto: cbor error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.answer});
    auto client = DaemonClient::connect(peer.socket());
    ASSERT_FALSE(client.has_value());
    // Comparing only the first want.size() characters lets a case ignore any detail after its
    // prefix.
    EXPECT_EQ(client.error().to_string().substr(0, c.want.size()), c.want) << client.error().to_string();
  }
}

TEST(DaemonClientTest, UnexpectedReplyIsInvalidData) {
  // An unexpected reply becomes an Io error of kind InvalidData, so callers can treat it like any
  // other malformed input; its text prints the message.
  const CommandError e = unexpected_reply(ControlMsg::KillOk{});
  ASSERT_NE(e.get_if<CommandError::Io>(), nullptr);
  EXPECT_EQ(e.get_if<CommandError::Io>()->error.kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(e.to_string(), "unexpected daemon reply: KillOk");
}

TEST(DaemonClientTest, ConnectFailuresCarryTheSystemError) {
  TempDir dir;
  // A socket file nobody listens on any more.
  {
    // The listener closes at the end of the block but the socket file remains, so connecting to it
    // gives ConnectionRefused rather than NotFound.
    auto listener = daemon::bind_private_listener(dir / "stale.sock");
    ASSERT_TRUE(listener.has_value());
  }
  struct Case {
    std::filesystem::path path;
    base::IoErrorKind kind;
    std::string want;
  };
  using enum base::IoErrorKind;
  for (const Case& c : {Case{dir / "missing.sock", NotFound, "No such file or directory (os error 2)"},
                        Case{dir / "stale.sock", ConnectionRefused, "Connection refused (os error 111)"},
                        Case{dir / std::string(120, 'x'), InvalidInput, "path must be shorter than SUN_LEN"}}) {
    SCOPED_TRACE(c.path);
    auto client = DaemonClient::connect(c.path);
    ASSERT_FALSE(client.has_value());
    const auto* io = client.error().get_if<CommandError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind(), c.kind);
    // The whole text is compared, so each failure prints the system message with its errno and no
    // prefix.
    EXPECT_EQ(client.error().to_string(), c.want);
  }
}

TEST(DaemonClientTest, AWriteToAVanishedDaemonIsAnErrorNotADeath) {
  // Every quorl-session process ignores SIGPIPE from its start; so does this one.
  struct sigaction ignore {};
  // With SIGPIPE at its default action, writing to the closed socket would kill the test process
  // instead of making the write fail.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  {
    ScriptedPeer peer({hello_ok});
    auto client = DaemonClient::connect(peer.socket());
    ASSERT_TRUE(client.has_value());
    (void)peer.requests();  // the peer has closed its end
    // A large request so the write itself meets the closed connection.
    auto reply = client->request(ControlMsg::MetaSet{.id = "s", .key = "k", .value = std::string(1 << 20, 'v')});
    ASSERT_FALSE(reply.has_value());
    // The failed frame write comes back as a Proto error; the streamed text shows which error
    // arrived if the check fails.
    EXPECT_NE(reply.error().get_if<CommandError::Proto>(), nullptr) << reply.error().to_string();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace quorl::quorl_session::commands
