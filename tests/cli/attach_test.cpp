// `attach` below the terminal: the request it builds (size, spec, environment),
// the password-input datagrams on a real datagram socket, and reaching a daemon
// (the choice of starter, the background start's refusals, the health probe, the
// restart loop and its kickstart of the launchd job through the stand-in
// launchctl) against the real daemon and scripted peers on real sockets; and
// the terminal bridge streaming what a stand-in daemon sends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/io_error.hpp"
#include "cli/commands/attach.hpp"
#include "cli/daemon_client/dirs.hpp"
#include "cli/daemon_client/reach_daemon.hpp"
#include "cli/terminal/secure_input_notify.hpp"
#include "cli/terminal/shell_integration.hpp"
#include "cli/terminal/terminal_bridge.hpp"
#include "daemon/daemon_client.hpp"
#include "daemon/health.hpp"
#include "daemon/socket.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/control_print.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorl::quorl_session::commands {
namespace {

using proto::control::Env;
using proto::frame::FrameType;
using quorl::test::ScopedEnv;
using quorl::test::TempDir;
using namespace std::chrono_literals;

// Every variable the environment rules read, unset for the test and restored after.
class CleanEnv {
 public:
  CleanEnv() {
    for (const auto name : shell_integration::FORWARDED_ENV) unset(std::string(name).c_str());
    for (const char* name : {"SHELL", "GHOSTTY_RESOURCES_DIR", "ZDOTDIR", "QUORL_ZSH_ZDOTDIR", "XDG_DATA_DIRS",
                             "QUORL_SECURE_INPUT_SOCKET", "QUORL_SURFACE_ID"}) {
      unset(name);
    }
  }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  void unset(const char* name) { saved_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr)); }
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

// --- the session environment ----------------------------------------------------

TEST(ShellIntegrationTest, PairsByShellAndResourcesDirectory) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    Env want;
  };
  const std::vector<Case> cases = {
      {"zsh with resources and ZDOTDIR",
       {{"SHELL", "/bin/zsh"}, {"GHOSTTY_RESOURCES_DIR", "/opt/res"}, {"ZDOTDIR", "/home/u/.zsh"}},
       {{"ZDOTDIR", "/opt/res/shell-integration/zsh"},
        {"GHOSTTY_ZSH_ZDOTDIR", "/home/u/.zsh"},
        {"GHOSTTY_SHELL_FEATURES", "cursor:blink,path,title"},
        {"GHOSTTY_RESOURCES_DIR", "/opt/res"}}},
      {"zsh with resources, no ZDOTDIR",
       {{"SHELL", "/usr/local/bin/zsh"}, {"GHOSTTY_RESOURCES_DIR", "/opt/res"}},
       {{"ZDOTDIR", "/opt/res/shell-integration/zsh"},
        {"GHOSTTY_SHELL_FEATURES", "cursor:blink,path,title"},
        {"GHOSTTY_RESOURCES_DIR", "/opt/res"}}},
      {"zsh with everything set",
       {{"SHELL", "zsh"},
        {"GHOSTTY_RESOURCES_DIR", ""},
        {"ZDOTDIR", ""},
        {"QUORL_ZSH_ZDOTDIR", "/q"},
        {"XDG_DATA_DIRS", "/usr/share"}},
       {{"ZDOTDIR", "/shell-integration/zsh"},
        {"GHOSTTY_ZSH_ZDOTDIR", ""},
        {"GHOSTTY_SHELL_FEATURES", "cursor:blink,path,title"},
        {"GHOSTTY_RESOURCES_DIR", ""},
        {"QUORL_ZSH_ZDOTDIR", "/q"},
        {"XDG_DATA_DIRS", "/usr/share"}}},
      {"zsh without resources keeps the user's ZDOTDIR",
       {{"SHELL", "/bin/zsh/"}, {"ZDOTDIR", "/home/u/.zsh"}, {"QUORL_ZSH_ZDOTDIR", "/q"}, {"XDG_DATA_DIRS", "/x"}},
       {{"ZDOTDIR", "/home/u/.zsh"}, {"QUORL_ZSH_ZDOTDIR", "/q"}, {"XDG_DATA_DIRS", "/x"}}},
      {"zsh without resources or ZDOTDIR", {{"SHELL", "/bin/zsh"}}, {}},
      {"bash with resources: only XDG_DATA_DIRS",
       {{"SHELL", "/bin/bash"},
        {"GHOSTTY_RESOURCES_DIR", "/opt/res"},
        {"ZDOTDIR", "/z"},
        {"QUORL_ZSH_ZDOTDIR", "/q"},
        {"XDG_DATA_DIRS", "/x"}},
       {{"XDG_DATA_DIRS", "/x"}}},
      {"zsh5 is another shell", {{"SHELL", "/bin/zsh5"}, {"GHOSTTY_RESOURCES_DIR", "/opt/res"}}, {}},
      {"an empty SHELL is another shell", {{"SHELL", ""}, {"GHOSTTY_RESOURCES_DIR", "/opt/res"}}, {}},
      {"SHELL unset", {{"GHOSTTY_RESOURCES_DIR", "/opt/res"}, {"XDG_DATA_DIRS", "/x"}}, {{"XDG_DATA_DIRS", "/x"}}},
      {"a resources directory that is not UTF-8 counts as unset",
       {{"SHELL", "/bin/zsh"}, {"GHOSTTY_RESOURCES_DIR", "/opt/\xff"}, {"ZDOTDIR", "/z"}},
       {{"ZDOTDIR", "/z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(shell_integration::resolve_shell_integration_env(), c.want);
  }
}

TEST(AttachRequestTest, CreateSpecCarriesOptionsSizeAndBothEnvironmentLists) {
  CleanEnv env;
  env.set("LC_ALL", "C.\xff");  // not UTF-8: left out
  env.set("TERM", "");          // empty: forwarded
  env.set("PATH", "/bin");
  env.set("SHELL", "/bin/zsh");
  env.set("GHOSTTY_RESOURCES_DIR", "/opt/res");
  env.set("XDG_DATA_DIRS", "/x");

  AttachArgs args;
  args.id = "s1";
  args.create = true;
  args.cwd = "relative/dir";
  args.name = "work";
  args.argv = {"/bin/sh", "-c", "exit 0"};
  const auto request = attach_request(args, WindowSize{.cols = 120, .rows = 40});
  EXPECT_EQ(request.id, "s1");
  EXPECT_EQ(request.cols, 120);
  EXPECT_EQ(request.rows, 40);
  ASSERT_TRUE(request.create.has_value());
  const auto& spec = *request.create;
  EXPECT_EQ(spec.id, "s1");
  EXPECT_EQ(spec.cwd, "relative/dir");  // as typed
  EXPECT_EQ(spec.name, "work");
  EXPECT_EQ(spec.argv, args.argv);
  EXPECT_EQ(spec.cols, 120);
  EXPECT_EQ(spec.rows, 40);
  const Env want = {{"TERM", ""},
                    {"PATH", "/bin"},
                    {"ZDOTDIR", "/opt/res/shell-integration/zsh"},
                    {"GHOSTTY_SHELL_FEATURES", "cursor:blink,path,title"},
                    {"GHOSTTY_RESOURCES_DIR", "/opt/res"},
                    {"XDG_DATA_DIRS", "/x"}};
  EXPECT_EQ(spec.env, want);
}

TEST(AttachRequestTest, WithoutCreateOrArgvNothingIsLeftOver) {
  CleanEnv env;
  AttachArgs args;
  args.id = "s2";
  EXPECT_FALSE(attach_request(args, WindowSize{.cols = 80, .rows = 24}).create.has_value());
  args.create = true;
  const auto spec = attach_request(args, WindowSize{.cols = 80, .rows = 24}).create;
  ASSERT_TRUE(spec.has_value());
  EXPECT_FALSE(spec->argv.has_value());  // the daemon's login shell
  EXPECT_FALSE(spec->cwd.has_value());
  EXPECT_FALSE(spec->name.has_value());
  EXPECT_TRUE(spec->env.empty());
}

TEST(AttachRequestTest, InitialSizeOptionsAreRaisedToOne) {
  AttachArgs args;
  args.initial_cols = 0;
  args.initial_rows = 0;
  auto size = attach_window_size(args);
  EXPECT_EQ(size.cols, 1);
  EXPECT_EQ(size.rows, 1);
  args.initial_cols = 65535;
  args.initial_rows = 7;
  size = attach_window_size(args);
  EXPECT_EQ(size.cols, 65535);
  EXPECT_EQ(size.rows, 7);
}

// --- password-input datagrams ------------------------------------------------------

// A bound datagram socket standing in for the terminal application.
class DatagramReceiver {
 public:
  DatagramReceiver() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    auto address = base::unix_address(path());
    EXPECT_TRUE(address.has_value());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len), 0);
  }
  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "secure.sock"; }

  // Every datagram queued so far (the sends are synchronous on a local socket).
  std::vector<std::string> take() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  TempDir dir_;
  base::UniqueFd fd_;
};

// A notifier for `session_id` made from an environment that names `receiver`
// and the given QUORL_SURFACE_ID.
std::optional<SecureInputNotifier> notifier_to(CleanEnv& env, const DatagramReceiver& receiver, const char* surface_id,
                                               std::string_view session_id) {
  env.set("QUORL_SECURE_INPUT_SOCKET", receiver.path().c_str());
  env.set("QUORL_SURFACE_ID", surface_id);
  return SecureInputNotifier::from_env(session_id);
}

TEST(SecureInputNotifierTest, SendsOnlyChangesInTheDocumentedForm) {
  CleanEnv env;
  DatagramReceiver receiver;
  auto notifier = notifier_to(env, receiver, "pane-7", "s1");
  ASSERT_TRUE(notifier.has_value());
  EXPECT_EQ(notifier->last_sent(), std::nullopt);
  for (const bool state : {true, true, false, false, true}) notifier->notify(state);
  const std::string on = R"({"v":1,"session_id":"s1","surface_id":"pane-7","password_input":true})";
  const std::string off = R"({"v":1,"session_id":"s1","surface_id":"pane-7","password_input":false})";
  EXPECT_EQ(receiver.take(), (std::vector<std::string>{on, off, on}));
}

TEST(SecureInputNotifierTest, FirstFalseIsSentAndEmptySurfaceIsLeftOut) {
  CleanEnv env;
  DatagramReceiver receiver;
  auto notifier = notifier_to(env, receiver, "", "s\"1\n");
  ASSERT_TRUE(notifier.has_value());
  notifier->notify(false);
  EXPECT_EQ(receiver.take(), std::vector<std::string>{R"({"v":1,"session_id":"s\"1\n","password_input":false})"});
}

// Whether a password is being typed is no one else's business: a socket that
// another user put at the name hears nothing (the tests run as root, which
// can hand the socket to uid 65534).
TEST(SecureInputNotifierTest, ASocketOfAnotherUserIsToldNothing) {
  CleanEnv env;
  DatagramReceiver receiver;
  auto notifier = notifier_to(env, receiver, "pane-7", "s1");
  ASSERT_TRUE(notifier.has_value());
  ASSERT_EQ(::lchown(receiver.path().c_str(), 65534, 65534), 0);
  notifier->notify(true);
  EXPECT_EQ(receiver.take(), std::vector<std::string>{});

  ASSERT_EQ(::lchown(receiver.path().c_str(), ::geteuid(), ::getegid()), 0);
  notifier->notify(false);
  EXPECT_EQ(receiver.take(),
            std::vector<std::string>{R"({"v":1,"session_id":"s1","surface_id":"pane-7","password_input":false})"});
}

TEST(SecureInputNotifierTest, DisabledWithoutADestination) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "/tmp/\xff"}) {
    CleanEnv env;
    if (value != nullptr) env.set("QUORL_SECURE_INPUT_SOCKET", value);
    EXPECT_FALSE(SecureInputNotifier::from_env("s1").has_value()) << (value ? value : "(unset)");
  }
}

TEST(SecureInputNotifierTest, ALostDatagramCountsAsSent) {
  CleanEnv env;
  TempDir dir;
  const std::string missing = (dir.path() / "nobody.sock").string();
  env.set("QUORL_SECURE_INPUT_SOCKET", missing.c_str());
  auto notifier = SecureInputNotifier::from_env("s1");
  ASSERT_TRUE(notifier.has_value());
  notifier->notify(true);  // nobody bound there: lost silently
  EXPECT_EQ(notifier->last_sent(), true);

  // The receiver appears: the same state is not sent again, the next change is.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  base::UniqueFd owner(fd);
  auto address = base::unix_address(missing);
  ASSERT_TRUE(address.has_value());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->len), 0);
  notifier->notify(true);
  notifier->notify(false);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), R"({"v":1,"session_id":"s1","password_input":false})");
  EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);

  // A path too long for a socket address: nothing to send to, the state still recorded.
  const std::string long_path(200, 'x');
  env.set("QUORL_SECURE_INPUT_SOCKET", long_path.c_str());
  auto unreachable = SecureInputNotifier::from_env("s1");
  ASSERT_TRUE(unreachable.has_value());
  unreachable->notify(true);
  EXPECT_EQ(unreachable->last_sent(), true);
}

// --- reaching a daemon ---------------------------------------------------------------

TEST(ReachDaemonTest, StarterChoice) {
  struct Case {
    const char* name;
    const char* home;
    std::optional<std::filesystem::path> runtime_dir;
    std::optional<std::filesystem::path> state_dir;
    DaemonStarter want;
  };
  const std::vector<Case> cases = {
      {"no options", "/home/u", std::nullopt, std::nullopt, DaemonStarter::LaunchAgent},
      {"options naming the defaults", "/home/u", "/home/u//.quorl/run/", "/home/u/.quorl/./state",
       DaemonStarter::LaunchAgent},
      {"another runtime directory", "/home/u", "/tmp/run", std::nullopt, DaemonStarter::BackgroundStart},
      {"another state directory", "/home/u", std::nullopt, "/tmp/state", DaemonStarter::BackgroundStart},
      {"the default through ..", "/home/u", "/home/u/x/../.quorl/run", std::nullopt, DaemonStarter::BackgroundStart},
      {"HOME unset", nullptr, "/tmp/run", "/tmp/state", DaemonStarter::BackgroundStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(choose_daemon_starter(cli::GlobalOptions{.runtime_dir = c.runtime_dir, .state_dir = c.state_dir}),
              c.want);
  }
}

constexpr ReachTimings quick{
    .start_wait = 300ms, .health_wait = 300ms, .connect_poll = 10ms, .health_poll = 10ms};
// For the cases that count the probes of the health wait: a window that a
// loaded sanitizer tree cannot fill with a single probe.
constexpr ReachTimings probing{.start_wait = quick.start_wait,
                               .health_wait = test::wait_limit(1s),
                               .connect_poll = quick.connect_poll,
                               .health_poll = quick.health_poll};

TEST(ReachDaemonTest, BackgroundStartGivesUpSilentlyWhenTheLockHolderDoesNotAnswer) {
  TempDir dir;
  const auto runtime = dir.path() / "run";
  std::filesystem::create_directory(runtime);
  base::UniqueFd held(::open((runtime / "sessiond.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  test::StderrCapture err;
  // Nothing may be started: this test's own executable would be.
  auto client = start_daemon_in_background(runtime / "sessiond.sock",
                                           cli::GlobalOptions{.runtime_dir = runtime, .state_dir = dir.path() / "st"},
                                           quick);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().status().value_or(0), attach_failure_status);
  EXPECT_EQ(err.stop(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "st"));
}

TEST(ReachDaemonTest, BackgroundStartFailuresBeforeStarting) {
  TempDir dir;
  test::write_file(dir.path() / "file", "");
  {
    SCOPED_TRACE("the runtime directory cannot be made");
    const auto runtime = dir.path() / "file" / "run";
    auto client = start_daemon_in_background(runtime / "sessiond.sock",
                                             cli::GlobalOptions{.runtime_dir = runtime, .state_dir = dir.path()}, quick);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().status().value_or(0), attach_failure_status);
  }
  {
    SCOPED_TRACE("no --state-dir and HOME unset");
    ScopedEnv home("HOME", nullptr);
    const auto runtime = dir.path() / "run";
    auto client = start_daemon_in_background(runtime / "sessiond.sock", cli::GlobalOptions{.runtime_dir = runtime, .state_dir = std::nullopt},
                                             quick);
    ASSERT_FALSE(client.has_value());
    ASSERT_FALSE(client.error().status().has_value());
    ASSERT_NE(client.error().command_error(), nullptr);
    EXPECT_EQ(client.error().command_error()->to_string(), home_unset_message);
  }
}

TEST(ReachDaemonTest, ARunningDaemonIsUsedWithoutAnyStart) {
  test::TestDaemon daemon;
  daemon.start();
  auto client = ensure_daemon(daemon.socket(),
                              cli::GlobalOptions{.runtime_dir = daemon.runtime_dir(), .state_dir = daemon.state_dir()},
                              quick);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->request(ControlMsg::List{}), ControlMsg(ControlMsg::ListOk{}));
  EXPECT_FALSE(std::filesystem::exists(daemon.runtime_dir() / "sessiond.lock"));  // not even tested
}

// A daemon stand-in on a real socket that serves Hello and GetHealth on one
// connection after another, answering with whatever health it is set to; or
// Err, or nothing but a closed connection.
class HealthPeer {
 public:
  enum class Answer { Healthy, Unhealthy, Err, Close };

  explicit HealthPeer(Answer answer) : HealthPeer(answer, std::filesystem::path()) {}
  // Listening on `socket`, in a directory that exists.
  HealthPeer(Answer answer, std::filesystem::path socket)
      : socket_(socket.empty() ? dir_.path() / "sessiond.sock" : std::move(socket)), answer_(answer) {
    listen();
  }
  ~HealthPeer() { stop(); }

  [[nodiscard]] std::filesystem::path socket() const { return socket_; }
  void set(Answer answer) { answer_ = answer; }
  [[nodiscard]] int probes() const { return probes_; }
  [[nodiscard]] int connections() const { return connections_; }

  void listen() {
    auto listener = daemon::bind_private_listener(socket());
    ASSERT_TRUE(listener.has_value());
    listener_ = listener->get();
    thread_ = std::thread([this, owner = std::move(*listener)] {
      for (;;) {
        base::UniqueFd conn(::accept4(owner.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;  // shut down
        ++connections_;
        serve(conn.get());
      }
    });
  }

  // Stops accepting and removes the socket, so connections are refused.
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    std::filesystem::remove(socket());
  }

 private:
  void serve(int conn) {
    for (;;) {
      auto frame = proto::frame::FrameReader(conn).read_frame();
      if (!frame) return;
      auto msg = proto::control::decode_control(frame->payload);
      if (!msg) return;
      ControlMsg reply = ControlMsg::HelloOk{.version = 1};
      if (msg->kind() == ControlMsg::Kind::GetHealth) {
        ++probes_;
        switch (answer_.load()) {
          case Answer::Healthy: reply = ControlMsg::Health{.user_lookup_ok = true}; break;
          case Answer::Unhealthy: reply = ControlMsg::Health{.user_lookup_ok = false}; break;
          case Answer::Err: reply = ControlMsg::Err{.code = "x", .msg = "y"}; break;
          case Answer::Close: return;
        }
      }
      auto payload = proto::control::encode_control(reply);
      if (!proto::frame::FrameWriter(conn).write_frame(FrameType::Control, *payload)) return;
    }
  }

  TempDir dir_;
  std::filesystem::path socket_;
  std::atomic<Answer> answer_;
  std::atomic<int> probes_{0};
  std::atomic<int> connections_{0};
  int listener_ = -1;
  std::thread thread_;
};

// The connection whose peer was checked is the one that says Hello: an attach
// to a running daemon connects to it once.
TEST(ReachDaemonTest, TheCheckedConnectionIsTheOneUsed) {
  HealthPeer peer(HealthPeer::Answer::Healthy);
  const auto dir = peer.socket().parent_path();
  const cli::GlobalOptions globals{.runtime_dir = dir, .state_dir = dir / "state"};
  auto checked = refuse_untrusted_daemon(peer.socket(), globals);
  ASSERT_TRUE(checked.has_value());
  ASSERT_TRUE(checked->has_value());
  auto client = ensure_daemon(peer.socket(), globals, quick, std::move(*checked));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->request(ControlMsg::GetHealth{}), ControlMsg(ControlMsg::Health{.user_lookup_ok = true}));
  EXPECT_EQ(peer.connections(), 1);
}

TEST(ReachDaemonTest, ProbeHealth) {
  {
    test::TestDaemon daemon;
    daemon.start();
    // The real daemon's answer depends on this machine's password database.
    const Health want = daemon::health::user_lookup_ok() ? Health::Healthy : Health::Unhealthy;
    EXPECT_EQ(probe_health(daemon.socket()), want);
  }
  for (const auto& [answer, want] : {std::pair{HealthPeer::Answer::Healthy, Health::Healthy},
                                     std::pair{HealthPeer::Answer::Unhealthy, Health::Unhealthy},
                                     std::pair{HealthPeer::Answer::Err, Health::Unhealthy},
                                     std::pair{HealthPeer::Answer::Close, Health::Unhealthy}}) {
    HealthPeer peer(answer);
    EXPECT_EQ(probe_health(peer.socket()), want) << static_cast<int>(answer);
  }
  TempDir nobody;
  EXPECT_EQ(probe_health(nobody.path() / "sessiond.sock"), Health::Unhealthy);
}

TEST(ReachDaemonTest, HealthyOrRestartedToHealthIsUsedWithoutAWarning) {
  for (const auto initial : {HealthPeer::Answer::Healthy, HealthPeer::Answer::Unhealthy}) {
    HealthPeer peer(initial);
    int restarts = 0;
    test::StderrCapture err;
    auto client = connect_checking_health(peer.socket(),
                                          [&] {
                                            ++restarts;
                                            peer.set(HealthPeer::Answer::Healthy);
                                            return true;
                                          },
                                          quick);
    EXPECT_TRUE(client.has_value());
    EXPECT_EQ(restarts, initial == HealthPeer::Answer::Healthy ? 0 : 1);
    EXPECT_EQ(err.stop(), "");
  }
}

TEST(ReachDaemonTest, AnUnhealthyDaemonIsUsedWithTheWarningOnce) {
  HealthPeer peer(HealthPeer::Answer::Unhealthy);
  int restarts = 0;
  test::StderrCapture err;
  auto client = connect_checking_health(
      peer.socket(), [&] { return ++restarts, true; }, probing);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(restarts, 1);
  EXPECT_GT(peer.probes(), 2);  // probed again and again during the health wait
  EXPECT_EQ(err.stop(), std::string(unhealthy_daemon_warning) + "\n");
}

TEST(ReachDaemonTest, AnUnhealthyDaemonThatStopsAcceptingIsRestartedOnceMore) {
  HealthPeer peer(HealthPeer::Answer::Unhealthy);
  int restarts = 0;
  test::StderrCapture err;
  auto client = connect_checking_health(peer.socket(),
                                        [&] {
                                          // The first restart takes the daemon away; the second brings
                                          // back one that is still unhealthy.
                                          if (++restarts == 1) {
                                            peer.stop();
                                          } else {
                                            peer.listen();
                                          }
                                          return true;
                                        },
                                        quick);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(err.stop(), std::string(unhealthy_daemon_warning) + "\n");
}

TEST(ReachDaemonTest, GivesUpWhenTheRestartCannotBeTriedOrNothingAnswers) {
  {
    HealthPeer peer(HealthPeer::Answer::Unhealthy);
    test::StderrCapture err;
    auto client = connect_checking_health(peer.socket(), [] { return false; }, quick);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().status().value_or(0), attach_failure_status);
    EXPECT_EQ(err.stop(), "");
  }
  {
    HealthPeer peer(HealthPeer::Answer::Unhealthy);
    int restarts = 0;
    test::StderrCapture err;
    auto client = connect_checking_health(peer.socket(),
                                          [&] {
                                            if (++restarts == 1) peer.stop();
                                            return true;
                                          },
                                          quick);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().status().value_or(0), attach_failure_status);
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(err.stop(), "");
  }
}

// The start through the launchd job with a temporary HOME and the stand-in
// launchctl first on PATH, with its job loaded by that start itself; a HealthPeer on the default
// socket plays a daemon that answers but cannot look up the user. With
// `held`, a failing kickstart answers only once `release` was called.
class JobHome {
 public:
  explicit JobHome(bool kickstart_fails, bool held = false)
      : home_env_("HOME", home_.path().c_str()),
        path_env_("PATH", (std::string(QUORL_FIXTURES_DIR) + ":" + std::getenv("PATH")).c_str()),
        fail_env_("LAUNCHCTL_STANDIN_FAIL", kickstart_fails ? "kickstart" : nullptr),
        standin_env_("LAUNCHCTL_STANDIN_DIR", nullptr),
        hold_env_("LAUNCHCTL_STANDIN_HOLD", held ? release_path().c_str() : nullptr) {
    auto root = default_session_root();
    EXPECT_TRUE(root.has_value());
    root_ = *root;
    // The stand-in, like launchd, starts nothing for a job whose process runs;
    // this test's own process plays that job.
    std::filesystem::create_directories(standin() / "pids");
    test::write_file(standin() / "pids" / "com.quorl.sessiond", std::to_string(::getpid()));
    std::filesystem::create_directories(root_.runtime_dir);
  }

  [[nodiscard]] const SessionRoot& root() const { return root_; }
  [[nodiscard]] std::filesystem::path socket() const { return root_.runtime_dir / "sessiond.sock"; }
  [[nodiscard]] std::filesystem::path standin() const { return home_.path() / ".launchctl-standin"; }
  [[nodiscard]] std::string calls() const { return test::read_file(standin() / "calls.log"); }

  // Waits until the stand-in has recorded `n` calls.
  [[nodiscard]] bool wait_for_calls(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = std::filesystem::exists(standin() / "calls.log") ? calls() : "";
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  [[nodiscard]] std::string bootstrap_call() const {
    return R"(["bootstrap", "gui/)" + std::to_string(::getuid()) + R"(", ")" +
           (home_.path() / "Library/LaunchAgents/com.quorl.sessiond.plist").string() + R"("])" + "\n";
  }
  static std::string kickstart_call() { return R"(["kickstart", "-p", ")" + service() + R"("])" + "\n"; }
  static std::string restart_line() {
    return R"(quorl-session: failed to restart the launchd session daemon: launchctl ["kickstart", "-p", ")" + service() +
           R"("] exited with exit status: 5: kickstart failed: 5: Input/output error (injected))" "\n";
  }

  [[nodiscard]] std::filesystem::path release_path() const { return home_.path() / "release"; }
  void release() const { test::write_file(release_path(), ""); }

  [[nodiscard]] bool install_lock_is_free() const {
    base::UniqueFd lock(::open((home_.path() / ".quorl/bin/.install.lock").c_str(), O_WRONLY | O_CLOEXEC));
    return lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  }

 private:
  static std::string service() { return "gui/" + std::to_string(::getuid()) + "/com.quorl.sessiond"; }

  TempDir home_;
  ScopedEnv home_env_, path_env_, fail_env_, standin_env_, hold_env_;
  SessionRoot root_;
};

// The restart is a kickstart under the install lock, which is free again
// afterwards; a daemon that answers is never reloaded, although its property
// list is new. A failed restart is reported and the waits go on: a daemon that
// still accepts is used, with the warning.
TEST(ReachDaemonTest, LaunchAgentStartRestartsAnUnhealthyDaemonThroughTheJob) {
  for (const bool kickstart_fails : {true, false}) {
    SCOPED_TRACE(kickstart_fails ? "the kickstart fails" : "the job runs already");
    JobHome job(kickstart_fails);
    HealthPeer peer(HealthPeer::Answer::Unhealthy, job.socket());

    test::StderrCapture err;
    auto client = start_launch_agent_daemon(peer.socket(), job.root(), probing);
    const std::string printed = err.stop();

    ASSERT_TRUE(client.has_value()) << printed << job.calls();
    EXPECT_GT(peer.probes(), 2);
    const std::string warning = std::string(unhealthy_daemon_warning) + "\n";
    if (kickstart_fails) {
      EXPECT_EQ(printed, JobHome::restart_line() + warning);
      EXPECT_EQ(job.calls(), job.bootstrap_call() + JobHome::kickstart_call() + job.bootstrap_call() +
                                 JobHome::kickstart_call());
    } else {
      EXPECT_EQ(printed, warning);
      EXPECT_EQ(job.calls(), job.bootstrap_call() + JobHome::kickstart_call());
    }
    EXPECT_TRUE(job.install_lock_is_free());
  }
}

// Both restarts fail and the unhealthy daemon goes away after the first: the
// second restart's line, then the wait for a connection; a daemon that starts
// listening during it is reached, none means status 2 at the deadline.
TEST(ReachDaemonTest, LaunchAgentStartWaitsForADaemonAfterFailedRestarts) {
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "a daemon comes back" : "nothing comes back");
    JobHome job(true, /*held=*/true);
    HealthPeer peer(HealthPeer::Answer::Unhealthy, job.socket());
    // The calls of one failed restart: kickstart, the fallback bootstrap, kickstart.
    constexpr std::size_t first_restart = 1 + 3, second_restart = first_restart + 3;
    std::thread daemon_side([&] {
      // Gone before the first restart's kickstart answers, so the wait after
      // it never finds the unhealthy daemon, however slowly this thread runs.
      const bool kickstarted = job.wait_for_calls(2);
      peer.stop();
      job.release();
      ASSERT_TRUE(kickstarted);
      if (!comes_back) return;
      ASSERT_TRUE(job.wait_for_calls(second_restart));
      peer.listen();
    });
    ReachTimings timings = quick;
    if (comes_back) timings.start_wait = 30s;  // the wait that must not give up early

    test::StderrCapture err;
    auto client = start_launch_agent_daemon(job.socket(), job.root(), timings);
    const std::string printed = err.stop();
    daemon_side.join();

    const std::string calls = job.calls();
    EXPECT_EQ(calls, job.bootstrap_call() + JobHome::kickstart_call() + job.bootstrap_call() +
                         JobHome::kickstart_call() + JobHome::kickstart_call() + job.bootstrap_call() +
                         JobHome::kickstart_call());
    if (comes_back) {
      ASSERT_TRUE(client.has_value());
      EXPECT_EQ(printed, JobHome::restart_line() + JobHome::restart_line() + std::string(unhealthy_daemon_warning) +
                             "\n");
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().status().value_or(0), attach_failure_status);
      EXPECT_EQ(printed, JobHome::restart_line() + JobHome::restart_line());
    }
    EXPECT_TRUE(job.install_lock_is_free());
  }
}

// The bridge against a daemon stand-in on a real socket, in a child process
// whose standard output is a pipe: a replay reaches standard output while the
// rest of its frame is still on its way (a client that read whole frames first
// kept a replay of megabytes off the terminal until its last byte).
TEST(TerminalBridgeTest, ReplayIsStreamedToStandardOutputAsItArrives) {
  TempDir dir;
  const auto socket = dir.path() / "sessiond.sock";
  auto listener = daemon::bind_private_listener(socket);
  ASSERT_TRUE(listener.has_value());
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::UniqueFd out_read(out[0]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    auto client = DaemonClient::connect(socket);
    if (!client) ::_exit(101);
    auto status = run_terminal_bridge(std::move(*client), "s");
    ::_exit(status ? *status : 102);
  }
  ::close(out[1]);
  base::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  auto hello = proto::frame::FrameReader(conn.get()).read_frame();
  ASSERT_TRUE(hello.has_value());
  const auto send = [&](FrameType type, std::span<const std::uint8_t> payload) {
    ASSERT_TRUE(proto::frame::FrameWriter(conn.get()).write_frame(type, payload).has_value());
  };
  send(FrameType::Control, *proto::control::encode_control(ControlMsg::HelloOk{.version = 1}));

  std::vector<std::uint8_t> replay(3 * 65'536 + 17);
  for (std::size_t i = 0; i < replay.size(); ++i) replay[i] = static_cast<std::uint8_t>('a' + i % 26);
  const std::size_t first = replay.size() / 2;
  const auto head = proto::frame::encode_head(FrameType::Replay, replay.size());
  ASSERT_TRUE(base::write_all(conn.get(), head, std::span(replay).first(first)).has_value());
  std::string got;
  const auto read_until = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[65'536];
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_read.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t r = ::read(out_read.get(), buf, sizeof buf);
      if (r <= 0) return;
      got.append(buf, static_cast<std::size_t>(r));
    }
  };
  read_until(first);
  ASSERT_EQ(got.size(), first) << "the replay's first half never reached standard output";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), replay.begin()));

  ASSERT_TRUE(base::write_all(conn.get(), std::span(replay).subspan(first)).has_value());
  const std::string live = "live output";
  send(FrameType::Output, std::span(reinterpret_cast<const std::uint8_t*>(live.data()), live.size()));
  send(FrameType::Control,
       *proto::control::encode_control(ControlMsg::Event{proto::control::SessionEvent::Exited{.id = "s", .code = 0}}));
  read_until(replay.size() + live.size());
  EXPECT_TRUE(got == std::string(replay.begin(), replay.end()) + live) << got.size() << " bytes";
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == bridge_session_exited_status) << status;
}

}  // namespace
}  // namespace quorl::quorl_session::commands
