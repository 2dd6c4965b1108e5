// The daemon's outer shell: directories and modes, the control socket, the
// single-daemon lock, the ledger at start-up and the idle exit.
#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "daemon/ledger.hpp"
#include "daemon/lock_file.hpp"
#include "daemon/serving.hpp"
#include "daemon/socket.hpp"
#include "daemon_client.hpp"
#include "support/child_process.hpp"
#include "proto/control.hpp"
#include "proto/debug_text.hpp"
#include "../proto/control_print.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using proto::control::SessionInfo;
using proto::control::SessionState;
using test::mode_of;
using test::TempDir;
using test::TestDaemon;

SessionInfo record(std::string id, SessionState state, std::optional<std::uint64_t> exited_at_ms) {
  SessionInfo r;
  r.id = std::move(id);
  r.state = state;
  r.created_at_ms = 1'700'000'000'000;
  r.attached_clients = 1;
  r.pid = 4242;
  r.exited_at_ms = exited_at_ms;
  return r;
}

TEST(DaemonBind, CreatesPrivateDirectoriesAndSocket) {
  TestDaemon d;
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  auto bound = Daemon::bind(d.config());
  ::umask(old_umask);
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  EXPECT_EQ(mode_of(d.runtime_dir()), 0700u);
  EXPECT_EQ(mode_of(d.state_dir()), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(d.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  d.start(std::move(*bound));
  auto client = d.client();
  EXPECT_EQ(client.request(proto::control::ControlMsg::List{}),
            proto::control::ControlMsg(proto::control::ControlMsg::ListOk{}));
  client.close();
  EXPECT_EQ(d.stop(), "");
  // Nothing changed, so nothing was written.
  EXPECT_FALSE(std::filesystem::exists(d.state_dir() / "sessions.json"));
}

TEST(DaemonBind, ParentsAreCreatedAndExistingDirectoriesKeepTheirMode) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0755), 0);
  ::chmod((dir / "run").c_str(), 0755);
  DaemonConfig config;
  config.runtime_dir = dir / "run";
  config.state_dir = dir / "deep" / "er" / "state";
  auto bound = Daemon::bind(config);
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  EXPECT_EQ(mode_of(dir / "run"), 0755u);
  EXPECT_EQ(mode_of(dir / "deep"), 0700u);
  EXPECT_EQ(mode_of(dir / "deep" / "er" / "state"), 0700u);
}

TEST(DaemonBind, ReplacesWhatIsAtTheSocketPath) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"a regular file", [](const auto& p) { test::write_file(p, "stale"); }},
      {"a socket nobody serves",
       [](const auto& p) {
         auto addr = base::unix_address(p);
         base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemon d;
    ASSERT_TRUE(create_private_dir(d.runtime_dir()).has_value());
    c.plant(d.socket());
    auto bound = Daemon::bind(d.config());
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
    EXPECT_EQ(mode_of(d.socket()), 0600u);
    d.start(std::move(*bound));
    EXPECT_EQ(d.client().request(proto::control::ControlMsg::ListAll{}),
              proto::control::ControlMsg(proto::control::ControlMsg::ListAllOk{}));
  }
}

TEST(DaemonBind, DirectoryAtTheSocketPathFails) {
  TestDaemon d;
  ASSERT_TRUE(create_private_dir(d.socket()).has_value());
  auto bound = Daemon::bind(d.config());
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().to_string(), "daemon: io error: Is a directory (os error 21)");
}

TEST(DaemonBind, SocketPathTooLongFails) {
  TempDir dir;
  DaemonConfig config;
  config.runtime_dir = dir / std::string(120, 'r');
  config.state_dir = dir / "state";
  auto bound = Daemon::bind(config);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().to_string(), "daemon: io error: path must be shorter than SUN_LEN");
}

TEST(DaemonError, Texts) {
  EXPECT_EQ(DaemonError::io(base::IoError::from_errno(ENOENT)).to_string(),
            "daemon: io error: No such file or directory (os error 2)");
  EXPECT_EQ(DaemonError(DaemonError::PeerUid{.peer = 65534, .expected = 0}).to_string(),
            "daemon: rejected peer uid 65534 (expected 0)");
}

// Whether another process could take the lock now (flock locks belong to open
// files, so a fresh open in this process would do too; a child shows it plainly).
bool lock_is_free_for_another_process(const std::filesystem::path& runtime_dir) {
  return test::run_in_child([&]() -> std::string {
           auto fd = open_lock_file(runtime_dir);
           return fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0 ? "free" : "held";
         }).result == "free";
}

TEST(SingleDaemonLock, HeldUntilTheProcessEnds) {
  TempDir dir;
  const auto runtime = dir / "a" / "run";
  // Asking lets go at once: the lock can still be taken afterwards.
  auto free = is_single_daemon_lock_free(runtime);
  ASSERT_TRUE(free.has_value()) << free.error().to_string();
  EXPECT_TRUE(*free);
  auto first = try_acquire_single_daemon_lock(runtime);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(runtime / "sessiond.lock"), 0600u);

  auto second = try_acquire_single_daemon_lock(runtime);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(lock_is_free_for_another_process(runtime));
  EXPECT_EQ(is_single_daemon_lock_free(runtime), false);

  // Closing the returned descriptor does not release the lock: the one that
  // took it stays open for the life of the process.
  first->reset();
  EXPECT_FALSE(lock_is_free_for_another_process(runtime));
}

TEST(SingleDaemonLock, ChildProcessHoldsItUntilItExits) {
  TempDir dir;
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto lock = try_acquire_single_daemon_lock(dir.path());
    const char ok = lock && lock->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  auto mine = try_acquire_single_daemon_lock(dir.path());
  ASSERT_TRUE(mine.has_value());
  EXPECT_FALSE(mine->has_value());
  ::close(release[1]);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  auto after = try_acquire_single_daemon_lock(dir.path());
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->has_value());
}

TEST(SingleDaemonLock, LockFileKeepsItsContentAndAnExistingMode) {
  TempDir dir;
  test::write_file(dir / "sessiond.lock", "keep");
  ::chmod((dir / "sessiond.lock").c_str(), 0640);
  auto lock = try_acquire_single_daemon_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->has_value());
  EXPECT_EQ(test::read_file(dir / "sessiond.lock"), "keep");
  EXPECT_EQ(mode_of(dir / "sessiond.lock"), 0640u);
}

TEST(SingleDaemonLock, UnusableRuntimeDirectoryIsAnError) {
  TempDir dir;
  test::write_file(dir / "file", "");
  auto lock = try_acquire_single_daemon_lock(dir / "file" / "run");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().to_string(), "daemon: io error: Not a directory (os error 20)");
  auto free = is_single_daemon_lock_free(dir / "file" / "run");
  ASSERT_FALSE(free.has_value());
  EXPECT_EQ(free.error().to_string(), "daemon: io error: Not a directory (os error 20)");
}

TEST(DaemonRun, RestartTurnsLostRunningRecordsIntoExited) {
  // What a killed daemon leaves behind: records of sessions it no longer runs.
  TestDaemon d;
  ASSERT_TRUE(create_private_dir(d.state_dir()).has_value());
  const std::uint64_t recent = ledger::now_unix_ms() - 1000;
  const std::vector<SessionInfo> left = {
      record("a", SessionState::Running{}, std::nullopt),
      record("b", SessionState::Exited{.code = 3}, recent),
      record("c", SessionState::Running{}, std::nullopt),
  };
  ASSERT_TRUE(ledger::write(d.state_dir(), left).has_value());

  test::StderrCapture capture;
  const std::uint64_t before = ledger::now_unix_ms();
  d.start();
  auto client = d.client();
  auto reply = client.request(proto::control::ControlMsg::ListAll{});
  const std::uint64_t after = ledger::now_unix_ms();
  const auto* all = reply.get_if<proto::control::ControlMsg::ListAllOk>();
  ASSERT_NE(all, nullptr) << proto::control::debug_text(reply);
  ASSERT_EQ(all->sessions.size(), 3u);
  for (const auto& r : all->sessions) {
    SCOPED_TRACE(r.id);
    if (r.id == "b") {
      EXPECT_EQ(r, left[1]);
      continue;
    }
    EXPECT_EQ(r.state, SessionState(SessionState::Exited{.code = -1}));
    ASSERT_TRUE(r.exited_at_ms.has_value());
    EXPECT_GE(*r.exited_at_ms, before);
    EXPECT_LE(*r.exited_at_ms, after);
    EXPECT_EQ(r.pid, 4242u);  // kept as it was
    EXPECT_EQ(r.attached_clients, 1u);
  }
  client.close();
  EXPECT_EQ(d.stop(), "");
  EXPECT_EQ(capture.stop(),
            "quorl-sessiond: reconciled 2 unowned Running ledger record(s) to Exited on fresh bind\n");
  // The idle exit flushed the reconciled ledger.
  const auto on_disk = test::read_file(d.state_dir() / "sessions.json");
  EXPECT_EQ(on_disk.find("Running"), std::string::npos) << on_disk;
}

TEST(DaemonRun, NoReconcileLineWithoutRunningRecords) {
  TestDaemon d;
  ASSERT_TRUE(create_private_dir(d.state_dir()).has_value());
  const std::vector<SessionInfo> left = {record("b", SessionState::Exited{.code = 0}, ledger::now_unix_ms())};
  ASSERT_TRUE(ledger::write(d.state_dir(), left).has_value());
  const auto file_before = test::read_file(d.state_dir() / "sessions.json");
  test::StderrCapture capture;
  d.start();
  EXPECT_EQ(d.stop(), "");
  EXPECT_EQ(capture.stop(), "");
  EXPECT_EQ(test::read_file(d.state_dir() / "sessions.json"), file_before);
}

TEST(DaemonIdle, EndsOnlyOnceNoConnectionIsLeft) {
  TestDaemon::Options options;
  options.idle_period = test::wait_limit(200ms);
  options.keepalive = false;
  TestDaemon d(options);
  auto bound = Daemon::bind(d.config());
  ASSERT_TRUE(bound.has_value());
  {
    // An open connection, even a silent one, keeps the daemon alive. It is
    // made before the daemon runs, which could otherwise idle out first.
    auto client = test::DaemonTestClient::connect(d.socket());
    d.start(std::move(*bound));
    client.hello();
    EXPECT_FALSE(d.has_ended(1s));
    EXPECT_EQ(client.request(proto::control::ControlMsg::List{}),
              proto::control::ControlMsg(proto::control::ControlMsg::ListOk{}));
  }
  EXPECT_TRUE(d.has_ended(10s));
  EXPECT_EQ(d.stop(), "");
  EXPECT_FALSE(std::filesystem::exists(d.socket()));
  // The lock-less start leaves no lock file behind either.
  EXPECT_FALSE(std::filesystem::exists(d.runtime_dir() / "sessiond.lock"));
}

TEST(DaemonIdle, EndsWithoutAnyConnection) {
  TestDaemon::Options options;
  options.idle_period = 100ms;
  options.keepalive = false;
  TestDaemon d(options);
  d.start();
  EXPECT_TRUE(d.has_ended(10s));
  EXPECT_FALSE(std::filesystem::exists(d.socket()));
}

// A client that connected while the daemon loaded its ledger is counted only
// once the acceptor runs; an idle clock that had started before the load would
// end the daemon before that, with the client's connection still waiting.
TEST(DaemonIdle, TheIdlePeriodCountsFromTheStartOfServing) {
  TempDir dir;
  auto shared = daemon::state::Shared::create(dir.path() / "state", false);
  ASSERT_TRUE(shared.has_value()) << shared.error().to_string();
  (*shared)->lock_state()->last_activity = daemon::state::Clock::now() - 1h;  // a start-up that took long
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon::block_until_idle(*shared, dir.path() / "no-socket", 200ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 200ms);
}

// A daemon started in the foreground takes the socket path over; when the
// earlier daemon goes idle and exits, the path keeps the newer one's socket.
TEST(DaemonIdle, LeavesASocketThatIsNoLongerItsOwn) {
  TempDir dir;
  auto shared = daemon::state::Shared::create(dir.path() / "state", false);
  ASSERT_TRUE(shared.has_value()) << shared.error().to_string();
  const auto path = dir.path() / "sessiond.sock";
  auto ours = daemon::bind_private_listener(path);
  ASSERT_TRUE(ours.has_value());
  const auto long_ago = daemon::state::Clock::now() - 1h;
  {
    auto st = (*shared)->lock_state();
    st->last_activity = long_ago;
    // A connection is open: the daemon cannot idle out while the path is replaced.
    st->connections = 1;
  }
  auto idled = std::async(std::launch::async, [&] { return daemon::block_until_idle(*shared, path, 300ms); });
  // Serving (its clock restarted): replaced by another listener now, as a
  // foreground start does.
  ASSERT_TRUE(test::eventually([&] { return (*shared)->lock_state()->last_activity != long_ago; }));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto theirs = daemon::bind_private_listener(path);
  ASSERT_TRUE(theirs.has_value());
  {
    // The connection ends; the idle period runs from here.
    auto st = (*shared)->lock_state();
    st->connections = 0;
    st->touch();
    (*shared)->notify_changed(st);
  }
  ASSERT_TRUE(idled.get().has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  // Its own socket goes, as before.
  auto own_only = daemon::state::Shared::create(dir.path() / "state2", false);
  ASSERT_TRUE(own_only.has_value());
  ASSERT_TRUE(daemon::block_until_idle(*own_only, path, 10ms).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DaemonRun, WithLockKeepsTheLockAfterTheIdleExit) {
  TestDaemon::Options options;
  options.keepalive = false;
  options.idle_period = 100ms;
  TestDaemon d(options);
  auto lock = try_acquire_single_daemon_lock(d.runtime_dir());
  ASSERT_TRUE(lock && lock->has_value());
  auto bound = Daemon::bind(d.config());
  ASSERT_TRUE(bound.has_value());
  d.start(std::move(*bound).with_lock(std::move(**lock)));
  EXPECT_TRUE(d.has_ended(10s));
  EXPECT_FALSE(lock_is_free_for_another_process(d.runtime_dir()));
}

TEST(HandoffEnv, HoldsItsOwnCloseOnExecDuplicates) {
  TempDir dir;
  auto shared = state::Shared::create(dir / "state", false);
  ASSERT_TRUE(shared.has_value());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::UniqueFd listener(sv[0]), peer(sv[1]);
  auto lock = try_acquire_single_daemon_lock(dir / "run");
  ASSERT_TRUE(lock && lock->has_value());

  const auto is_cloexec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  ASSERT_TRUE(install_handoff_env(**shared, dir / "run", listener.get(), (*lock)->get()).has_value());
  int first_listener = -1;
  {
    auto env = (*shared)->handoff_env.lock();
    ASSERT_TRUE(env->has_value());
    EXPECT_EQ((*env)->runtime_dir, dir / "run");
    first_listener = (*env)->listener.get();
    EXPECT_NE(first_listener, listener.get());
    EXPECT_TRUE(is_cloexec(first_listener));
    ASSERT_TRUE((*env)->lock.valid());
    EXPECT_NE((*env)->lock.get(), (*lock)->get());
    EXPECT_TRUE(is_cloexec((*env)->lock.get()));
  }
  // A later install replaces the environment and closes the earlier duplicates;
  // without a lock, none is kept.
  ASSERT_TRUE(install_handoff_env(**shared, dir / "run2", listener.get(), -1).has_value());
  {
    auto env = (*shared)->handoff_env.lock();
    EXPECT_EQ((*env)->runtime_dir, dir / "run2");
    EXPECT_FALSE((*env)->lock.valid());
  }
  // The caller's descriptors stay its own.
  EXPECT_TRUE(::fcntl(listener.get(), F_GETFD) >= 0);
  EXPECT_TRUE(::fcntl((*lock)->get(), F_GETFD) >= 0);
  (*shared)->shutdown_persister();
}

TEST(DaemonProcess, DescriptorLimitIsRaisedAndRememberedForSessions) {
  struct Case {
    const char* name;
    rlim_t soft, hard;
    rlim_t want_soft;
    bool changed;
  };
  const Case cases[] = {
      {"raised to the hard limit below 8192", 256, 4096, 4096, true},
      {"raised to 8192 under a higher hard limit", 256, 10000, 8192, true},
      {"a soft limit above 8192 stays", 9000, 10000, 9000, false},
      {"soft already at the hard limit", 512, 512, 512, false},
  };
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raising a hard limit needs a privilege tests may lack.
    if (c.hard > ours.rlim_max) continue;
    const auto outcome = test::run_in_child([&]() -> std::string {
      const rlimit start{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &start) != 0) return "cannot set the start limits";
      const auto old = raise_nofile_limit();
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      std::string out = std::to_string(now.rlim_cur) + "/" + std::to_string(now.rlim_max);
      if (old) out += " old " + std::to_string(old->rlim_cur) + "/" + std::to_string(old->rlim_max);
      return out;
    });
    std::string want = std::to_string(c.want_soft) + "/" + std::to_string(c.hard);
    if (c.changed) want += " old " + std::to_string(c.soft) + "/" + std::to_string(c.hard);
    EXPECT_EQ(outcome.result, want);
  }
}

// Binds a daemon in a forked child, returns once its socket is bound; the child
// then runs `prepare`, serves until idle and ends through exit(), static
// destructors and all (10: bind failed, 11: run failed).
pid_t fork_daemon(const DaemonConfig& config, std::chrono::milliseconds idle_period,
                  const std::function<void()>& prepare = {}) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto bound = Daemon::bind(config);
    if (!bound) ::_exit(10);
    (void)!::write(ready[1], "b", 1);
    ::close(ready[1]);
    if (prepare) prepare();
    auto result = std::move(*bound).with_idle_period_for_tests(idle_period).run_until_idle();
    std::exit(result ? 0 : 11);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  return pid;
}

// The exit status of a child, or a text naming the signal that ended it.
std::string exit_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "not waited for";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return std::to_string(WEXITSTATUS(status));
}

// A foreground daemon returns from run_until_idle while its acceptor thread
// still runs; the process must still end cleanly through exit().
TEST(DaemonProcess, EndsCleanlyWithDetachedThreadsAlive) {
  TestDaemon d;  // only for its directories and config
  // Long enough for the client below to be taken in before the daemon idles
  // out, also on a loaded machine.
  const pid_t pid = fork_daemon(d.config(), test::wait_limit(1s));
  {
    auto client = d.client();
    EXPECT_EQ(client.request(proto::control::ControlMsg::ListAll{}),
              proto::control::ControlMsg(proto::control::ControlMsg::ListAllOk{}));
    // Leave with a reply still queued: its writer may outlive the connection.
    client.send(proto::control::ControlMsg::GetHealth{});
  }
  EXPECT_EQ(exit_of(pid), "0");
  EXPECT_FALSE(std::filesystem::exists(d.socket()));
}

// When accept finds no free descriptor, the acceptor waits and retries; once
// descriptors are free again the waiting peer is served.
TEST(DaemonProcess, ServesAgainAfterRunningOutOfDescriptors) {
#if QUORL_SANITIZE_BUILD
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
  TestDaemon d;
  int release[2];  // a socket pair, so a child that died early is an error here, not SIGPIPE
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release), 0);
  // A peer waiting in the backlog is not a connection yet: the idle period must
  // outlast the check below.
  const pid_t pid = fork_daemon(d.config(), 2s, [&] {
    ::close(release[1]);
    const rlimit tight{256, 256};  // also the hard limit, so the daemon cannot raise it
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(12);
    // Fill every free descriptor but one, which the handoff environment's
    // duplicate of the listener takes: accept then has none.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    if (fillers.empty()) ::_exit(13);
    ::close(fillers.back());
    fillers.pop_back();
    std::thread([fillers, fd = release[0]] {
      char byte;
      (void)!::read(fd, &byte, 1);
      for (int f : fillers) ::close(f);
    }).detach();
  });
  ::close(release[0]);

  // The acceptor is not started yet when this connects: the peer waits.
  auto waiting = test::DaemonTestClient::connect(d.socket());
  waiting.send(proto::control::ControlMsg::Hello{.version = 1});
  pollfd p{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "accepted although no descriptor was free";
  ASSERT_EQ(::send(release[1], "r", 1, MSG_NOSIGNAL), 1);
  ::close(release[1]);
  EXPECT_EQ(waiting.read_control(), proto::control::ControlMsg(proto::control::ControlMsg::HelloOk{.version = 1}));
  EXPECT_EQ(waiting.request(proto::control::ControlMsg::List{}),
            proto::control::ControlMsg(proto::control::ControlMsg::ListOk{}));
  waiting.close();
  EXPECT_EQ(exit_of(pid), "0");
}

}  // namespace
}  // namespace quorl::daemon
