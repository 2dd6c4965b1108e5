// Starting a session: the pty, the child in a new session with the pty as its
// controlling terminal, the objects other threads reach it through, and its
// thread. Everything the child needs is built before fork; between fork and
// exec the child makes only async-signal-safe calls and reports a failure as
// an errno through a close-on-exec pipe.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/io_error.hpp"
#include "base/process_setup.hpp"
#include "base/program_path.hpp"
#include "daemon/ledger.hpp"
#include "daemon/login_shell.hpp"
#include "daemon/session.hpp"
#include "proto/debug_text.hpp"

extern char** environ;

namespace quorl::daemon::session {
namespace {

// Variables that name the terminal window the session was first opened in;
// they would be wrong for every later attach.
constexpr std::string_view removed_env_names[] = {"QUORL_SURFACE_ID", "QUORL_SECURE_INPUT_SOCKET"};
constexpr std::string_view session_id_env_name = "QUORL_SESSION_ID";
// The close-on-exec loop of kernels without close_range stops here.
constexpr rlim_t cloexec_loop_max_fd = 1 << 20;
constexpr unsigned close_range_cloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

struct Pty {
  base::UniqueFd master;  // close-on-exec, non-blocking
  base::UniqueFd slave;   // close-on-exec, not our controlling terminal
};

expected<Pty, std::string> open_pty(std::uint16_t cols, std::uint16_t rows) {
  const auto failed = [](int err) { return unexpected("openpty failed: " + base::errno_name_and_description(err)); };
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return failed(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return failed(errno);
  char name[128];
  if (const int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) return failed(err);
  // O_NOCTTY: a daemon that leads a session with no terminal would otherwise
  // take this one, and the child's TIOCSCTTY would then fail.
  base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return failed(errno);
  const winsize size{.ws_row = rows, .ws_col = cols, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(slave.get(), TIOCSWINSZ, &size) != 0) return failed(errno);
  // The terminal speaks only UTF-8: without this, an erase of a typed "é" in
  // a line being read leaves its first byte in the line.
  termios attrs{};
  if (::tcgetattr(slave.get(), &attrs) != 0) return failed(errno);
  attrs.c_iflag |= IUTF8;
  if (::tcsetattr(slave.get(), TCSANOW, &attrs) != 0) return failed(errno);
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unexpected("set pty master nonblocking: " + base::errno_name_and_description(errno));
  }
  return Pty{.master = std::move(master), .slave = std::move(slave)};
}

// Name/value pairs in order; setting a name keeps its first place.
class Environment {
 public:
  void set(std::string_view name, std::string_view value) {
    const auto [it, inserted] = index_.try_emplace(std::string(name), vars_.size());
    if (inserted) {
      vars_.push_back(Var{.name = std::string(name), .value = std::string(value), .removed = false});
    } else {
      vars_[it->second].value = value;
    }
  }
  void remove(std::string_view name) {
    const auto it = index_.find(std::string(name));
    if (it == index_.end()) return;
    vars_[it->second].removed = true;
    index_.erase(it);
  }
  [[nodiscard]] const std::string* get(std::string_view name) const {
    const auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &vars_[it->second].value;
  }
  // "name=value" strings, in order.
  [[nodiscard]] std::vector<std::string> block() const {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& var : vars_) {
      if (!var.removed) out.push_back(var.name + "=" + var.value);
    }
    return out;
  }
  [[nodiscard]] bool has_nul() const {
    return std::ranges::any_of(vars_, [](const Var& v) {
      return !v.removed && (v.name.find('\0') != std::string::npos || v.value.find('\0') != std::string::npos);
    });
  }

 private:
  struct Var {
    std::string name;
    std::string value;
    bool removed;
  };
  std::vector<Var> vars_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The daemon's own environment, then the spec's pairs (a later name replaces
// an earlier one), then the session id, without the window's variables.
Environment session_environment(const proto::control::SessionSpec& spec) {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    env.set(pair.substr(0, eq), pair.substr(eq + 1));
  }
  for (const auto& [name, value] : spec.env) env.set(name, value);
  env.set(session_id_env_name, spec.id);
  for (const auto name : removed_env_names) env.remove(name);
  return env;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A name without a slash is looked up in the session's own PATH, as execvp
// would in the child: relative PATH entries count from the session's working
// directory.
expected<std::string, int> resolve_program(const std::string& program, const Environment& env,
                                           const std::string& cwd) {
  const std::string* path_value = env.get("PATH");
  return base::find_program(program,
                            path_value != nullptr ? std::optional<std::string_view>(*path_value) : std::nullopt, cwd);
}

// Pointers into strings the parent keeps alive across fork.
std::vector<char*> c_vector(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child does, prepared before fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the daemon's own
  int stdio[3];     // slave copies for 0, 1 and 2
  int error_fd;     // write end of the close-on-exec error pipe
  std::optional<rlimit> nofile;
  int cloexec_loop_end;
};

// Async-signal-safe from here to exec.
[[noreturn]] void child_fail(int error_fd) noexcept {
  const int err = errno;
  (void)!::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

void mark_cloexec_above_stdio(int loop_end) noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, close_range_cloexec) == 0) return;
#endif
  // Older kernels (ENOSYS, or EINVAL for the flag).
  for (int fd = 3; fd < loop_end; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  for (int target = 0; target < 3; ++target) {
    const int source = plan.stdio[target];
    if (source == target) {
      // dup2 onto itself would leave close-on-exec set.
      if (::fcntl(target, F_SETFD, 0) != 0) child_fail(plan.error_fd);
    } else if (::dup2(source, target) < 0) {
      child_fail(plan.error_fd);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan.error_fd);
  base::restore_child_signals();
  if (::setsid() < 0) child_fail(plan.error_fd);
  if (::ioctl(0, TIOCSCTTY, 0) != 0) child_fail(plan.error_fd);
  if (plan.nofile) (void)::setrlimit(RLIMIT_NOFILE, &*plan.nofile);
  mark_cloexec_above_stdio(plan.cloexec_loop_end);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(plan.error_fd);
}

std::string spawn_failed(const std::string& program, const std::string& why) {
  return "spawn " + proto::control::quote_text(program) + " failed: " + why;
}

expected<base::UniqueFd, std::string> dup_cloexec(int fd) {
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return unexpected(base::IoError::last_os_error().to_string());
  return copy;
}

int cloexec_loop_end() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return static_cast<int>(std::min(limit.rlim_cur, cloexec_loop_max_fd));
}

// Starts the program; returns its pid once exec has succeeded (the error pipe
// closed empty), or the "spawn {:?} failed: {}" text with the child reaped.
expected<pid_t, std::string> start_child(std::vector<std::string> argv, const Environment& env,
                                          const std::optional<std::string>& cwd, int slave,
                                          const std::optional<rlimit>& nofile) {
  const std::string& program = argv.front();
  const auto nul = base::IoError::custom(base::IoErrorKind::InvalidInput, "nul byte found in provided data");
  // The C interface would silently cut such a string.
  if (std::ranges::any_of(argv, has_nul) || env.has_nul() || (cwd && has_nul(*cwd))) {
    return unexpected(spawn_failed(program, nul.to_string()));
  }
  // Relative entries of PATH are found from the directory the program will
  // run in; a relative one of those is taken from ours, as the child's chdir
  // takes it, so the path found is the one executed after that chdir.
  const bool absolute = cwd && cwd->starts_with('/');
  auto path = resolve_program(program, env, absolute ? *cwd : base::current_dir() + (cwd ? "/" + *cwd : ""));
  if (!path) return unexpected(spawn_failed(program, base::IoError::from_errno(path.error()).to_string()));

  // A first and a second duplicate of the slave for input and output; the
  // slave itself for errors.
  auto in = dup_cloexec(slave);
  if (!in) return unexpected(in.error());
  auto out = dup_cloexec(slave);
  if (!out) return unexpected(out.error());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return unexpected(spawn_failed(program, base::IoError::last_os_error().to_string()));
  }
  base::UniqueFd error_read(pipe_fds[0]);
  base::UniqueFd error_write(pipe_fds[1]);

  std::vector<std::string> env_block = env.block();
  std::vector<char*> c_argv = c_vector(argv);
  std::vector<char*> c_envp = c_vector(env_block);
  const ChildPlan plan{
      .path = path->c_str(),
      .argv = c_argv.data(),
      .envp = c_envp.data(),
      .cwd = cwd ? cwd->c_str() : nullptr,
      .stdio = {in->get(), out->get(), slave},
      .error_fd = error_write.get(),
      .nofile = nofile,
      .cloexec_loop_end = cloexec_loop_end(),
  };
  // vfork: the child borrows the daemon's memory until exec instead of copying
  // its page tables, so starting a program costs the same however large the
  // daemon has grown, and the daemon's other threads take no copy-on-write
  // faults meanwhile. The child touches only the plan, its own stack and its
  // own copies of the descriptor table, signal dispositions and limits.
  const pid_t pid = ::vfork();
  if (pid < 0) return unexpected(spawn_failed(program, base::IoError::last_os_error().to_string()));
  if (pid == 0) run_child(plan);

  error_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child_errno)) return pid;  // closed empty by exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return unexpected(spawn_failed(program, base::IoError::from_errno(child_errno).to_string()));
}

}  // namespace

void kill_and_reap(pid_t pid) noexcept {
  if (pid <= 0) return;
  (void)::kill(pid, SIGKILL);
  (void)::killpg(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

expected<void, std::string> start_session_thread(SessionThread thread, StartupReceiver startup) {
  std::string name = "session-" + thread.id;
  if (name.size() > 15) name.resize(15);  // the kernel's limit; cut bytes, never fail
  // 0 for an adopted program, which is not ours to end.
  const pid_t owned_pid = thread.child.is_owned() ? thread.child.pid() : 0;
  try {
    std::thread([bundle = std::move(thread), name = std::move(name)]() mutable noexcept {
      (void)::pthread_setname_np(::pthread_self(), name.c_str());
      session_thread(std::move(bundle));
    }).detach();
  } catch (const std::system_error& e) {
    // Nobody else will ever end a child whose thread never ran.
    kill_and_reap(owned_pid);
    return unexpected("spawn session thread: " + base::IoError::from_errno(e.code().value()).to_string());
  } catch (const std::bad_alloc&) {
    kill_and_reap(owned_pid);
    return unexpected("spawn session thread: " + base::IoError::from_errno(ENOMEM).to_string());
  }
  auto report = startup.recv();
  if (!report) return unexpected(std::string("session thread died during startup"));
  if (!*report) return unexpected("terminal init failed: " + report->error());
  return {};
}

expected<state::SessionEntry, std::string> spawn_session(const std::shared_ptr<state::Shared>& shared,
                                                         const proto::control::SessionSpec& spec) {
  const auto [cols, rows] = shared->size_clamps.clamp(spec.id, {.cols = spec.cols, .rows = spec.rows});
  auto pty = open_pty(cols, rows);
  if (!pty) return unexpected(pty.error());

  std::vector<std::string> argv;
  if (spec.argv && !spec.argv->empty()) {
    argv = *spec.argv;
  } else {
    auto login = login_shell::default_session_argv();
    if (!login) return unexpected(login.error());
    argv = std::move(*login);
  }
  auto pid = start_child(std::move(argv), session_environment(spec), spec.cwd, pty->slave.get(),
                         shared->session_nofile_limit());
  // Only the child holds the slave from here on, whichever way this ends.
  pty->slave.reset();
  if (!pid) return unexpected(pid.error());

  // The child runs; a failure from here on must not leave it behind.
  const auto abandon = [&](std::string text) {
    kill_and_reap(*pid);
    return unexpected(std::move(text));
  };
  base::UniqueFd entry_master(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!entry_master) return abandon("dup pty master failed: " + base::IoError::last_os_error().to_string());
  auto wake = make_wake_pipe();
  if (!wake) return abandon(wake.error());
  auto mailbox = std::make_shared<SessionMailbox>(std::move(wake->write));
  auto input = std::make_shared<SessionInput>();
  const std::uint64_t created_at_ms = ledger::now_unix_ms();
  auto [startup_tx, startup_rx] = base::make_oneshot<StartupResult>();
  auto [token_tx, token_rx] = base::make_oneshot<std::monostate>();

  SessionThread bundle{
      .startup_result = std::move(startup_tx),
      .start_token = std::move(token_rx),
      .id = spec.id,
      .state_dir = shared->state_dir(),
      .replay_seed = {},
      .child = SessionChild{SessionChild::Owned{.pid = *pid}},
      .shared = shared,
      .mailbox = mailbox,
      .input = input,
      .master = std::move(pty->master),
      .wake_read = std::move(wake->read),
      .cols = cols,
      .rows = rows,
      // Fixed for the session's life; a later change of the default is for new sessions.
      .record_history = shared->history_enabled.load(std::memory_order_acquire),
      .created_at_ms = created_at_ms,
  };
  // A thread that cannot start ends the child itself; one that fails to make
  // its terminal kills and reaps it.
  if (auto started = start_session_thread(std::move(bundle), std::move(startup_rx)); !started) {
    return unexpected(started.error());
  }

  state::SessionEntry entry;
  entry.start = std::move(token_tx);
  entry.id = spec.id;
  entry.name = spec.name;
  entry.cwd = spec.cwd;
  entry.mailbox = std::move(mailbox);
  entry.master = std::make_shared<const base::UniqueFd>(std::move(entry_master));
  entry.input = std::move(input);
  entry.created_at_ms = created_at_ms;
  entry.pid = static_cast<std::uint32_t>(*pid);
  entry.attached_clients = 0;
  return entry;
}

}  // namespace quorl::daemon::session
