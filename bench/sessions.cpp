// Session keepers compared: the built quorl-session against tmux, GNU screen
// and dtach, with a bare pty as the physical limit. Every peer gets private
// sockets and directories and no user configuration; clients run in ptys of
// 120x40 that this program drains as fast as it can. Measures are interleaved
// peer by peer within each run, so machine drift cancels; figures are medians.
//
//   sessions [--runs N] [--mb SIZE] [--peers quorl,tmux,screen,dtach,pty]
//            [--only throughput,attach,echo,memory] [--baseline QUORL_SESSION]
//
// --only also takes the name of one throughput row (attached_sgr, ...).
// --baseline adds another build of quorl-session as the peer "base", so a
// change is measured against the build before it in the same run.
// The same executable is the session program (hidden roles --emit, --fill,
// --echo, --hold), so every peer runs identical bytes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

#ifndef QUORL_SESSION_BIN
#define QUORL_SESSION_BIN "quorl-session"
#endif

namespace quorl::bench {
namespace {

constexpr std::uint16_t cols = 120;
constexpr std::uint16_t rows = 40;
// Lines our 8 MiB budget keeps at 80 columns; the peers' history limits are set to it.
constexpr int history_rows = 12945;
constexpr int attach_history_lines = 10'000;
constexpr auto quiet_after_output = std::chrono::milliseconds(300);
constexpr auto step_deadline = std::chrono::seconds(120);
constexpr char go_byte = 'G';

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sessions: %s\n", what.c_str());
  std::exit(1);
}

// ---- Processes ----------------------------------------------------------------

std::string self_exe() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) die("cannot read /proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

struct Exec {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // full environment

  std::vector<char*> argv_ptrs() {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
  }
  std::vector<char*> env_ptrs() {
    std::vector<char*> v;
    for (auto& a : env) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
  }
};

// Our environment without any multiplexer's own variables (a benchmark run
// inside tmux or screen must not talk to the outer one), with a fixed TERM.
std::vector<std::string> child_env(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("TMUX=") || v.starts_with("TMUX_PANE=") || v.starts_with("STY=") ||
        v.starts_with("WINDOW=") || v.starts_with("TERM=") || v.starts_with("SCREENDIR=") ||
        v.starts_with("COLUMNS=") || v.starts_with("LINES="))
      continue;
    env.emplace_back(v);
  }
  env.emplace_back("TERM=xterm-256color");
  for (const auto& x : extra) env.push_back(x);
  return env;
}

std::vector<std::string> g_extra_env;  // SCREENDIR, set once the scratch directory exists

[[noreturn]] void exec_or_die(Exec& e) {
  auto argv = e.argv_ptrs();
  auto envp = e.env_ptrs();
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

void restore_child_signals() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a command to its end with stdout captured; stdin from `stdin_fd` (or
// /dev/null), stderr to /dev/null.
RunResult run(std::vector<std::string> argv, int stdin_fd = -1) {
  Exec e{std::move(argv), child_env(g_extra_env)};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    restore_child_signals();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null, 0);
    ::dup2(p[1], 1);
    ::dup2(null, 2);
    exec_or_die(e);
  }
  ::close(p[1]);
  RunResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult run_ok(std::vector<std::string> argv, int stdin_fd = -1) {
  const std::string what = argv.empty() ? "" : argv[0] + (argv.size() > 1 ? " " + argv[1] : "");
  auto r = run(std::move(argv), stdin_fd);
  if (r.status != 0) die(what + " failed with status " + std::to_string(r.status));
  return r;
}

// Starts a background process with stdio on /dev/null, in its own session.
pid_t spawn_background(std::vector<std::string> argv) {
  Exec e{std::move(argv), child_env(g_extra_env)};
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    restore_child_signals();
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    exec_or_die(e);
  }
  return pid;
}

// A pty of 120x40 whose master we hold; the slave end is opened by whoever runs in it.
struct Pty {
  int master = -1;
  std::string slave;

  static Pty open(std::uint16_t c = cols, std::uint16_t r = rows) {
    Pty p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) die("posix_openpt failed");
    p.slave = ::ptsname(p.master);
    const winsize ws{.ws_row = r, .ws_col = c, .ws_xpixel = 0, .ws_ypixel = 0};
    ::ioctl(p.master, TIOCSWINSZ, &ws);
    return p;
  }
  void close() {
    if (master >= 0) ::close(master);
    master = -1;
  }
};

// A program running as the session leader of a pty (a client, or the program
// itself for the bare pty).
struct PtyChild {
  pid_t pid = -1;
  Pty pty;

  // `raw`: the pty starts in raw mode, as a client would put it.
  static PtyChild spawn(std::vector<std::string> argv, bool raw = false) {
    PtyChild c;
    c.pty = Pty::open();
    if (raw) {
      termios t{};
      ::tcgetattr(c.pty.master, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(c.pty.master, TCSANOW, &t);
    }
    Exec e{std::move(argv), child_env(g_extra_env)};
    c.pid = ::fork();
    if (c.pid < 0) die("fork failed");
    if (c.pid == 0) {
      restore_child_signals();
      ::setsid();
      const int s = ::open(c.pty.slave.c_str(), O_RDWR);
      if (s < 0) ::_exit(126);
      ::ioctl(s, TIOCSCTTY, 0);
      ::dup2(s, 0);
      ::dup2(s, 1);
      ::dup2(s, 2);
      if (s > 2) ::close(s);
      exec_or_die(e);
    }
    return c;
  }

  // Hangs the client up as closing its terminal window would, then reaps it.
  void hang_up() {
    if (pid > 0) ::kill(pid, SIGHUP);
    pty.close();
    reap();
  }
  void reap() {
    if (pid <= 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

// ---- Draining -------------------------------------------------------------------

struct Drain {
  std::size_t bytes = 0;
  Clock::time_point last{};
  bool eof = false;
  std::string kept;  // when asked to keep what arrives
};

// One poll + read round; false on end of file (EIO from a pty whose slave is
// closed everywhere) or when nothing arrives within `wait`.
bool drain_once(int fd, Drain& d, std::chrono::milliseconds wait, bool keep) {
  static std::vector<char> buf(1 << 20);
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r < 0 && errno == EINTR) return true;
  if (r == 0) return false;
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    d.eof = true;
    return false;
  }
  d.bytes += static_cast<std::size_t>(n);
  d.last = Clock::now();
  if (keep) d.kept.append(buf.data(), static_cast<std::size_t>(n));
  return true;
}

// Reads until end of file; dies past the deadline.
void drain_to_eof(int fd, Drain& d) {
  const auto deadline = Clock::now() + step_deadline;
  while (!d.eof) {
    drain_once(fd, d, std::chrono::milliseconds(100), false);
    if (Clock::now() > deadline) die("a client never finished its output");
  }
}

// Reads until nothing arrived for `quiet` (or end of file).
void drain_until_quiet(int fd, Drain& d, std::chrono::milliseconds quiet, bool keep = false) {
  const auto deadline = Clock::now() + step_deadline;
  while (drain_once(fd, d, quiet, keep)) {
    if (Clock::now() > deadline) die("a client never went quiet");
  }
}

// ---- Fifos for the detached runs -------------------------------------------------

std::string make_fifo(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) die("mkfifo failed: " + path);
  return path;
}

// Waits for the one byte a session program writes to `path` when it is done.
void wait_fifo_byte(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open fifo failed: " + path);
  char b = 0;
  while (::read(fd, &b, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// ---- Session program roles ------------------------------------------------------

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<std::size_t>(n, 64 * 1024));
    if (w < 0) {
      if (errno == EINTR) continue;
      ::_exit(3);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void signal_done(const std::string& path) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  write_all(fd, "D", 1);
  ::close(fd);
}

// Terminal input one byte at a time, without the line discipline's echo.
void tty_noncanonical() {
  termios t{};
  if (::tcgetattr(0, &t) != 0) return;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &t);
}

// --emit plain|sgr BYTES --go tty|FIFO [--done FIFO]: waits for the go byte
// (typed through the client, or written to the fifo), writes the lines, ends.
int role_emit(const std::string& kind, std::size_t size, const std::string& go, const std::string& done) {
  const std::string data = kind == "sgr" ? sgr_lines(size, 110, "\n") : plain_lines(size, 110, "\n");
  if (go == "tty") {
    tty_noncanonical();
    char b = 0;
    while (b != go_byte) {
      if (::read(0, &b, 1) <= 0) return 1;
    }
  } else {
    wait_fifo_byte(go);
  }
  write_all(1, data.data(), data.size());
  signal_done(done);
  return 0;
}

// Lines for a history: plain and coloured mixed, at most 78 columns.
std::string history_lines(int n) {
  Rng rng(7);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      append_sgr_line(out, rng, 78);
    } else {
      append_words(out, rng, rng.range(10, 78));
    }
    out += "\n";
  }
  return out;
}

// --fill LINES [--done FIFO]: prints a history, reports, then waits forever.
int role_fill(int lines, const std::string& done) {
  const std::string data = history_lines(lines);
  write_all(1, data.data(), data.size());
  signal_done(done);
  for (;;) ::pause();
}

// --echo: a raw-mode program that writes back what it reads, as a shell's
// line editor does.
int role_echo() {
  termios t{};
  if (::tcgetattr(0, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
  }
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    write_all(1, buf, static_cast<std::size_t>(n));
  }
}

// ---- Peers ----------------------------------------------------------------------

class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string name() const = 0;
  virtual bool bare() const { return false; }
  // A detached session named `id` running `argv`, of `c` x `r` where the peer
  // takes a size (screen and dtach take their first client's).
  virtual void create(const std::string& id, const std::vector<std::string>& argv, std::uint16_t c = cols,
                      std::uint16_t r = rows) = 0;
  virtual std::vector<std::string> attach_argv(const std::string& id) = 0;
  virtual bool alive(const std::string& id) = 0;
  virtual void kill(const std::string& id) = 0;
  // Private memory of the processes that keep this one session, in bytes, for
  // peers with a process per session; nullopt for a shared server.
  virtual std::optional<std::size_t> session_memory(const std::string&) { return std::nullopt; }
  // The shared server's resident bytes, for peers with one.
  virtual std::optional<std::size_t> server_rss() { return std::nullopt; }
  // Settings the peer gets before the memory measures (history sizes).
  virtual std::string memory_note() const { return ""; }

  void end(const std::string& id) {
    if (alive(id)) kill(id);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (alive(id)) {
      if (Clock::now() > deadline) die(name() + ": session " + id + " did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void wait_gone(const std::string& id) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (alive(id)) {
      if (Clock::now() > deadline) die(name() + ": session " + id + " did not end by itself");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// A /proc file's text, or what was read of it: the process may end while we read, and
// a stream would throw on the failed read.
std::string proc_text(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::size_t status_field_kb(pid_t pid, std::string_view field) {
  std::istringstream f(proc_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

std::size_t rss_bytes(pid_t pid) { return status_field_kb(pid, "VmRSS") * 1024; }

// Private (unshared) resident bytes.
std::size_t private_bytes(pid_t pid) {
  std::istringstream f(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  std::size_t kb = 0;
  while (std::getline(f, line)) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      kb += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return kb * 1024;
}

// Processes whose command line holds every one of `parts`.
std::vector<pid_t> pids_with(const std::vector<std::string>& parts) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string cmd = proc_text(std::string("/proc/") + e->d_name + "/cmdline");
    bool all = !cmd.empty();
    for (const auto& p : parts) all = all && cmd.find(p) != std::string::npos;
    if (all) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class QuorlPeer : public Peer {
 public:
  // `name` and `binary`: another build of quorl-session (a baseline) as a peer of its own.
  explicit QuorlPeer(const std::string& dir, std::string name = "quorl", std::string binary = QUORL_SESSION_BIN)
      : name_(std::move(name)), binary_(std::move(binary)), run_(dir + "/run"), state_(dir + "/state") {
    daemon_ = spawn_background(cmd({"daemon", "--foreground"}));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (run(cmd({"ls"})).status != 0) {
      if (Clock::now() > deadline) die("quorl-session daemon did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One session throughout: the daemon leaves 30 s after its last one.
    create("keepalive", {self_exe(), "--hold"});
  }
  ~QuorlPeer() override {
    for (const auto& [name, id] : ids_) run(cmd({"kill", id}));
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
  }
  std::string name() const override { return name_; }

  void create(const std::string& name, const std::vector<std::string>& argv, std::uint16_t width = cols,
              std::uint16_t height = rows) override {
    auto c = cmd({"new", "--name", name});
    for (const auto& a : argv) {
      c.push_back("--argv");
      c.push_back(a);
    }
    // `new` takes the size of the terminal on its standard input.
    Pty size_source = Pty::open(width, height);
    const int slave = ::open(size_source.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    auto r = run_ok(c, slave);
    ::close(slave);
    size_source.close();
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    ids_[name] = r.out;
  }
  std::vector<std::string> attach_argv(const std::string& name) override { return cmd({"attach", ids_.at(name)}); }
  bool alive(const std::string& name) override {
    const auto it = ids_.find(name);
    if (it == ids_.end()) return false;
    if (run(cmd({"ls"})).out.find(it->second) != std::string::npos) return true;
    ids_.erase(it);
    return false;
  }
  void kill(const std::string& name) override { run(cmd({"kill", ids_.at(name)})); }
  std::optional<std::size_t> server_rss() override { return rss_bytes(daemon_); }

 private:
  std::vector<std::string> cmd(std::vector<std::string> rest) {
    std::vector<std::string> v = {binary_, "--runtime-dir", run_, "--state-dir", state_};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }
  std::string name_, binary_;
  std::string run_, state_;
  pid_t daemon_ = -1;
  std::map<std::string, std::string> ids_;
};

class TmuxPeer : public Peer {
 public:
  TmuxPeer() : socket_("quorl-bench-" + std::to_string(::getpid())) {
    run_ok(cmd({"-f", "/dev/null", "new-session", "-d", "-s", "keepalive", "-x", "120", "-y", "40", self_exe(),
                "--hold"}));
    run_ok(cmd({"set-option", "-g", "status", "off"}));
    run_ok(cmd({"set-option", "-g", "history-limit", std::to_string(history_rows)}));
    server_ = std::atoi(run_ok(cmd({"display-message", "-p", "-t", "keepalive", "#{pid}"})).out.c_str());
  }
  ~TmuxPeer() override { run(cmd({"kill-server"})); }
  std::string name() const override { return "tmux"; }
  std::string memory_note() const override { return "history-limit " + std::to_string(history_rows); }

  void create(const std::string& id, const std::vector<std::string>& argv, std::uint16_t c_ = cols,
              std::uint16_t r_ = rows) override {
    auto c = cmd({"new-session", "-d", "-s", id, "-x", std::to_string(c_), "-y", std::to_string(r_)});
    c.insert(c.end(), argv.begin(), argv.end());
    run_ok(c);
  }
  std::vector<std::string> attach_argv(const std::string& id) override {
    return cmd({"attach-session", "-t", "=" + id});
  }
  bool alive(const std::string& id) override { return run(cmd({"has-session", "-t", "=" + id})).status == 0; }
  void kill(const std::string& id) override { run(cmd({"kill-session", "-t", "=" + id})); }
  std::optional<std::size_t> server_rss() override { return rss_bytes(server_); }

 private:
  std::vector<std::string> cmd(std::vector<std::string> rest) {
    std::vector<std::string> v = {"tmux", "-L", socket_};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }
  std::string socket_;
  pid_t server_ = -1;
};

class ScreenPeer : public Peer {
 public:
  explicit ScreenPeer(const std::string& dir) : dir_(dir + "/screen") {
    ::mkdir(dir_.c_str(), 0700);
    g_extra_env.push_back("SCREENDIR=" + dir_);
  }
  ~ScreenPeer() override {
    for (const auto& [id, pid] : sessions()) ::kill(pid, SIGTERM);
  }
  std::string name() const override { return "screen"; }
  std::string memory_note() const override { return "scrollback " + std::to_string(history_rows); }

  void create(const std::string& id, const std::vector<std::string>& argv, std::uint16_t,
              std::uint16_t) override {
    std::vector<std::string> c = {"screen", "-c", "/dev/null", "-h", std::to_string(history_rows), "-d", "-m",
                                  "-S", id};
    c.insert(c.end(), argv.begin(), argv.end());
    run_ok(c);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!alive(id)) {
      if (Clock::now() > deadline) die("screen session " + id + " did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<std::string> attach_argv(const std::string& id) override {
    return {"screen", "-c", "/dev/null", "-A", "-x", id};
  }
  bool alive(const std::string& id) override { return sessions().count(id) != 0; }
  void kill(const std::string& id) override { run({"screen", "-S", id, "-X", "quit"}); }
  std::optional<std::size_t> session_memory(const std::string& id) override {
    const auto s = sessions();
    const auto it = s.find(id);
    if (it == s.end()) return std::nullopt;
    return private_bytes(it->second);
  }

 private:
  // Socket files are named PID.NAME.
  std::map<std::string, pid_t> sessions() {
    std::map<std::string, pid_t> out;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      const auto dot = n.find('.');
      if (dot == std::string::npos || dot == 0) continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(n.substr(0, dot).c_str()));
      if (pid > 0 && ::kill(pid, 0) == 0) out[n.substr(dot + 1)] = pid;
    }
    ::closedir(d);
    return out;
  }
  std::string dir_;
};

class DtachPeer : public Peer {
 public:
  explicit DtachPeer(const std::string& dir) : dir_(dir + "/dtach") { ::mkdir(dir_.c_str(), 0700); }
  ~DtachPeer() override {
    for (const pid_t pid : pids_with({"dtach", dir_})) ::kill(pid, SIGTERM);
  }
  std::string name() const override { return "dtach"; }
  std::string memory_note() const override { return "keeps no history"; }

  void create(const std::string& id, const std::vector<std::string>& argv, std::uint16_t,
              std::uint16_t) override {
    std::vector<std::string> c = {"dtach", "-n", sock(id), "-r", "none"};
    c.insert(c.end(), argv.begin(), argv.end());
    run_ok(c);
  }
  std::vector<std::string> attach_argv(const std::string& id) override {
    return {"dtach", "-a", sock(id), "-E", "-z", "-r", "none"};
  }
  bool alive(const std::string& id) override { return master(id).has_value(); }
  void kill(const std::string& id) override {
    if (const auto pid = master(id)) ::kill(*pid, SIGTERM);
  }
  std::optional<std::size_t> session_memory(const std::string& id) override {
    const auto pid = master(id);
    if (!pid) return std::nullopt;
    return private_bytes(*pid);
  }

 private:
  std::string sock(const std::string& id) const { return dir_ + "/" + id; }
  // The master process of a session: `dtach -n SOCKET ...`.
  std::optional<pid_t> master(const std::string& id) {
    const std::string s = sock(id);
    for (const pid_t pid : pids_with({"dtach", "-n", s + std::string(1, '\0')})) {
      char state = 0;
      const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
      if (state != 'Z' && state != 0) return pid;
    }
    return std::nullopt;
  }
  std::string dir_;
};

// The program straight in our pty: no session keeper at all.
class BarePty : public Peer {
 public:
  std::string name() const override { return "pty"; }
  bool bare() const override { return true; }
  void create(const std::string&, const std::vector<std::string>&, std::uint16_t, std::uint16_t) override {}
  std::vector<std::string> attach_argv(const std::string&) override { return {}; }
  bool alive(const std::string&) override { return false; }
  void kill(const std::string&) override {}
};

// ---- Measures --------------------------------------------------------------------

std::string g_self;
std::string g_dir;
int g_counter = 0;

std::string fresh_id(const std::string& what) { return what + std::to_string(++g_counter); }

// Types the go byte until the program's output starts.
void send_go(PtyChild& c, Drain& d) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::size_t before = d.bytes;
    if (::write(c.pty.master, &go_byte, 1) != 1) die("writing the go byte failed");
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until && d.bytes == before && !d.eof)
      drain_once(c.pty.master, d, std::chrono::milliseconds(50), false);
    if (d.bytes != before || d.eof) return;
  }
  die("the session program never started");
}

// Attached: a client in a pty we drain; time from the go byte until the
// client has ended (the program ended and everything reached the pty).
double attached_throughput(Peer& peer, const std::string& kind, std::size_t size) {
  const std::vector<std::string> program = {g_self, "--emit", kind, std::to_string(size), "--go", "tty"};
  const std::string id = fresh_id("att");
  PtyChild client;
  if (peer.bare()) {
    client = PtyChild::spawn(program);
  } else {
    peer.create(id, program);
    client = PtyChild::spawn(peer.attach_argv(id));
  }
  Drain d;
  drain_until_quiet(client.pty.master, d, quiet_after_output);
  const auto start = Clock::now();
  send_go(client, d);
  drain_to_eof(client.pty.master, d);
  const double s = seconds_since(start);
  client.pty.close();
  client.reap();
  if (!peer.bare()) peer.wait_gone(id);
  return s;
}

// Detached: no client; time from the go byte until the program has written
// everything into its pty. The bare pty's program writes into a pty we drain.
double detached_throughput(Peer& peer, const std::string& kind, std::size_t size) {
  const std::string id = fresh_id("det");
  const std::string go = make_fifo(g_dir, id + ".go");
  const std::string done = make_fifo(g_dir, id + ".done");
  const std::vector<std::string> program = {g_self, "--emit", kind, std::to_string(size), "--go", go, "--done", done};
  std::optional<PtyChild> bare;
  std::thread drainer;
  if (peer.bare()) {
    bare = PtyChild::spawn(program);
    drainer = std::thread([fd = bare->pty.master] {
      Drain d;
      while (!d.eof) drain_once(fd, d, std::chrono::milliseconds(1000), false);
    });
  } else {
    peer.create(id, program);
  }
  const int go_fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);  // the program is at its open
  if (go_fd < 0) die("open go fifo failed");
  const auto start = Clock::now();
  write_all(go_fd, &go_byte, 1);
  ::close(go_fd);
  wait_fifo_byte(done);
  const double s = seconds_since(start);
  if (bare) {
    drainer.join();
    bare->pty.close();
    bare->reap();
  } else {
    peer.wait_gone(id);
  }
  ::unlink(go.c_str());
  ::unlink(done.c_str());
  return s;
}

// A session whose program has printed a full screen after 10,000 lines.
std::string prepare_history_session(Peer& peer) {
  const std::string id = fresh_id("hist");
  const std::string done = make_fifo(g_dir, id + ".done");
  peer.create(id, {g_self, "--fill", std::to_string(attach_history_lines + rows), "--done", done});
  wait_fifo_byte(done);
  ::unlink(done.c_str());
  return id;
}

// Time from starting the client until the last byte of what it draws on
// attaching reaches its terminal (measured after it has been quiet).
double attach_latency(const std::vector<std::string>& argv, std::string* kept = nullptr, bool raw = false) {
  const auto start = Clock::now();
  PtyChild client = PtyChild::spawn(argv, raw);
  Drain d;
  drain_until_quiet(client.pty.master, d, quiet_after_output, kept != nullptr);
  const double s = d.bytes == 0 ? 0 : std::chrono::duration<double>(d.last - start).count();
  client.hang_up();
  if (kept) *kept = std::move(d.kept);
  return s;
}

// Keystroke echo: one key at a time through the client to a raw-mode program
// that writes it back; the time until it is seen in the client's terminal.
std::vector<double> echo_latencies(PtyChild& client, int keys) {
  static constexpr char cycle[] = "wxyz";
  std::vector<double> out;
  Drain d;
  drain_until_quiet(client.pty.master, d, quiet_after_output);
  for (int i = 0; i < keys; ++i) {
    const char key = cycle[i % 4];
    d.kept.clear();
    const auto start = Clock::now();
    if (::write(client.pty.master, &key, 1) != 1) die("typing failed");
    const auto deadline = start + std::chrono::seconds(5);
    while (d.kept.find(key) == std::string::npos) {
      drain_once(client.pty.master, d, std::chrono::milliseconds(100), true);
      if (Clock::now() > deadline || d.eof) die("an echo never came back");
    }
    out.push_back(std::chrono::duration<double>(d.last - start).count());
    drain_until_quiet(client.pty.master, d, std::chrono::milliseconds(3));
  }
  return out;
}

// ---- Driver ------------------------------------------------------------------------

struct Options {
  int runs = 5;
  std::size_t mb = 100;
  std::vector<std::string> peers = {"quorl", "tmux", "screen", "dtach", "pty"};
  std::vector<std::string> only = {"throughput", "attach", "echo", "memory"};
  std::string baseline;  // another quorl-session binary, measured as "base"
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Our own builds: quorl, and the baseline when one is given.
bool is_ours(const std::string& peer) { return peer == "quorl" || peer == "base"; }

bool installed(const std::string& program) {
  return run({"sh", "-c", "command -v " + program}).status == 0;
}

struct Results {
  std::map<std::string, std::map<std::string, std::vector<double>>> samples;  // measure -> peer -> values
  void add(const std::string& measure, const std::string& peer, double v) { samples[measure][peer].push_back(v); }
  double med(const std::string& measure, const std::string& peer) {
    return median(samples[measure][peer]);
  }
};

void print_ratio_table(Results& res, const std::vector<std::unique_ptr<Peer>>& peers,
                       const std::vector<std::string>& measures, const std::string& base, const std::string& unit,
                       double scale, int digits, const std::string& title) {
  std::vector<std::string> header = {"measure"};
  for (const auto& p : peers) header.push_back(p->name() + " " + unit);
  for (const auto& p : peers)
    if (p->name() != base) header.push_back(p->name() + "/" + base);
  Table t(header);
  for (const auto& m : measures) {
    if (!res.samples.count(m)) continue;
    std::vector<std::string> row = {m};
    for (const auto& p : peers) row.push_back(fixed(res.med(m, p->name()) * scale, digits));
    const double b = res.med(m, base);
    for (const auto& p : peers)
      if (p->name() != base) row.push_back(b > 0 ? fixed(res.med(m, p->name()) / b, 2) : "-");
    t.row(row);
  }
  t.print(title);
}

int run_main(const Options& opt) {
  g_self = self_exe();
  char tmpl[] = "/tmp/quorl-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  g_dir = tmpl;
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& p : opt.peers) {
    if (p == "quorl") {
      peers.push_back(std::make_unique<QuorlPeer>(g_dir + "/quorl"));
      if (!opt.baseline.empty()) peers.push_back(std::make_unique<QuorlPeer>(g_dir + "/base", "base", opt.baseline));
    } else if (p == "tmux" || p == "screen" || p == "dtach") {
      if (!installed(p)) {
        std::fprintf(stderr, "sessions: %s is not installed, skipped (scripts/setup installs it)\n", p.c_str());
        continue;
      }
      if (p == "tmux") peers.push_back(std::make_unique<TmuxPeer>());
      if (p == "screen") peers.push_back(std::make_unique<ScreenPeer>(g_dir));
      if (p == "dtach") peers.push_back(std::make_unique<DtachPeer>(g_dir));
    } else if (p == "pty") {
      peers.push_back(std::make_unique<BarePty>());
    } else {
      die("unknown peer " + p);
    }
  }
  const std::string base = has(opt.peers, "pty") ? "pty" : peers.front()->name();
  Results res;
  const std::size_t size = opt.mb * 1'000'000;

  // "throughput" runs all four rows; a row's own name runs that row alone, so
  // one row gets more runs in the same time.
  std::vector<std::array<const char*, 2>> measures;
  for (const auto& m : std::initializer_list<std::array<const char*, 2>>{
           {"attached_plain", "plain"}, {"attached_sgr", "sgr"}, {"detached_plain", "plain"}, {"detached_sgr", "sgr"}}) {
    if (has(opt.only, "throughput") || has(opt.only, m[0])) measures.push_back(m);
  }
  if (!measures.empty()) {
    for (int r = 0; r < opt.runs; ++r) {
      for (const auto& m : measures) {
        for (const auto& p : peers) {
          const bool attached = std::string_view(m[0]).starts_with("attached");
          const double s = attached ? attached_throughput(*p, m[1], size) : detached_throughput(*p, m[1], size);
          res.add(m[0], p->name(), s);
          std::fprintf(stderr, "  run %d %s %s: %.3f s\n", r + 1, m[0], p->name().c_str(), s);
        }
      }
    }
    for (const auto& m : measures)
      for (const auto& p : peers) {
        figure(std::string("sessions_") + m[0] + "_" + p->name(), static_cast<double>(size) / 1e6 / res.med(m[0], p->name()),
               "MB/s");
        if (p->name() != base)
          figure(std::string("sessions_") + m[0] + "_" + p->name() + "_vs_" + base,
                 res.med(m[0], p->name()) / res.med(m[0], base), "x", 2);
      }
  }

  if (has(opt.only, "attach")) {
    // Sessions are prepared once; each run attaches a new client to each.
    std::map<std::string, std::string> sessions;
    for (const auto& p : peers)
      if (!p->bare()) sessions[p->name()] = prepare_history_session(*p);
    // What our client draws, replayed by `cat` through a pty: the same bytes
    // with nothing to render them.
    std::string replay;
    const std::string replay_file = g_dir + "/replay.bytes";
    for (auto& p : peers) {
      if (p->name() != "quorl") continue;
      attach_latency(p->attach_argv(sessions["quorl"]), &replay);
      std::ofstream(replay_file, std::ios::binary) << replay;
      figure("sessions_attach_replay_size", static_cast<double>(replay.size()) / (1 << 20), "MiB", 2);
    }
    for (int r = 0; r < opt.runs; ++r) {
      for (const auto& p : peers) {
        if (p->bare()) {
          if (!replay.empty()) res.add("attach", "pty", attach_latency({"cat", replay_file}, nullptr, true));
          continue;
        }
        res.add("attach", p->name(), attach_latency(p->attach_argv(sessions[p->name()])));
      }
    }
    for (const auto& p : peers) {
      if (p->bare() && replay.empty()) continue;
      figure("sessions_attach_latency_" + (p->bare() ? std::string("cat") : p->name()), res.med("attach", p->name()) * 1e3,
             "ms", 2);
    }
    // The aim: within 1.5x of `cat` of the same bytes.
    for (const auto& p : peers)
      if (res.samples["attach"].count("pty") && is_ours(p->name()))
        figure("sessions_attach_latency_" + p->name() + "_vs_cat",
               res.med("attach", p->name()) / res.med("attach", "pty"), "x", 2);
    for (const auto& [peer, id] : sessions)
      for (const auto& p : peers)
        if (p->name() == peer) p->end(id);
  }

  if (has(opt.only, "echo")) {
    std::map<std::string, std::string> sessions;
    for (const auto& p : peers)
      if (!p->bare()) {
        sessions[p->name()] = fresh_id("echo");
        p->create(sessions[p->name()], {g_self, "--echo"});
      }
    for (int r = 0; r < opt.runs; ++r) {
      for (const auto& p : peers) {
        PtyChild client = p->bare() ? PtyChild::spawn({g_self, "--echo"}) : PtyChild::spawn(p->attach_argv(sessions[p->name()]));
        auto keys = echo_latencies(client, 100);
        for (const double v : keys) res.add("echo", p->name(), v);
        std::fprintf(stderr, "  run %d echo %s: %.0f us\n", r + 1, p->name().c_str(), median(keys) * 1e6);
        client.hang_up();
      }
    }
    for (const auto& p : peers) figure("sessions_echo_latency_" + p->name(), res.med("echo", p->name()) * 1e6, "us", 0);
    // The aim: no slower than dtach, the thinnest keeper, in the same run.
    for (const auto& p : peers)
      for (const std::string other : {"dtach", "tmux"})
        if (is_ours(p->name()) && res.samples["echo"].count(other))
          figure("sessions_echo_latency_" + p->name() + "_vs_" + other,
                 res.med("echo", p->name()) / res.med("echo", other), "x", 2);
    for (const auto& [peer, id] : sessions)
      for (const auto& p : peers)
        if (p->name() == peer) p->end(id);
  }

  if (has(opt.only, "memory")) {
    constexpr int idle_sessions = 16;
    constexpr int full_sessions = 4;
    Table t({"peer", "idle session KiB", "full session KiB", "how"});
    for (const auto& p : peers) {
      if (p->bare()) continue;
      std::vector<std::string> ids;
      const auto settle = [&] {
        // Resident memory settles once the last output has been consumed.
        std::size_t prev = 0;
        for (int i = 0; i < 200; ++i) {
          const std::size_t now = p->server_rss().value_or(0);
          if (now == prev) break;
          prev = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      };
      const auto per_session = [&](const std::vector<std::string>& of, std::size_t before) -> double {
        if (p->server_rss()) {
          settle();
          return (static_cast<double>(*p->server_rss()) - static_cast<double>(before)) / static_cast<double>(of.size());
        }
        std::vector<double> each;
        for (const auto& id : of) each.push_back(static_cast<double>(p->session_memory(id).value_or(0)));
        return median(each);
      };
      const std::size_t before_idle = p->server_rss().value_or(0);
      std::vector<std::string> idle;
      for (int i = 0; i < idle_sessions; ++i) {
        idle.push_back(fresh_id("idle"));
        p->create(idle.back(), {g_self, "--hold"}, 80, 24);
      }
      const double idle_bytes = per_session(idle, before_idle);
      const std::size_t before_full = p->server_rss().value_or(0);
      std::vector<std::string> full;
      for (int i = 0; i < full_sessions; ++i) {
        full.push_back(fresh_id("full"));
        const std::string done = make_fifo(g_dir, full.back() + ".done");
        p->create(full.back(), {g_self, "--fill", std::to_string(2 * history_rows), "--done", done}, 80, 24);
        wait_fifo_byte(done);
        ::unlink(done.c_str());
      }
      const double full_bytes = per_session(full, before_full);
      figure("sessions_memory_idle_" + p->name(), idle_bytes / 1024, "KiB");
      figure("sessions_memory_full_" + p->name(), full_bytes / 1024, "KiB");
      const std::string how = p->server_rss() ? "server RSS growth / sessions" : "private memory of its process";
      t.row({p->name(), fixed(idle_bytes / 1024, 1), fixed(full_bytes / 1024, 1),
             how + (p->memory_note().empty() ? "" : ", " + p->memory_note())});
      for (const auto& id : idle) p->end(id);
      for (const auto& id : full) p->end(id);
    }
    t.print("Memory per session (80x24 sessions; full = " + std::to_string(2 * history_rows) +
            " lines printed; quorl aims <= 48 KiB idle, < 9 MiB full)");
  }

  const std::string runs = " (median of " + std::to_string(opt.runs) + " runs)";
  if (!measures.empty())
    print_ratio_table(res, peers, {"attached_plain", "attached_sgr", "detached_plain", "detached_sgr"}, base, "s", 1, 3,
                      "Throughput: seconds for " + std::to_string(opt.mb) + " MB, ratio to the bare pty" + runs +
                          "; quorl aims <= 1.1x plain, <= 1.2x SGR");
  if (res.samples.count("attach"))
    print_ratio_table(res, peers, {"attach"}, base, "ms", 1e3, 2,
                      "Attach latency with 10,000 lines of history (pty = cat of quorl's replay bytes)" + runs +
                          "; quorl aims <= 1.5x");
  if (res.samples.count("echo"))
    print_ratio_table(res, peers, {"echo"}, base, "us", 1e6, 0,
                      "Keystroke echo latency (median of all keys of all runs); quorl aims <= dtach");
  peers.clear();
  run({"rm", "-rf", g_dir});
  return 0;
}

int main_dispatch(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const auto arg_after = [&](const std::string& flag) -> std::string {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == flag) return a[i + 1];
    return "";
  };
  if (!a.empty() && a[0] == "--emit" && a.size() >= 3)
    return role_emit(a[1], std::strtoull(a[2].c_str(), nullptr, 10), arg_after("--go"), arg_after("--done"));
  if (!a.empty() && a[0] == "--fill" && a.size() >= 2) return role_fill(std::atoi(a[1].c_str()), arg_after("--done"));
  if (!a.empty() && a[0] == "--echo") return role_echo();
  if (!a.empty() && a[0] == "--hold") {
    for (;;) ::pause();
  }
  Options opt;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--runs" && i + 1 < a.size()) {
      opt.runs = std::max(1, std::atoi(a[++i].c_str()));
    } else if (a[i] == "--mb" && i + 1 < a.size()) {
      opt.mb = static_cast<std::size_t>(std::max(1, std::atoi(a[++i].c_str())));
    } else if (a[i] == "--peers" && i + 1 < a.size()) {
      opt.peers = split(a[++i]);
    } else if (a[i] == "--only" && i + 1 < a.size()) {
      opt.only = split(a[++i]);
    } else if (a[i] == "--baseline" && i + 1 < a.size()) {
      opt.baseline = a[++i];
    } else {
      std::fprintf(stderr,
                   "usage: sessions [--runs N] [--mb SIZE] [--peers quorl,tmux,screen,dtach,pty]"
                   " [--only throughput,attach,echo,memory]"
                   " [--baseline QUORL_SESSION]\n"
                   "  --only also takes one row of throughput: attached_plain, attached_sgr, detached_plain,"
                   " detached_sgr\n");
      return 2;
    }
  }
  if (opt.peers.empty()) die("no peer");
  return run_main(opt);
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) { return quorl::bench::main_dispatch(argc, argv); }
