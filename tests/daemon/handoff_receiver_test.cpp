// The handoff receiver in process against a small host built here from the
// wire functions: real programs on real ptys whose masters travel, a real
// control listener and lock, the ledger on disk, and the refusals that must
// leave the host's sessions untouched.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/fdpass.hpp"
#include "daemon/handoff_receiver.hpp"
#include "daemon/handoff_wire.hpp"
#include "daemon/ledger.hpp"
#include "daemon/limits.hpp"
#include "daemon/lock_file.hpp"
#include "daemon/socket.hpp"
#include "daemon_client.hpp"
#include "session_client.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorl::test {
namespace {

using base::UniqueFd;
using daemon::handoff::HandoffManifest;
using daemon::handoff::HandoffSessionEntry;
using proto::control::SessionInfo;
using proto::control::SessionState;

constexpr std::chrono::milliseconds test_idle = wait_limit(std::chrono::milliseconds(300));

// A poll's limit in milliseconds, as this tree's hang guard.
int wait_ms(int ms) { return static_cast<int>(wait_limit(std::chrono::milliseconds(ms)).count()); }

// A program started on a fresh pty, the way a daemon would have: leader of a
// new session with the pty as its controlling terminal. A child of the test
// process, so the receiver sees it as a program it did not start.
struct PtyProgram {
  pid_t pid = -1;
  UniqueFd master;

  explicit PtyProgram(const std::string& script) {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(master.valid());
    EXPECT_EQ(::grantpt(master.get()), 0);
    EXPECT_EQ(::unlockpt(master.get()), 0);
    char name[128];
    EXPECT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int slave = ::open(name, O_RDWR);  // becomes the controlling terminal
      if (slave < 0) ::_exit(127);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // As a daemon's program would be by a handoff: leading the pty's session.
    EXPECT_TRUE(eventually([&] {
      pid_t sid = 0;
      return ::ioctl(master.get(), TIOCGSID, &sid) == 0 && sid == pid;
    }));
  }
  ~PtyProgram() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  // Output is waiting in the pty (nobody reads it).
  [[nodiscard]] bool has_output(std::chrono::milliseconds wait) const {
    pollfd p{.fd = master.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
};

// The serving daemon's side, as far as a receiver can tell: runtime and state
// directories, the control listener, the lock, and handoff.sock.
class TestHost {
 public:
  TestHost() {
    // The receiver runs in this process, and the daemon's process ignores
    // SIGPIPE: a wake byte for a session thread that has just ended is an
    // EPIPE error there, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::create_directories(state_dir());
    auto listener = daemon::bind_private_listener(daemon::socket_path(runtime_dir()));
    EXPECT_TRUE(listener.has_value());
    if (listener) listener_ = std::move(*listener);
    auto lock = daemon::open_lock_file(runtime_dir());
    EXPECT_TRUE(lock.has_value());
    if (lock) lock_ = std::move(*lock);
    EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
    auto handoff = daemon::bind_private_listener(handoff_socket());
    EXPECT_TRUE(handoff.has_value());
    if (handoff) handoff_listener_ = std::move(*handoff);
  }

  [[nodiscard]] std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  [[nodiscard]] std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  [[nodiscard]] std::filesystem::path handoff_socket() const { return runtime_dir() / "handoff.sock"; }
  [[nodiscard]] std::filesystem::path socket() const { return daemon::socket_path(runtime_dir()); }
  [[nodiscard]] int listener() const { return listener_.get(); }
  [[nodiscard]] int lock() const { return lock_.get(); }

  [[nodiscard]] daemon::DaemonConfig config() const {
    return daemon::DaemonConfig{.runtime_dir = runtime_dir(), .state_dir = state_dir(), .history_enabled = false};
  }

  // Accepts one receiver, sends `sidecar` and `fds`, and reads the ack; the
  // future holds "" for a received ack or the host's failure text. With
  // `refuse_ack` it gives up at once, as a host whose wait has run out, and
  // returns once the receiver has closed its end.
  std::future<std::string> serve(std::vector<std::uint8_t> sidecar, std::vector<int> fds, bool refuse_ack = false) {
    return std::async(std::launch::async, [this, sidecar = std::move(sidecar), fds = std::move(fds), refuse_ack] {
      pollfd p{.fd = handoff_listener_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, wait_ms(10'000)) != 1) return std::string("no receiver connected");
      UniqueFd stream(::accept4(handoff_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!stream) return std::string("accept failed");
      if (auto peer = daemon::check_peer_uid(stream.get()); !peer) return peer.error().to_string();
      if (refuse_ack) ::shutdown(stream.get(), SHUT_RD);
      if (auto sent = daemon::fdpass::send_fds(stream.get(), sidecar, fds); !sent) return sent.error().to_string();
      if (refuse_ack) {
        pollfd hangup{.fd = stream.get(), .events = 0, .revents = 0};
        return std::string(::poll(&hangup, 1, -1) == 1 ? "receiver closed" : "poll failed");
      }
      // What the receiver does before it acknowledges is tested here, not a
      // real host's 10-second wait for it, which a loaded sanitizer tree has
      // outlasted: the ack is read once it has come.
      pollfd acked{.fd = stream.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&acked, 1, wait_ms(60'000));
      auto ack = daemon::handoff::read_ack(stream.get());
      return ack ? std::string() : ack.error();
    });
  }

  // After a successful handoff the old daemon's process ends: its copies go.
  void exit_after_handoff() {
    listener_.reset();
    lock_.reset();
    handoff_listener_.reset();
  }

 private:
  TempDir dir_;
  UniqueFd listener_;
  UniqueFd lock_;
  UniqueFd handoff_listener_;
};

// Runs the receiver on a thread of its own; the future holds its error text
// ("" for success, once it has served until idle).
std::future<std::string> start_receiver(const TestHost& host) {
  return std::async(std::launch::async, [config = host.config(), path = host.handoff_socket()] {
    auto served = daemon::run_handoff_receiver(config, path, test_idle);
    return served ? std::string() : served.error().to_string();
  });
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

HandoffSessionEntry manifest_entry(std::string id, pid_t pid, std::string_view replay) {
  HandoffSessionEntry e;
  e.id = std::move(id);
  e.name = "adopted";
  e.cwd = "/";
  e.created_at_ms = 1234;
  e.pid = static_cast<std::uint32_t>(pid);
  e.meta = {{"k", "v"}};
  e.cols = 100;
  e.rows = 30;
  e.replay = bytes_of(replay);
  return e;
}

SessionInfo ledger_record(std::string id, SessionState state, std::uint32_t pid) {
  SessionInfo r;
  r.id = std::move(id);
  r.state = std::move(state);
  r.created_at_ms = 1234;
  r.pid = pid;
  r.attached_clients = 1;
  return r;
}

std::optional<SessionInfo> record_on_disk(const std::filesystem::path& state_dir, const std::string& id) {
  const auto ledger = daemon::ledger::load_and_gc(state_dir, daemon::ledger::now_unix_ms());
  const auto it = ledger.find(id);
  if (it == ledger.end()) return std::nullopt;
  return it->second;
}

// Exited with `code` and an end time (a reconciled record keeps its pid).
bool exited_with(const std::optional<SessionInfo>& r, std::int32_t code) {
  if (!r) return false;
  const auto* exited = std::get_if<SessionState::Exited>(&r->state.value);
  return exited != nullptr && exited->code == code && r->exited_at_ms.has_value();
}

// Ended under this daemon: also no pid and no clients left.
bool ended_with(const std::optional<SessionInfo>& r, std::int32_t code) {
  return exited_with(r, code) && r->pid == 0 && r->attached_clients == 0;
}

std::vector<SessionInfo> list(DaemonTestClient& client) {
  const auto reply = client.request(ControlMsg::List{});
  const auto* ok = reply.get_if<ControlMsg::ListOk>();
  EXPECT_NE(ok, nullptr) << proto::control::debug_text(reply);
  return ok != nullptr ? ok->sessions : std::vector<SessionInfo>{};
}

bool thread_named_exists(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

TEST(HandoffReceiver, AdoptsSessionsServesThemAndAcknowledges) {
  TestHost host;
  // The old daemon's ledger: the session being handed over, and one whose
  // program ended while the host paused.
  const std::vector<SessionInfo> old_records = {
      ledger_record("adopt-1", SessionState::Running{}, 1),
      ledger_record("ended-in-pause", SessionState::Running{}, 2),
  };
  ASSERT_TRUE(daemon::ledger::write(host.state_dir(), old_records).has_value());

  PtyProgram program("printf 'written-during-handoff\\n'; read line; printf 'echo:%s\\n' \"$line\"; read line");
  // Its output waits in the pty: nobody has read it since the pause.
  ASSERT_TRUE(program.has_output(wait_limit(std::chrono::seconds(10))));

  HandoffManifest manifest{.sessions = {manifest_entry("adopt-1", program.pid, "SEEDED-SCREEN\r\n")}};
  auto hosted = host.serve(daemon::handoff::encode_manifest(manifest), {program.master.get(), host.listener(), host.lock()});
  StderrCapture err;
  auto received = start_receiver(host);
  ASSERT_EQ(hosted.get(), "");
  host.exit_after_handoff();
  program.master.reset();

  // Written once the acknowledgement was taken: the adopted record Running
  // with 0 clients, the lost one Exited.
  EXPECT_TRUE(eventually([&] { return exited_with(record_on_disk(host.state_dir(), "ended-in-pause"), -1); }));
  const auto adopted_record = record_on_disk(host.state_dir(), "adopt-1");
  ASSERT_TRUE(adopted_record.has_value());
  EXPECT_TRUE(std::holds_alternative<SessionState::Running>(adopted_record->state.value));
  EXPECT_EQ(adopted_record->attached_clients, 0U);
  EXPECT_EQ(adopted_record->pid, static_cast<std::uint32_t>(program.pid));
  EXPECT_NE(err.text().find("quorl-sessiond: reconciled 1 unowned Running ledger record(s) to Exited on handoff "
                            "receive\n"),
            std::string::npos)
      << err.text();

  // The new daemon answers on the inherited listener.
  auto client = DaemonTestClient::connect(host.socket());
  client.hello();
  const auto listed = list(client);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].id, "adopt-1");
  EXPECT_EQ(listed[0].name, std::optional<std::string>("adopted"));
  EXPECT_EQ(listed[0].cwd, std::optional<std::string>("/"));
  EXPECT_EQ(listed[0].created_at_ms, 1234U);
  EXPECT_EQ(listed[0].pid, static_cast<std::uint32_t>(program.pid));
  EXPECT_EQ(listed[0].meta, (proto::control::Meta{{"k", "v"}}));
  EXPECT_EQ(listed[0].attached_clients, 0U);

  // The replay holds the handed-over screen and what was written meanwhile.
  Transcript t;
  EXPECT_EQ(code_of(request_attached(client, ControlMsg::Attach{.id = "adopt-1", .create = std::nullopt, .cols = 100, .rows = 30},
                                     &t)),
            "AttachOk");
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) {
    return seen_anywhere(s, "SEEDED-SCREEN") && seen_anywhere(s, "written-during-handoff");
  })) << t.shape();
  // Input reaches the program through the adopted master.
  send_input(client, "hello\r");
  EXPECT_TRUE(read_until(client, t, [](const Transcript& s) { return output_contains(s, "echo:hello"); }))
      << t.shape();

  // The program ends: its record is Exited with -1 (not our child, no status).
  send_input(client, "bye\r");
  const ControlMsg exited = ControlMsg::Event{SessionEvent::Exited{.id = "adopt-1", .code = -1}};
  EXPECT_TRUE(read_until(client, t, [&](const Transcript& s) { return s.has_control(exited); })) << t.shape();
  EXPECT_TRUE(eventually([&] { return ended_with(record_on_disk(host.state_dir(), "adopt-1"), -1); }));
  client.close();

  // Idle with nothing left: the receiver returns and removes the socket file.
  ASSERT_EQ(received.wait_for(wait_limit(std::chrono::seconds(15))), std::future_status::ready);
  EXPECT_EQ(received.get(), "");
  EXPECT_FALSE(std::filesystem::exists(host.socket()));
}

TEST(HandoffReceiver, EmptyHandoffCarriesListenerAndLockOnly) {
  TestHost host;
  ASSERT_TRUE(daemon::ledger::write(host.state_dir(), std::vector{ledger_record("gone", SessionState::Running{}, 7)})
                  .has_value());
  auto hosted = host.serve(daemon::handoff::encode_manifest({}), {host.listener(), host.lock()});
  auto received = start_receiver(host);
  ASSERT_EQ(hosted.get(), "");
  host.exit_after_handoff();
  // The receiver holds the lock now, through the handed-over descriptor.
  auto probe = daemon::open_lock_file(host.runtime_dir());
  ASSERT_TRUE(probe.has_value());
  EXPECT_NE(::flock(probe->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(eventually([&] { return exited_with(record_on_disk(host.state_dir(), "gone"), -1); }));
  ASSERT_EQ(received.wait_for(wait_limit(std::chrono::seconds(15))), std::future_status::ready);
  EXPECT_EQ(received.get(), "");
}

// An older host may hand over a session past this daemon's bounds: its size is
// clamped (for the program too), its name dropped and its metadata cut, each
// with a log line, and the session goes on.
TEST(HandoffReceiver, AnOlderHostsOversizedSessionIsAdoptedWithinTheBounds) {
  TestHost host;
  PtyProgram program("read line");
  auto entry = manifest_entry("big-1", program.pid, "");
  entry.cols = 65535;
  entry.rows = 65535;
  entry.name = std::string(2000, 'n');
  for (int i = 0; i < 100; ++i) entry.meta.emplace("m" + std::to_string(100 + i), "v");
  auto hosted = host.serve(daemon::handoff::encode_manifest({.sessions = {entry}}),
                           {program.master.get(), host.listener(), host.lock()});
  StderrCapture err;
  auto received = start_receiver(host);
  ASSERT_EQ(hosted.get(), "");
  host.exit_after_handoff();
  // Adopted before the acknowledgement: the program's terminal has the clamped size.
  winsize size{};
  ASSERT_EQ(::ioctl(program.master.get(), TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_col, daemon::limits::max_cols);
  EXPECT_EQ(size.ws_row, daemon::limits::max_rows);
  program.master.reset();

  auto client = DaemonTestClient::connect(host.socket());
  client.hello();
  const auto listed = list(client);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].name, std::nullopt);
  EXPECT_EQ(listed[0].meta.size(), daemon::limits::meta_max_entries);
  EXPECT_EQ(listed[0].meta.begin()->first, "k");
  const std::string log = err.text();
  EXPECT_NE(log.find("quorl-sessiond: terminal size 65535x65535 for session \"big-1\" clamped to 2048x1024\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("quorl-sessiond: adopted session \"big-1\" had its name, working directory or metadata cut "
                     "to this daemon's caps\n"),
            std::string::npos)
      << log;

  Transcript t;
  EXPECT_EQ(code_of(request_attached(client, ControlMsg::Attach{.id = "big-1", .create = std::nullopt, .cols = 80, .rows = 24},
                                     &t)),
            "AttachOk");
  send_input(client, "bye\r");
  EXPECT_TRUE(eventually([&] { return ended_with(record_on_disk(host.state_dir(), "big-1"), -1); }));
  client.close();
  ASSERT_EQ(received.wait_for(wait_limit(std::chrono::seconds(15))), std::future_status::ready);
  EXPECT_EQ(received.get(), "");
}

// Every refusal ends the receiver before it acknowledges; the host reads the end
// of the stream and still holds working masters, so no session is lost.
TEST(HandoffReceiver, RefusalsLeaveTheHostsSessionsIntact) {
  struct Case {
    std::string what;
    std::function<std::vector<std::uint8_t>(pid_t)> sidecar;
    bool send_lock;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no lock descriptor",
       [](pid_t pid) { return daemon::handoff::encode_manifest({.sessions = {manifest_entry("s", pid, "")}}); }, false,
       "daemon: io error: handoff offered 1 sessions but 2 fds (expected one per session plus the control listener "
       "plus the single-daemon lock fd)"},
      {"not a manifest", [](pid_t) { return bytes_of("\xA0"); }, true,
       "daemon: io error: Semantic(None, \"missing field `sessions`\")"},
      {"an id that is not one path component",
       [](pid_t pid) { return daemon::handoff::encode_manifest({.sessions = {manifest_entry("../x", pid, "")}}); },
       true, "daemon: io error: adopting session \"../x\" failed: not a valid session id: it must be one path component"},
  };
  for (const auto& c : cases) {
    TestHost host;
    PtyProgram program("read line; printf 'still:%s\\n' \"$line\"");
    std::vector<int> fds = {program.master.get(), host.listener()};
    if (c.send_lock) fds.push_back(host.lock());
    auto hosted = host.serve(c.sidecar(program.pid), fds);
    auto received = start_receiver(host);
    EXPECT_EQ(received.get(), c.text) << c.what;
    EXPECT_EQ(hosted.get(), "no handoff ack within 10s: failed to fill whole buffer") << c.what;
    // The host's master still drives its program.
    ASSERT_EQ(::write(program.master.get(), "x\r", 2), 2);
    std::string seen;
    EXPECT_TRUE(eventually([&] {
      char buf[256];
      const ssize_t n = ::read(program.master.get(), buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      return seen.find("still:x") != std::string::npos;
    })) << c.what << ": " << seen;
  }
}

// A host that is alive but no longer takes the acknowledgement (its wait ran
// out) resumes the sessions itself: the receiver ends without touching the
// programs. (In process its adopted thread outlives it; the end-to-end test
// shows the host's master driving the program again.)
// A host whose wait ran out has resumed its sessions and owns the ledger
// again: the receiver must end without having written it, served anyone, or
// read what the programs printed, which is the host's to show.
TEST(HandoffReceiver, AckRefusedByALiveHostEndsTheReceiver) {
  TestHost host;
  const std::vector<SessionInfo> host_records = {ledger_record("kept-by-host", SessionState::Running{}, 1),
                                                 ledger_record("created-by-host-since", SessionState::Running{}, 2)};
  ASSERT_TRUE(daemon::ledger::write(host.state_dir(), host_records).has_value());
  PtyProgram program("printf for-the-host; read line");
  ASSERT_TRUE(program.has_output(wait_limit(std::chrono::seconds(10))));
  HandoffManifest manifest{.sessions = {manifest_entry("kept-by-host", program.pid, "")}};
  auto hosted = host.serve(daemon::handoff::encode_manifest(manifest),
                           {program.master.get(), host.listener(), host.lock()}, /*refuse_ack=*/true);
  auto received = start_receiver(host);
  EXPECT_EQ(received.get(), "daemon: io error: Broken pipe (os error 32)");
  EXPECT_EQ(hosted.get(), "receiver closed");
  EXPECT_EQ(::kill(program.pid, 0), 0);
  ASSERT_TRUE(program.has_output(std::chrono::milliseconds(0)));
  char buf[64];
  const auto n = ::read(program.master.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "for-the-host");
  const auto kept = record_on_disk(host.state_dir(), "created-by-host-since");
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(std::holds_alternative<SessionState::Running>(kept->state.value));
}

TEST(HandoffReceiver, NoHostIsAnIoError) {
  TempDir dir;
  const daemon::DaemonConfig config{.runtime_dir = dir / "run", .state_dir = dir / "state", .history_enabled = false};
  auto served = daemon::run_handoff_receiver(config, dir / "run" / "handoff.sock", test_idle);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().to_string(), "daemon: io error: No such file or directory (os error 2)");
  // The directories were made all the same, private.
  EXPECT_EQ(std::filesystem::status(dir / "state").permissions(), std::filesystem::perms::owner_all);
}

// A program that lets go of its terminal but lives on: the session thread ends,
// probes for five seconds, and leaves the entry; List retires it once the
// program is gone.
TEST(HandoffReceiver, GhostOfAnAdoptedSessionIsRetiredByList) {
  TestHost host;
  PtyProgram program("exec </dev/null >/dev/null 2>&1; exec sleep 60");
  HandoffManifest manifest{.sessions = {manifest_entry("ghost-1", program.pid, "")}};
  auto hosted = host.serve(daemon::handoff::encode_manifest(manifest), {program.master.get(), host.listener(), host.lock()});
  auto received = start_receiver(host);
  ASSERT_EQ(hosted.get(), "");
  host.exit_after_handoff();
  program.master.reset();

  // The session thread has given up on the program (which still exists).
  EXPECT_TRUE(eventually([] { return thread_named_exists("session-ghost-1"); }, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([] { return !thread_named_exists("session-ghost-1"); }, std::chrono::seconds(20)));
  auto client = DaemonTestClient::connect(host.socket());
  client.hello();
  ASSERT_EQ(list(client).size(), 1U);
  const auto ghost_record = record_on_disk(host.state_dir(), "ghost-1");
  ASSERT_TRUE(ghost_record.has_value());
  EXPECT_TRUE(std::holds_alternative<SessionState::Running>(ghost_record->state.value));
  // Nothing serves the entry any more: an Attach is told it ended, as the
  // thread told its clients, instead of waiting for output that never comes.
  {
    auto late = DaemonTestClient::connect(host.socket());
    late.hello();
    late.send(ControlMsg::Attach{.id = "ghost-1", .create = std::nullopt, .cols = 80, .rows = 24});
    const auto attached = late.read_control();
    ASSERT_EQ(attached.kind(), ControlMsg::Kind::AttachOk) << proto::control::debug_text(attached);
    const auto replay = late.read_frame();
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->type, proto::frame::FrameType::Replay);
    EXPECT_TRUE(replay->payload.empty());
    EXPECT_EQ(late.read_control(),
              ControlMsg(ControlMsg::Event{SessionEvent::Exited{.id = "ghost-1", .code = -1}}));
  }

  ::kill(program.pid, SIGKILL);
  int status = 0;
  ::waitpid(program.pid, &status, 0);
  program.pid = -1;
  EXPECT_TRUE(list(client).empty());
  EXPECT_TRUE(eventually([&] { return ended_with(record_on_disk(host.state_dir(), "ghost-1"), -1); }));
  client.close();
  ASSERT_EQ(received.wait_for(wait_limit(std::chrono::seconds(15))), std::future_status::ready);
  EXPECT_EQ(received.get(), "");
}

// A pid in a manifest that no longer leads the session's terminal belongs to
// someone else now: Kill sent SIGKILL to that process's group. The adopted
// program is signalled only as the process that leads its terminal.
TEST(HandoffReceiver, KillNeverSignalsAProcessThatDoesNotLeadTheSessionsTerminal) {
  TestHost host;
  PtyProgram program("exec sleep 60");
  // The stranger: alive, leading a process group of its own, not on the pty.
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ASSERT_GT(stranger, 0);
  ::setpgid(stranger, stranger);
  HandoffManifest manifest{.sessions = {manifest_entry("stolen-pid", stranger, "")}};
  auto hosted = host.serve(daemon::handoff::encode_manifest(manifest), {program.master.get(), host.listener(), host.lock()});
  auto received = start_receiver(host);
  ASSERT_EQ(hosted.get(), "");
  host.exit_after_handoff();

  auto client = DaemonTestClient::connect(host.socket());
  client.hello();
  EXPECT_EQ(client.request(ControlMsg::Kill{.id = "stolen-pid"}),
            ControlMsg(ControlMsg::Err{.code = "kill-timeout", .msg = "session \"stolen-pid\" did not exit within 5s"}));
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(stranger), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the stranger was signalled";
  ::kill(stranger, SIGKILL);
  int status = 0;
  ::waitpid(stranger, &status, 0);

  // The session's own program ends: the session ends with it.
  ::kill(program.pid, SIGKILL);
  ::waitpid(program.pid, &status, 0);
  program.pid = -1;
  program.master.reset();
  EXPECT_TRUE(eventually([&] { return list(client).empty(); }, std::chrono::seconds(10)));
  client.close();
  ASSERT_EQ(received.wait_for(wait_limit(std::chrono::seconds(15))), std::future_status::ready);
  EXPECT_EQ(received.get(), "");
}

}  // namespace
}  // namespace quorl::test
