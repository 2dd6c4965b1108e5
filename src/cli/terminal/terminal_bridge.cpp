// Two threads: the main thread reads frames and writes output, and while it
// waits for them it turns what the user types into input frames; the signal
// thread turns the self-pipe's bytes into Resize messages, a stop and a return
// to raw mode, or the end of the process. The two share one writer, one whole
// frame per hold of its mutex.
//
// Keys and their echo go through the one thread, as through dtach's client: it
// has just run when the echo comes, where a separate stdin thread left the
// echo to wake a thread idle since the key before (about a tenth of a key's
// round trip on a virtual machine).
#include "cli/terminal/terminal_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "cli/terminal/secure_input_notify.hpp"
#include "cli/terminal/window_size.hpp"
#include "proto/cbor_decode.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/frame.hpp"

namespace quorl::quorl_session::commands {
namespace {

using proto::control::SessionEvent;
using proto::frame::FrameType;

// Input frames carry at most this much: one read of standard input each, so
// keystrokes are never held back to fill a buffer.
constexpr std::size_t stdin_chunk_bytes = 4096;
// Output and replay payloads go to the terminal in pieces of at most this much.
constexpr std::size_t output_chunk_bytes = 65'536;

constexpr char winch_byte = 'w';
constexpr char terminate_byte = 'q';
constexpr char stop_byte = 's';
constexpr char continue_byte = 'c';

// Signals whose default action ends the process: each ends the bridge as SIGTERM
// does, with the terminal put back first, so it is never left raw. So do the
// real-time signals (installed by range). SIGKILL cannot be caught, and faults
// (SIGSEGV and the like) keep their own handling.
constexpr std::array terminating_signals{SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                                         SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR, SIGIO,
#ifdef SIGSTKFLT
                                         SIGSTKFLT
#endif
};

// --- process-wide state of signal handling ----------------------------------
// Signal handlers can reach nothing else, and the signal thread ends the process
// from outside `run`. Both stay trivially destructible: the process may end
// through exit() while the detached threads still run.

// Write end of the signal self-pipe; -1 until the bridge sets it, never reset.
constinit std::atomic<int> signal_pipe_write{-1};

// Standard input's settings from before raw mode, for whichever restores first:
// the main thread's guard or the signal thread on its way out.
struct SavedTermios {
  std::mutex mutex;
  std::optional<termios> settings;
};
constinit SavedTermios saved_termios{};
static_assert(std::is_trivially_destructible_v<SavedTermios>);

void apply_to_stdin(const termios& settings) noexcept { (void)::tcsetattr(0, TCSANOW, &settings); }

std::optional<termios> take_saved_termios() {
  std::lock_guard lock(saved_termios.mutex);
  return std::exchange(saved_termios.settings, std::nullopt);
}

termios raw_from(const termios& settings) {
  termios raw = settings;
  ::cfmakeraw(&raw);
  return raw;
}

// Applies the saved settings (`raw`: their raw form) while the bridge still
// owns the terminal. Under the mutex, so it can never follow the final restore,
// which takes the saved copy before it applies its own.
void apply_saved_termios(bool raw) {
  std::lock_guard lock(saved_termios.mutex);
  if (saved_termios.settings) apply_to_stdin(raw ? raw_from(*saved_termios.settings) : *saved_termios.settings);
}

// Raw mode for the life of the bridge, when standard input is a terminal.
class RawModeGuard {
 public:
  static RawModeGuard enter() {
    termios before{};
    if (::tcgetattr(0, &before) != 0) return RawModeGuard(std::nullopt);  // not a terminal
    const termios raw = raw_from(before);
    // Saved and switched in one hold of the mutex: a terminate signal puts the
    // settings back before the switch (harmless) or after it, never between.
    std::lock_guard lock(saved_termios.mutex);
    saved_termios.settings = before;
    if (::tcsetattr(0, TCSANOW, &raw) != 0) {
      saved_termios.settings.reset();
      return RawModeGuard(std::nullopt);
    }
    return RawModeGuard(before);
  }

  RawModeGuard(RawModeGuard&& other) noexcept : saved_(std::exchange(other.saved_, std::nullopt)) {}
  RawModeGuard& operator=(RawModeGuard&&) = delete;
  ~RawModeGuard() { restore(); }

  // Puts the settings back and forgets the process-wide copy (once), in one
  // hold of the mutex: a terminate signal meanwhile finds either the copy or
  // the terminal already restored, and the signal thread can no longer switch
  // raw mode on again afterwards.
  void restore() noexcept {
    if (!saved_) return;
    try {
      std::lock_guard lock(saved_termios.mutex);
      apply_to_stdin(*saved_);
      saved_termios.settings.reset();
    } catch (...) {
      // A broken mutex: the signal thread cannot use the copy either.
      apply_to_stdin(*saved_);
    }
    saved_.reset();
  }

 private:
  explicit RawModeGuard(std::optional<termios> saved) : saved_(saved) {}
  std::optional<termios> saved_;
};

// The write side of the connection, shared by the signal thread and (until it
// leaves) the main thread.
class SharedFrameWriter {
 public:
  explicit SharedFrameWriter(base::UniqueFd fd) : fd_(std::move(fd)) {}

  expected<void, proto::error::ProtoError> write_frame(FrameType type, std::span<const std::uint8_t> payload) {
    // Held across the three writes of one frame, so frames from the two
    // sending threads never interleave; nothing else is held with it.
    std::lock_guard lock(mutex_);
    return proto::frame::FrameWriter(fd_.get()).write_frame(type, payload);
  }

 private:
  std::mutex mutex_;
  const base::UniqueFd fd_;
};

// Starts a thread that is never joined; the process may end while it runs.
template <class F>
bool start_detached(F&& body) noexcept {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// One read of standard input, sent as one input frame. False once input has
// ended or failed, or the connection no longer takes it: only typing stops,
// the session and its output go on.
bool forward_stdin(SharedFrameWriter& writer) {
  std::array<std::uint8_t, stdin_chunk_bytes> buf;
  const ssize_t n = ::read(0, buf.data(), buf.size());
  // Taken meanwhile by someone else (a stopped job's shell): wait again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  return writer.write_frame(FrameType::Input, {buf.data(), static_cast<std::size_t>(n)}).has_value();
}

// Sends the window's current size; false when the connection cannot take it.
bool send_resize(SharedFrameWriter& writer) {
  const auto size = terminal_window_size();
  if (!size) return true;  // nothing to tell: the size options and 80x24 play no part here
  auto payload = proto::control::encode_control(ControlMsg::Resize{.cols = size->cols, .rows = size->rows});
  return payload && writer.write_frame(FrameType::Control, *payload);
}

// Sends resizes for the signal thread: a send waits as long as the
// connection does (a daemon that stopped reading), and the signal thread must
// stay free to end the process on a terminate signal. Requests made while a
// send waits come down to one, with the size of that moment.
class ResizeSender {
 public:
  explicit ResizeSender(std::shared_ptr<SharedFrameWriter> writer) : writer_(std::move(writer)) {}

  void request() {
    {
      std::lock_guard lock(mutex_);
      wanted_ = true;
    }
    wanted_cv_.notify_one();
  }

  // Until the connection no longer takes a resize.
  void run() noexcept {
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          wanted_cv_.wait(lock, [&] { return wanted_; });
          wanted_ = false;
        }
        if (!send_resize(*writer_)) return;
      }
    } catch (...) {
      base::log_current_exception("quorl-session attach: resize thread");
    }
  }

 private:
  const std::shared_ptr<SharedFrameWriter> writer_;
  std::mutex mutex_;
  std::condition_variable wanted_cv_;
  bool wanted_ = false;
};

void install_handler(int signo, void (*handler)(int)) noexcept {
  struct sigaction action{};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  // Restarted calls: the threads' waits and reads must not fail because
  // a window changed.
  action.sa_flags = SA_RESTART;
  (void)::sigaction(signo, &action, nullptr);
}

// What a session's program may have switched on in the user's terminal (the
// replay switches on whatever the session's terminal has on), back at its
// default once the bridge ends, so the shell the user comes back to gets no
// mouse reports, hidden cursor or alternate screen. CAN first ends a sequence
// the output stopped in the middle of. The cursor must stay where the user's
// shell expects it: the margins, whose reset homes the cursor, are reset
// between a save and a restore on the alternate screen, and leaving that
// screen puts back the main screen's cursor, which entering it has just saved
// when the main screen was on (DECSC alone would not do: a terminal restores
// the cursor of the last entry to the alternate screen instead); a terminal
// without that screen keeps the cursor through the save and restore. Origin
// mode stays as the session left it: switching it off homes the cursor, and
// within full margins it changes nothing. Attributes and character sets come
// after, as leaving the alternate screen restores them with the cursor.
constexpr std::string_view session_modes_off =
    "\x18"
    "\x1b[?1049h\x1b" "7\x1b[?69l\x1b[r\x1b" "8\x1b[?1049l"
    "\x1b[0m\x1b(B\x0f"
    "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?1004l\x1b[?2004l\x1b[?2026l\x1b[?2031l\x1b[?2048l"
    "\x1b[?1l\x1b>\x1b[?66l\x1b[4l\x1b[?5l\x1b[?7h\x1b[?25h\x1b[0 q"
    "\x1b[=0;1u\x1b[>4;0m";

// A terminal that takes nothing for half a second does not hold up the end
// of the process; one that reads slowly (a slow link, whose room comes back a
// buffer at a time) still gets the reset, and once part of it is out, the rest
// is waited for longer: cut short, it could leave the terminal on the
// alternate screen. The writes go through a non-blocking description of the
// terminal of our own: the one shared with the user's shell stays blocking.
void switch_session_modes_off(int out = STDOUT_FILENO) noexcept {
  if (::isatty(out) != 1) return;
  std::array<char, 32> path{};
  (void)std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", out);
  const base::UniqueFd own(::open(path.data(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!own) {
    pollfd pfd{.fd = out, .events = POLLOUT, .revents = 0};
    if (::poll(&pfd, 1, 100) != 1 || (pfd.revents & POLLOUT) == 0) return;
    (void)!::write(out, session_modes_off.data(), session_modes_off.size());
    return;
  }
  const int fd = own.get();
  std::string_view left = session_modes_off;
  auto progress = std::chrono::steady_clock::now();
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
      progress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    const auto patience = std::chrono::milliseconds(left.size() == session_modes_off.size() ? 500 : 3000);
    if (std::chrono::steady_clock::now() - progress >= patience) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Set while the main thread is inside a write of the session's output.
std::atomic<bool> writing_output{false};
// That thread, once known: a write that a slow terminal holds for seconds is
// cut short by a signal, so that the reset can follow it.
std::atomic<pthread_t> output_thread{};
std::atomic<bool> output_thread_known{false};
void on_interrupt(int) {}

// Ending on a signal while the main thread writes output: the session's bytes
// written after the reset would switch its modes on again (the alternate
// screen, mouse reports) in the user's shell. Standard output goes to
// /dev/null for the main thread, and the terminal, returned, takes the reset
// once a write begun before is inside it: there the terminal keeps that write
// whole and ahead of ours, and getting there takes microseconds.
int shut_off_session_output() noexcept {
  const int terminal = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool shut = terminal >= 0 && null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0;
  if (null >= 0) ::close(null);
  if (!shut) {
    if (terminal >= 0) ::close(terminal);
    return STDOUT_FILENO;
  }
  for (int waited_ms = 0; waited_ms < 20 && writing_output.load(); ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Still inside: the terminal takes the write slowly and holds back every
  // other writer meanwhile. Cut short, it returns what went out, and the rest
  // goes to /dev/null (CAN, first in the reset, ends a sequence cut in two).
  if (writing_output.load() && output_thread_known.load()) (void)::pthread_kill(output_thread.load(), SIGURG);
  return terminal;
}

// Taken by whichever thread ends the process, and never given back: a signal
// that comes while the main thread ends on its own (the session exited, the
// connection closed) must not cut that ending short, nor the other way round.
std::mutex ending;
static_assert(std::is_trivially_destructible_v<std::mutex>, "held while the process ends");

[[noreturn]] void end_on_terminate_signal() noexcept {
  ending.lock();
  std::optional<termios> settings;
  try {
    settings = take_saved_termios();
  } catch (...) {
  }
  switch_session_modes_off(shut_off_session_output());
  if (settings) apply_to_stdin(*settings);
  ::_exit(bridge_lost_status);
}

void on_stop(int);

// SIGTSTP: the terminal as it was before raw mode, then the stop itself, with
// the default action so the shell sees a job stopped by SIGTSTP.
void stop_with_terminal_restored() {
  apply_saved_termios(false);
  struct sigaction deflt{};
  deflt.sa_handler = SIG_DFL;
  ::sigemptyset(&deflt.sa_mask);
  (void)::sigaction(SIGTSTP, &deflt, nullptr);
  (void)::raise(SIGTSTP);  // returns once the process is continued
  install_handler(SIGTSTP, on_stop);
  // In an orphaned process group the kernel drops the stop and nothing will
  // continue us: raw mode again at once (SIGCONT repeats it, with the size).
  apply_saved_termios(true);
}

void run_signal_thread(const std::shared_ptr<SharedFrameWriter>& writer, base::UniqueFd read_end) noexcept {
  try {
    auto resizer = std::make_shared<ResizeSender>(writer);
    const bool resizer_runs = start_detached([resizer] { resizer->run(); });
    // Without its thread, the size goes out from here, as long as that waits.
    const auto resize = [&] {
      if (resizer_runs) {
        resizer->request();
        return true;
      }
      return send_resize(*writer);
    };
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(read_end.get(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      switch (byte) {
        case terminate_byte: end_on_terminate_signal();
        case stop_byte: stop_with_terminal_restored(); break;
        case continue_byte:
          // Back from a stop: the shell has the terminal in its own modes and
          // the window may have changed meanwhile.
          apply_saved_termios(true);
          if (!resize()) return;
          break;
        default:
          if (!resize()) return;
      }
    }
  } catch (...) {
    base::log_current_exception("quorl-session attach: signal thread");
  }
}

// Only async-signal-safe work here: one load, one write.
void write_signal_byte(char byte) noexcept {
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load();
  if (fd >= 0) (void)::write(fd, &byte, 1);  // pipe full or closed: the byte is lost
  errno = saved_errno;
}
void on_winch(int) { write_signal_byte(winch_byte); }
void on_terminate(int) { write_signal_byte(terminate_byte); }
void on_stop(int) { write_signal_byte(stop_byte); }
void on_continue(int) { write_signal_byte(continue_byte); }

// The self-pipe, its thread and the handlers. Without a pipe or a thread the
// bridge runs without signal handling (the signals keep their defaults).
void start_signal_handling(const std::shared_ptr<SharedFrameWriter>& writer) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return;
  // The reader starts before any handler exists, so a terminate signal never
  // lands in a pipe that nobody reads.
  if (!start_detached([writer, read_end = std::move(read_end)]() mutable {
        run_signal_thread(writer, std::move(read_end));
      })) {
    return;
  }
  signal_pipe_write.store(write_end.release());
  output_thread.store(::pthread_self());
  output_thread_known.store(true);
  {
    // Not restarted: it is there to end a write.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    ::sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGURG, &action, nullptr);
  }
  install_handler(SIGWINCH, on_winch);
  for (const int signo : terminating_signals) install_handler(signo, on_terminate);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) install_handler(signo, on_terminate);
  install_handler(SIGTSTP, on_stop);
  install_handler(SIGCONT, on_continue);
}

expected<void, CommandError> remove_timeouts(int fd) {
  const timeval none{};
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &none, sizeof none) != 0) {
      return unexpected(CommandError::io(base::IoError::last_os_error()));
    }
  }
  return {};
}

// A control frame's effect: ignored unless it is one of the two events.
std::optional<std::uint8_t> handle_control(std::span<const std::uint8_t> payload,
                                           std::optional<SecureInputNotifier>& notifier) {
  auto msg = proto::control::decode_control(payload);
  if (!msg) return std::nullopt;
  const auto* event = msg->get_if<ControlMsg::Event>();
  if (event == nullptr) return std::nullopt;
  // The ids are not compared: a connection is attached to one session only.
  if (std::holds_alternative<SessionEvent::Exited>(event->event.value)) return bridge_session_exited_status;
  if (const auto* password = std::get_if<SessionEvent::PasswordInput>(&event->event.value)) {
    if (notifier) notifier->notify(password->active);
  }
  return std::nullopt;
}

// Standard output can share an open file that another program left
// non-blocking; a full terminal then answers EAGAIN, which means wait, not fail.
bool write_to_stdout(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    writing_output.store(true);
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    writing_output.store(false);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Copies `len` payload bytes from the connection to standard output as they
// arrive, so a replay of megabytes is on the terminal while the rest is still
// on its way. False when either side fails.
bool stream_to_stdout(proto::frame::FrameStreamReader& reader, std::size_t len) {
  while (len > 0) {
    auto some = reader.read_some(len);
    if (!some) return false;
    // Written straight through: no buffer of ours to flush.
    if (!write_to_stdout(*some)) return false;
    len -= some->size();
  }
  return true;
}

// Frames from the connection until the session exits (0) or the connection or
// standard output fails (2).
std::uint8_t run_main_loop(int conn, SharedFrameWriter& writer, std::optional<SecureInputNotifier>& notifier) {
  proto::frame::FrameStreamReader reader(conn, output_chunk_bytes);
  reader.also_watch(0, [&writer] { return forward_stdin(writer); });
  for (;;) {
    auto head = reader.read_head();
    if (!head) return bridge_lost_status;
    switch (head->type) {
      case FrameType::Output:
      case FrameType::Replay:
        if (!stream_to_stdout(reader, head->payload_len)) return bridge_lost_status;
        break;
      case FrameType::Control: {
        auto payload = reader.read_payload(head->payload_len);
        if (!payload) return bridge_lost_status;
        if (auto status = handle_control(*payload, notifier)) return *status;
        break;
      }
      case FrameType::Input:
        if (!reader.read_payload(head->payload_len)) return bridge_lost_status;
        break;
    }
  }
}

}  // namespace

expected<std::uint8_t, CommandError> run_terminal_bridge(DaemonClient client, std::string_view session_id) {
  auto notifier = SecureInputNotifier::from_env(session_id);
  base::UniqueFd conn = std::move(client).release_socket();
  // An idle session must never time the bridge out.
  if (auto removed = remove_timeouts(conn.get()); !removed) return unexpected(std::move(removed.error()));

  base::UniqueFd write_side(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!write_side) return unexpected(CommandError::io(base::IoError::last_os_error()));
  auto writer = std::make_shared<SharedFrameWriter>(std::move(write_side));
  // The handlers are in place before raw mode, so no signal can end or stop
  // the process with the terminal left raw.
  start_signal_handling(writer);
  RawModeGuard raw_mode = RawModeGuard::enter();

  const std::uint8_t status = run_main_loop(conn.get(), *writer, notifier);
  ending.lock();  // the process ends with this thread's status, or in the signal's ending
  // The application is told the prompt is gone when the connection is; an
  // exited session has nothing left to type into.
  if (status == bridge_lost_status && notifier && notifier->last_sent() == true) notifier->notify(false);
  conn.reset();
  writer.reset();  // the duplicate closes with the last thread's reference
  switch_session_modes_off();
  raw_mode.restore();
  return status;
}

}  // namespace quorl::quorl_session::commands
