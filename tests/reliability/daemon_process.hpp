// A real daemon process for the reliability tests: the built quorl-session
// started as `daemon --foreground` on temporary directories, its standard error
// going to a log file, and what /proc says about it (descriptors, threads,
// memory, processor time, children). The test process is a child subreaper, so
// the programs of a killed daemon's sessions come back to it and are reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/config.hpp"
#include "daemon/ledger.hpp"
#include "daemon_client.hpp"
#include "proto/json.hpp"
#include "session_client.hpp"
#include "support/temp_dir.hpp"

#ifndef QUORL_SESSION_BIN
#error "QUORL_SESSION_BIN names the built quorl-session"
#endif

namespace quorl::test {

using proto::control::SessionInfo;
using proto::control::SessionState;

// What the daemon holds: descriptors (by number, with their targets) and threads.
struct Shape {
  std::map<int, std::string> fds;
  std::size_t threads = 0;

  [[nodiscard]] bool same_size(const Shape& other) const {
    return fds.size() == other.fds.size() && threads == other.threads;
  }
  [[nodiscard]] std::string text() const {
    std::ostringstream s;
    s << threads << " threads, " << fds.size() << " descriptors:";
    for (const auto& [fd, target] : fds) s << ' ' << fd << "->" << target;
    return s.str();
  }
};

inline std::optional<std::string> status_field(pid_t pid, const std::string& name) {
  std::istringstream in(read_text_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A /proc/<pid>/status size ("VmRSS", "VmHWM") in KiB; 0 when unreadable.
inline std::size_t status_kib(pid_t pid, const std::string& name) {
  const auto value = status_field(pid, name);
  return value ? std::stoul(*value) : 0;
}

// The records of a sessions.json, or nullopt when it is missing or not a ledger.
inline std::optional<std::vector<SessionInfo>> ledger_file(const std::filesystem::path& state_dir) {
  const auto path = state_dir / daemon::ledger::file_name;
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto records = proto::control::sessions_from_json(read_text_file(path));
  if (!records) return std::nullopt;
  return std::move(*records);
}

inline bool is_exited(const SessionInfo& r, std::optional<std::int32_t> code = std::nullopt) {
  const auto* e = std::get_if<SessionState::Exited>(&r.state.value);
  return e != nullptr && (!code || e->code == *code);
}

class DaemonProcess {
 public:
  struct Options {
    // Soft and hard descriptor limit the daemon starts with.
    std::optional<rlim_t> nofile;
    // File size limit, in bytes.
    std::optional<rlim_t> fsize;
  };

  DaemonProcess() : DaemonProcess(Options{}) {}
  explicit DaemonProcess(Options options) : options_(options) {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A daemon that closes (or is killed) while a test writes is an error
    // result here, not the end of the test process.
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(state_dir());
    start();
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess() {
    if (pid_ > 0) {
      kill_sessions();
      sigkill();
    }
    reap_orphans();
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  [[nodiscard]] std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  [[nodiscard]] std::filesystem::path socket() const { return daemon::socket_path(runtime_dir()); }
  [[nodiscard]] std::filesystem::path log_path() const { return dir_.path() / "stderr.log"; }
  [[nodiscard]] std::string log() const { return read_text_file(log_path()); }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

  // Starts a daemon on the same directories (after `sigkill`, a restart) and
  // waits until it answers.
  void start() {
    const std::string bin = QUORL_SESSION_BIN;
    std::vector<std::string> args = {bin, "--runtime-dir", runtime_dir().string(), "--state-dir",
                                     state_dir().string(), "daemon", "--foreground"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log_file = log_path().string();
    const auto nofile = options_.nofile;
    const auto fsize = options_.fsize;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (log_fd < 0 || null_fd < 0) ::_exit(120);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(log_fd, 2);
      if (nofile) {
        const rlimit limit{*nofile, *nofile};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(121);
      }
      if (fsize) {
        const rlimit limit{*fsize, *fsize};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(121);
      }
      // The daemon's own descriptors only: everything of the test stays behind.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(122);
    }
    ASSERT_TRUE(eventually([&] { return answers(); }, std::chrono::seconds(20)))
        << "the daemon does not answer; its log:\n" << log();
  }

  // A connection that has said Hello.
  DaemonTestClient client() {
    auto c = DaemonTestClient::connect(socket());
    c.hello();
    return c;
  }

  // Whether a fresh connection gets HelloOk and ListOk.
  bool answers() {
    if (::kill(pid_, 0) != 0) return false;
    auto c = DaemonTestClient::try_connect(socket());
    if (!c) return false;
    if (c->request(ControlMsg::Hello{.version = 1}).kind() != ControlMsg::Kind::HelloOk) return false;
    return c->request(ControlMsg::List{}).kind() == ControlMsg::Kind::ListOk;
  }

  [[nodiscard]] Shape shape() const {
    Shape s;
    s.fds = proc_fds(pid_);
    std::error_code ec;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      ++s.threads;
    }
    return s;
  }

  // The shape once nothing changes any more: connection and delayed-close
  // threads that are on their way out have gone, and no ledger write holds
  // its temporary file open (a slow disk can keep one open for longer than
  // the samples take).
  Shape settled_shape() {
    const auto writing_ledger = [](const Shape& s) {
      return std::ranges::any_of(s.fds, [](const auto& fd) { return fd.second.ends_with(".tmp"); });
    };
    Shape last = shape();
    int same = 0;
    const auto end = std::chrono::steady_clock::now() + wait_limit(std::chrono::seconds(15));
    while (same < 10 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const Shape now = shape();
      same = now.same_size(last) && !writing_ledger(now) ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  // Waits until the daemon is back to `baseline`'s descriptors and threads.
  ::testing::AssertionResult returns_to(const Shape& baseline, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    if (eventually([&] { return shape().same_size(baseline); }, deadline)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "baseline: " << baseline.text() << "\nnow: " << shape().text();
  }

  [[nodiscard]] std::size_t rss_kib() const { return status_kib(pid_, "VmRSS"); }
  [[nodiscard]] std::size_t peak_rss_kib() const { return status_kib(pid_, "VmHWM"); }
  // User plus system time, in clock ticks.
  [[nodiscard]] unsigned long cpu_ticks() const {
    const auto f = proc_stat_after_comm(pid_);
    return f.size() > 12 ? std::stoul(f[11]) + std::stoul(f[12]) : 0;
  }
  [[nodiscard]] std::vector<pid_t> zombies() const { return zombie_children(pid_); }
  [[nodiscard]] bool alive() const {
    const auto f = proc_stat_after_comm(pid_);
    return !f.empty() && f[0] != "Z";
  }

  // Kills every live session and waits for the kills to be answered.
  void kill_sessions() {
    if (!answers()) return;
    auto c = client();
    const auto listed = c.request(ControlMsg::List{});
    if (const auto* ok = listed.get_if<ControlMsg::ListOk>()) {
      for (const auto& s : ok->sessions) c.request(ControlMsg::Kill{.id = s.id});
    }
  }

  // SIGKILL, then the exit status ("signal 9" when it died of it).
  std::string sigkill() {
    if (pid_ <= 0) return "";
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
  }

  // Reaps the zombies that were handed to this process (programs of killed
  // daemons); returns how many.
  static std::size_t reap_orphans() {
    std::size_t n = 0;
    for (const pid_t z : zombie_children()) {
      int status = 0;
      if (::waitpid(z, &status, WNOHANG) == z) ++n;
    }
    return n;
  }

 private:
  Options options_;
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace quorl::test
