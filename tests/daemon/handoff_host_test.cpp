// The serving daemon's side of a Live Handoff against a receiver written here
// from the wire functions: what travels (manifest, masters of the same ptys,
// listener, lock), and every way in which the daemon keeps serving: nobody
// connects, the receiver closes without acknowledging, a session ends or does
// not answer during its pause, too many sessions, no lock to hand on.
#include "daemon/handoff_host.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unix_socket.hpp"
#include "daemon/daemon.hpp"
#include "daemon/fdpass.hpp"
#include "daemon/handoff_wire.hpp"
#include "daemon/history.hpp"
#include "daemon/ledger.hpp"
#include "daemon/serving.hpp"
#include "daemon/session.hpp"
#include "daemon/socket.hpp"
#include "daemon_client.hpp"
#include "proto/cbor_decode.hpp"
#include "session_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using proto::control::ControlMsg;
using proto::control::SessionState;
using test::sh_spec;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Which pty a master descriptor is, by its number.
int pty_number(int master) {
  unsigned int n = 0;
  return ::ioctl(master, TIOCGPTN, &n) == 0 ? static_cast<int>(n) : -1;
}

// What a host run told its requesting client: the messages it pushed.
std::vector<ControlMsg> drain_replies(outq::OutQueue& queue) {
  queue.finish();
  std::vector<ControlMsg> out;
  while (auto frame = queue.pop()) {
    if (auto msg = proto::control::decode_control(frame->bytes)) out.push_back(*msg);
  }
  return out;
}

std::string code_of_reply(const ControlMsg& m) { return test::code_of(m); }

ControlMsg handoff_failed(std::string msg) { return ControlMsg::Err{.code = "handoff-failed", .msg = std::move(msg)}; }

// A daemon's shared state with a real control listener and single-daemon lock
// in its handoff environment, and sessions made as a connection makes them.
class HandoffHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(create_private_dir(runtime_dir()).has_value());
    ASSERT_TRUE(create_private_dir(dir_.path() / "state").has_value());
    auto created = state::Shared::create(dir_.path() / "state", false);
    ASSERT_TRUE(created.has_value());
    shared_ = *created;
    auto listener = bind_private_listener(socket_path(runtime_dir()));
    ASSERT_TRUE(listener.has_value());
    control_listener_ = std::move(*listener);
    auto lock = try_acquire_single_daemon_lock(runtime_dir());
    ASSERT_TRUE(lock.has_value() && lock->has_value());
    lock_ = std::move(**lock);
    ASSERT_TRUE(install_handoff_env(*shared_, runtime_dir(), control_listener_.get(), lock_.get()).has_value());
  }

  void TearDown() override {
    if (host_.joinable()) host_.join();
    std::vector<pid_t> pids;
    {
      auto st = shared_->lock_state();
      for (const auto& [id, entry] : st->sessions) pids.push_back(static_cast<pid_t>(entry.pid));
    }
    for (pid_t pid : pids) {
      if (pid > 0) ::killpg(pid, SIGKILL);
    }
    // Their threads end and reap once the programs are gone.
    EXPECT_TRUE(test::eventually([&] { return shared_->lock_state()->sessions.empty(); }));
  }

  [[nodiscard]] std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  [[nodiscard]] std::filesystem::path handoff_path() const { return runtime_dir() / "handoff.sock"; }

  struct Refs {
    std::shared_ptr<session::SessionMailbox> mailbox;
    std::shared_ptr<session::SessionInput> input;
    std::shared_ptr<const base::UniqueFd> master;
    std::uint32_t pid = 0;
  };

  Refs add_session(const proto::control::SessionSpec& spec) {
    auto entry = session::spawn_session(shared_, spec);
    EXPECT_TRUE(entry.has_value()) << entry.error();
    if (!entry) return {};
    Refs refs{.mailbox = entry->mailbox, .input = entry->input, .master = entry->master, .pid = entry->pid};
    auto st = shared_->lock_state();
    st->ledger.insert_or_assign(spec.id, entry->info());
    st->sessions.insert_or_assign(spec.id, std::move(*entry)).first->second.start.send({});
    shared_->persist_ledger(st);
    return refs;
  }

  // The replay the session's thread renders now; the pause ends at once.
  static std::string screen_of(session::SessionMailbox& mailbox) {
    auto [tx, rx] = base::make_oneshot<session::PauseResult>();
    mailbox.send(session::SessionRequest::Pause{.reply = std::move(tx)});
    auto reply = rx.recv_for(10s);
    if (!reply || !*reply) return "<no pause reply>";
    return text_of((*reply)->replay);
  }

  static bool shows(session::SessionMailbox& mailbox, const std::string& text) {
    return test::eventually([&] { return screen_of(mailbox).find(text) != std::string::npos; });
  }

  // The host's own waits, which the cases that keep to them use as hang
  // guards: the sessions' threads must answer a pause within one, and under
  // the sanitizers on a loaded machine a thread took longer than five seconds.
  static handoff::HostLimits guarding_limits() {
    const handoff::HostLimits product;
    return {.receiver_wait = test::wait_limit(product.receiver_wait),
            .pause_reply_wait = test::wait_limit(product.pause_reply_wait),
            .receiver_close_wait = test::wait_limit(product.receiver_close_wait)};
  }

  // Binds handoff.sock as the connection handler does and runs the host on a
  // thread of its own.
  void start_host(handoff::HostLimits limits = guarding_limits()) {
    auto listener = bind_private_listener(handoff_path());
    ASSERT_TRUE(listener.has_value());
    shared_->handoff_pending.store(true);
    host_ = std::thread(handoff::host_handoff, shared_, std::move(*listener), handoff_path(), reply_, limits);
  }

  // The host's failure reply, once it has returned; the flag and the socket
  // file must be gone by then.
  std::vector<ControlMsg> finish_host() {
    host_.join();
    EXPECT_FALSE(shared_->handoff_pending.load());
    EXPECT_FALSE(std::filesystem::exists(handoff_path()));
    return drain_replies(*reply_);
  }

  base::UniqueFd connect_receiver() {
    auto fd = base::connect_unix(handoff_path());
    EXPECT_TRUE(fd.has_value()) << fd.error().to_string();
    return fd ? std::move(*fd) : base::UniqueFd();
  }

  [[nodiscard]] ledger::Ledger ledger_on_disk() const {
    return ledger::load_and_gc(dir_.path() / "state", ledger::now_unix_ms());
  }
  [[nodiscard]] ledger::Ledger ledger_in_memory() { return shared_->lock_state()->ledger; }

  [[nodiscard]] std::set<std::string> live_ids() {
    std::set<std::string> ids;
    auto st = shared_->lock_state();
    for (const auto& [id, entry] : st->sessions) ids.insert(id);
    return ids;
  }

  test::TempDir dir_;
  std::shared_ptr<state::Shared> shared_;
  base::UniqueFd control_listener_;
  base::UniqueFd lock_;
  std::shared_ptr<outq::OutQueue> reply_ = std::make_shared<outq::OutQueue>();
  std::thread host_;
};

TEST_F(HandoffHost, NobodyConnectsWithinTheWait) {
  const auto s = add_session(sh_spec("w1", "echo ready-w1; exec cat"));
  ASSERT_TRUE(shows(*s.mailbox, "ready-w1"));
  start_host({.receiver_wait = 200ms, .pause_reply_wait = test::wait_limit(5s)});
  EXPECT_EQ(finish_host(), std::vector<ControlMsg>{handoff_failed("no handoff receiver connected within 200ms")});
  EXPECT_EQ(live_ids(), std::set<std::string>{"w1"});
  EXPECT_TRUE(shows(*s.mailbox, "ready-w1"));
}

// The receiver gets every session's replay, size and program, a master of the
// same pty, the control listener and the lock; when it closes instead of
// acknowledging, the sessions come back and nothing written meanwhile is lost.
// The ledger file has one writer at a time: current when the receiver gets it,
// left alone while the receiver may own it, current again after the failure.
TEST_F(HandoffHost, ReceiverThatClosesWithoutAckLeavesEverySessionServing) {
  const auto a = add_session(sh_spec("a", "echo ready-a; exec cat", 90, 30));
  const auto b = add_session(sh_spec("b", "echo ready-b; exec cat"));
  ASSERT_TRUE(shows(*a.mailbox, "ready-a"));
  ASSERT_TRUE(shows(*b.mailbox, "ready-b"));
  {
    // A change just before the handoff, still within the persister's spacing.
    auto st = shared_->lock_state();
    st->ledger.at("b").meta["just"] = "before";
    shared_->persist_ledger(st);
  }
  start_host();

  auto stream = connect_receiver();
  auto received = fdpass::recv_fds(stream.get(), fdpass::max_handoff_fds);
  ASSERT_TRUE(received.has_value()) << received.error().to_string();
  EXPECT_EQ(ledger_on_disk(), ledger_in_memory());
  {
    // A change while the receiver holds the sessions: not ours to write yet.
    auto st = shared_->lock_state();
    st->ledger.at("a").meta["while"] = "paused";
    shared_->persist_ledger(st);
  }
  auto manifest = handoff::decode_manifest(received->sidecar);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  ASSERT_EQ(manifest->sessions.size(), 2u);
  ASSERT_EQ(received->fds.size(), 4u);
  EXPECT_TRUE(live_ids().empty()) << "paused sessions are out of the map";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& entry = manifest->sessions[i];
    const auto& refs = entry.id == "a" ? a : b;
    SCOPED_TRACE(entry.id);
    EXPECT_EQ(entry.pid, refs.pid);
    EXPECT_EQ(entry.cols, entry.id == "a" ? 90 : 80);
    EXPECT_EQ(entry.rows, entry.id == "a" ? 30 : 24);
    EXPECT_NE(text_of(entry.replay).find("ready-" + entry.id), std::string::npos);
    EXPECT_EQ(pty_number(received->fds[i].get()), pty_number(refs.master->get()));
  }
  sockaddr_un bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(received->fds[2].get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(std::string(bound.sun_path), socket_path(runtime_dir()).string());
  struct stat lock_file {};
  struct stat lock_fd {};
  ASSERT_EQ(::stat((runtime_dir() / "sessiond.lock").c_str(), &lock_file), 0);
  ASSERT_EQ(::fstat(received->fds[3].get(), &lock_fd), 0);
  EXPECT_EQ(lock_fd.st_ino, lock_file.st_ino);

  // Typed while both daemons hold the pty: it waits there for whoever reads.
  const std::string typed = "typed-during-pause\n";
  ASSERT_EQ(::write(received->fds[0].get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  received->fds.clear();
  stream.reset();

  EXPECT_EQ(finish_host(),
            std::vector<ControlMsg>{handoff_failed("no handoff ack within 10s: failed to fill whole buffer")});
  EXPECT_EQ(live_ids(), (std::set<std::string>{"a", "b"}));
  // Written before the failure was reported.
  EXPECT_EQ(ledger_on_disk(), ledger_in_memory());
  EXPECT_EQ(ledger_on_disk().at("a").meta.count("while"), 1u);
  const auto& first = manifest->sessions[0].id == "a" ? a : b;
  EXPECT_TRUE(shows(*first.mailbox, "typed-during-pause"));
}

// A session whose thread is already ending answers the pause with Exited: the
// handoff fails, the session is settled as ended (history gone, out of the
// map, its record no longer running) and the others go on.
TEST_F(HandoffHost, SessionThatEndsDuringItsPauseIsSettled) {
  const auto fifo = dir_.path() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto live = add_session(sh_spec("live", "echo ready-live; exec cat"));
  const auto gone = add_session(sh_spec("gone", "read x; exec </dev/null >/dev/null 2>&1; read y < '" +
                                                    fifo.string() + "'; exit 4"));
  ASSERT_TRUE(shows(*live.mailbox, "ready-live"));
  // The program lets go of its terminal and waits: its thread has left its
  // loop and waits for it, having taken its entry out of the map. Put an entry
  // back as if the host had taken it out first.
  const std::string line = "x\n";
  gone.input->submit(gone.master->get(), {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  gone.mailbox->send(session::SessionRequest::InputReady{});
  ASSERT_TRUE(test::eventually([&] { return live_ids() == std::set<std::string>{"live"}; }));
  {
    auto st = shared_->lock_state();
    state::SessionEntry entry;
    entry.id = "gone";
    entry.mailbox = gone.mailbox;
    entry.master = gone.master;
    entry.input = gone.input;
    entry.pid = gone.pid;
    st->sessions.insert_or_assign("gone", std::move(entry));
  }
  const auto history_file = dir_.path() / "state" / "history" / "gone.raw";
  std::filesystem::create_directories(history_file.parent_path());
  { std::ofstream(history_file) << "earlier output"; }

  start_host();
  auto stream = connect_receiver();
  // Whichever the host pauses first, "gone" answers once its program ends.
  ASSERT_TRUE(test::eventually([&] { return live_ids().count("gone") == 0; }));
  { std::ofstream(fifo) << "go\n"; }

  EXPECT_EQ(finish_host(), std::vector<ControlMsg>{handoff_failed("session \"gone\" exited during the handoff pause")});
  EXPECT_EQ(live_ids(), std::set<std::string>{"live"});
  EXPECT_FALSE(std::filesystem::exists(history_file));
  const auto record = shared_->lock_state()->ledger.at("gone");
  EXPECT_EQ(record.state.kind(), SessionState::Kind::Exited);
  EXPECT_EQ(record.pid, 0u);
  EXPECT_TRUE(shows(*live.mailbox, "ready-live"));
}

// An entry whose thread never answers: put back while something still serves
// its mailbox, settled as ended (record Exited -1) when nothing does.
TEST_F(HandoffHost, SessionThatDoesNotAnswerItsPause) {
  struct Case {
    const char* name;
    bool thread_alive;
  };
  for (const Case c : {Case{"served", true}, Case{"abandoned", false}}) {
    SCOPED_TRACE(c.name);
    auto wake = session::make_wake_pipe();
    ASSERT_TRUE(wake.has_value());
    auto mailbox = std::make_shared<session::SessionMailbox>(std::move(wake->write));
    // Stands for a session thread that is stuck: it holds the mailbox.
    std::shared_ptr<session::SessionMailbox> stuck_thread = c.thread_alive ? mailbox : nullptr;
    {
      auto st = shared_->lock_state();
      state::SessionEntry entry;
      entry.id = c.name;
      entry.mailbox = std::move(mailbox);
      st->sessions.insert_or_assign(c.name, std::move(entry));
      proto::control::SessionInfo record;
      record.id = c.name;
      st->ledger.insert_or_assign(c.name, record);
    }
    reply_ = std::make_shared<outq::OutQueue>();
    start_host({.receiver_wait = test::wait_limit(10s), .pause_reply_wait = 300ms});
    auto stream = connect_receiver();
    EXPECT_EQ(finish_host(), std::vector<ControlMsg>{handoff_failed(
                                 std::string("session \"") + c.name +
                                 "\" did not acknowledge the handoff pause within 300ms")});
    EXPECT_EQ(live_ids().count(c.name), c.thread_alive ? 1u : 0u);
    const auto record = shared_->lock_state()->ledger.at(c.name);
    EXPECT_EQ(record.state.kind(), c.thread_alive ? SessionState::Kind::Running : SessionState::Kind::Exited);
    shared_->lock_state()->sessions.clear();
  }
}

TEST_F(HandoffHost, MoreSessionsThanOneMessageCarriesAreRefusedBeforeAnyPause) {
  {
    auto st = shared_->lock_state();
    for (int i = 0; i < 252; ++i) {
      state::SessionEntry entry;
      entry.id = "s" + std::to_string(i);
      auto wake = session::make_wake_pipe();
      ASSERT_TRUE(wake.has_value());
      entry.mailbox = std::make_shared<session::SessionMailbox>(std::move(wake->write));
      st->sessions.insert_or_assign(entry.id, std::move(entry));
    }
  }
  start_host();
  auto stream = connect_receiver();
  EXPECT_EQ(finish_host(),
            std::vector<ControlMsg>{handoff_failed(
                "cannot hand off 252 live sessions: exceeds the 253-fd-per-handoff limit (one PTY master per session "
                "plus the control listener and the single-daemon lock fd)")});
  EXPECT_EQ(live_ids().size(), 252u);
  shared_->lock_state()->sessions.clear();
}

TEST_F(HandoffHost, DaemonWithoutTheLockRefusesAtOnce) {
  ASSERT_TRUE(install_handoff_env(*shared_, runtime_dir(), control_listener_.get(), -1).has_value());
  start_host();
  EXPECT_EQ(finish_host(), std::vector<ControlMsg>{handoff_failed(
                               "this daemon holds no single-daemon lock to hand off (it was started in the "
                               "foreground without --adopt-existing)")});
}

TEST_F(HandoffHost, ReceiverOfAnotherUserIsRefusedBeforeAnyPause) {
  const auto s = add_session(sh_spec("u1", "echo ready-u1; exec cat"));
  ASSERT_TRUE(shows(*s.mailbox, "ready-u1"));
  start_host();
  // Only the peer check may refuse it: the path is open to everybody.
  for (const auto& p : {dir_.path(), runtime_dir()}) ::chmod(p.c_str(), 0755);
  ::chmod(handoff_path().c_str(), 0666);
  const auto child = test::run_in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
    auto fd = base::connect_unix(handoff_path());
    if (!fd) return "connect: " + fd.error().to_string();
    char byte = 0;
    return std::string(::read(fd->get(), &byte, 1) == 0 ? "closed" : "not closed");
  });
  EXPECT_EQ(child.result, "closed");
  EXPECT_EQ(finish_host(), std::vector<ControlMsg>{handoff_failed(
                               "handoff peer rejected: daemon: rejected peer uid 65534 (expected " +
                               std::to_string(::geteuid()) + ")")});
  EXPECT_EQ(live_ids(), std::set<std::string>{"u1"});
}

// Through the control socket: while the handoff is pending, creation and a
// second handoff are refused; the failure reaches the requesting client after
// its PrepareHandoffOk, and afterwards the daemon creates sessions again.
TEST(HandoffThroughTheSocket, PendingHandoffRefusesOthersUntilItFails) {
  ::signal(SIGPIPE, SIG_IGN);
  test::TestDaemon daemon;
  ASSERT_TRUE(create_private_dir(daemon.runtime_dir()).has_value());
  auto lock = try_acquire_single_daemon_lock(daemon.runtime_dir());
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  auto bound = Daemon::bind(daemon.config());
  ASSERT_TRUE(bound.has_value());
  daemon.start(std::move(*bound).with_lock(std::move(**lock)));
  auto client = daemon.client();
  ASSERT_EQ(code_of_reply(client.request(ControlMsg::New{.spec = sh_spec("n1", "exec cat")})), "NewOk");

  const auto handoff = daemon.runtime_dir() / "handoff.sock";
  client.send(ControlMsg::PrepareHandoff{});
  EXPECT_EQ(client.read_control(), ControlMsg(ControlMsg::PrepareHandoffOk{.path = handoff.string()}));
  struct stat st {};
  ASSERT_EQ(::stat(handoff.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto other = daemon.client();
  EXPECT_EQ(other.request(ControlMsg::PrepareHandoff{}),
            ControlMsg(ControlMsg::Err{.code = "handoff-in-progress", .msg = "another handoff attempt is already pending"}));
  EXPECT_EQ(code_of_reply(other.request(ControlMsg::New{.spec = sh_spec("n2", "exec cat")})), "handoff-in-progress");

  {
    auto receiver = base::connect_unix(handoff);
    ASSERT_TRUE(receiver.has_value());
    auto received = fdpass::recv_fds(receiver->get(), fdpass::max_handoff_fds);
    ASSERT_TRUE(received.has_value()) << received.error().to_string();
    // Paused: not listed.
    EXPECT_EQ(other.request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  }
  EXPECT_EQ(client.read_control(),
            ControlMsg(handoff_failed("no handoff ack within 10s: failed to fill whole buffer")));
  const auto listed = other.request(ControlMsg::List{});
  ASSERT_NE(listed.get_if<ControlMsg::ListOk>(), nullptr);
  EXPECT_EQ(listed.get_if<ControlMsg::ListOk>()->sessions.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(handoff));
  EXPECT_EQ(code_of_reply(other.request(ControlMsg::New{.spec = sh_spec("n2", "exec cat")})), "NewOk");
}

// Success ends the daemon's process: a real daemon program, with a receiver
// written here that acknowledges. The daemon exits with status 0, leaves
// sessiond.sock to its successor and removes handoff.sock; the session's
// program lives on and its pty answers through the handed-over master.
TEST(HandoffThroughTheSocket, AcknowledgedHandoffEndsTheDaemonWithStatusZero) {
  ::signal(SIGPIPE, SIG_IGN);
  const test::TempDir dir;
  const auto runtime = dir.path() / "run";
  const std::string bin = QUORL_SESSION_BIN;
  std::vector<std::string> args{bin, "--runtime-dir", runtime.string(), "--state-dir", (dir.path() / "state").string(),
                                "daemon", "--foreground", "--adopt-existing"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t daemon_pid = -1;
  ASSERT_EQ(::posix_spawn(&daemon_pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const auto socket = socket_path(runtime);
  std::optional<test::DaemonTestClient> client;
  ASSERT_TRUE(test::eventually([&] {
    client = test::DaemonTestClient::try_connect(socket);
    return client.has_value();
  }));
  client->hello();
  const auto created = client->request(ControlMsg::New{.spec = sh_spec("kept", "echo ready; exec cat")});
  ASSERT_NE(created.get_if<ControlMsg::NewOk>(), nullptr) << code_of_reply(created);
  const auto program = static_cast<pid_t>(created.get_if<ControlMsg::NewOk>()->info.pid);
  // A second change right away, which the persister's spacing would hold back.
  ASSERT_EQ(code_of_reply(client->request(ControlMsg::MetaSet{.id = "kept", .key = "k", .value = "v"})), "MetaOk");

  client->send(ControlMsg::PrepareHandoff{});
  ASSERT_EQ(code_of_reply(client->read_control()), "PrepareHandoffOk");
  auto receiver = base::connect_unix(runtime / "handoff.sock");
  ASSERT_TRUE(receiver.has_value());
  auto received = fdpass::recv_fds(receiver->get(), fdpass::max_handoff_fds);
  ASSERT_TRUE(received.has_value()) << received.error().to_string();
  ASSERT_EQ(received->fds.size(), 3u);
  // The receiver loads a current ledger, then owns the file: whatever it
  // writes stays, the old daemon writes nothing more.
  const auto state = dir.path() / "state";
  const auto loaded = ledger::load_and_gc(state, ledger::now_unix_ms());
  ASSERT_EQ(loaded.count("kept"), 1u);
  EXPECT_EQ(loaded.at("kept").meta, (proto::control::Meta{{"k", "v"}}));
  proto::control::SessionInfo ours = loaded.at("kept");
  ours.meta = {{"written", "by the receiver"}};
  ASSERT_TRUE(ledger::write(state, std::vector{ours}).has_value());
  ASSERT_TRUE(handoff::write_ack(receiver->get()).has_value());

  int status = -1;
  ASSERT_TRUE(test::eventually([&] { return ::waitpid(daemon_pid, &status, WNOHANG) == daemon_pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(client->closed_without_bytes());
  EXPECT_FALSE(std::filesystem::exists(runtime / "handoff.sock"));
  EXPECT_TRUE(std::filesystem::exists(socket));
  EXPECT_EQ(::kill(program, 0), 0);
  EXPECT_EQ(ledger::load_and_gc(state, ledger::now_unix_ms()).at("kept").meta,
            (proto::control::Meta{{"written", "by the receiver"}}));

  const int master = received->fds[0].get();
  const std::string line = "still-here\n";
  ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string echoed;
  ASSERT_TRUE(test::eventually([&] {
    pollfd pfd{.fd = master, .events = POLLIN, .revents = 0};
    char buf[256];
    if (::poll(&pfd, 1, 0) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) echoed.append(buf, static_cast<std::size_t>(n));
    }
    return echoed.find("still-here") != std::string::npos;
  })) << echoed;
  ::killpg(program, SIGKILL);
}

}  // namespace
}  // namespace quorl::daemon
