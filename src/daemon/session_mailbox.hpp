// How other threads reach a session thread: the input queue (bytes waiting for
// the pty master), the request mailbox with its wake pipe, the start token, and
// the types a pause for a Live Handoff hands back. Knows descriptors and queues,
// not the session map or the terminal.
//
// Lock order: a mailbox mutex comes after the state mutex and before any
// outbound-queue mutex; the input mutex is never held with another lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/oneshot.hpp"
#include "base/unique_fd.hpp"
#include "daemon/outq.hpp"

namespace quorl::daemon::session {

// Bytes waiting to be written to the master, oldest first.
class PendingBytes {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size() - head_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // The run at the front that one write can take.
  [[nodiscard]] std::span<const std::uint8_t> front() const noexcept {
    return std::span<const std::uint8_t>(bytes_).subspan(head_);
  }
  void append(std::span<const std::uint8_t> more);
  void consume(std::size_t n) noexcept;
  void clear() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // bytes before it are written already
};

// Writes as much of `pending` to `master_fd` as it takes now: EINTR retries,
// EAGAIN or a zero-length write stops, any other error discards everything
// pending (the program has closed its terminal). Call with the input mutex held.
void drain_nonblocking(PendingBytes& pending, int master_fd) noexcept;

// Input on its way to a session's program; shared by the entry, the responder
// and the connection threads that write input. Never blocks: the master is
// non-blocking and what it cannot take now waits here for the session thread.
class SessionInput {
 public:
  static constexpr std::size_t limit_bytes = 8'388'608;
  // After a refusal, how long after the backlog has been written input is
  // taken again.
  static constexpr std::chrono::milliseconds refusal_quiet{250};

  explicit SessionInput(std::chrono::steady_clock::duration quiet = refusal_quiet) : quiet_(quiet) {}

  // True when the bytes were written or queued; false when they would take the
  // backlog past the limit even after one drain (none of them is queued then).
  // Once one submission is refused, all are until the backlog has been
  // written and `quiet` has passed since: a paste the program cannot keep up
  // with loses what comes meanwhile, never pieces from its middle that would
  // fit between its accepted parts and run together as lines nobody typed.
  bool submit(int master_fd, std::span<const std::uint8_t> bytes);
  // The daemon's own answer to a program's query: within the limit, it is
  // taken even while typed input is refused, which it is not part of.
  bool submit_reply(int master_fd, std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool has_pending();
  // The session thread's write when the master is writable.
  void drain(int master_fd);
  // What waits to be written, for a Live Handoff, which takes it along: the
  // bytes stay for a failed handoff to write, and until `thaw` nothing is
  // written here or queued (input for a paused session is not delivered), so
  // a submission that found the session just before its pause cannot write
  // them too.
  [[nodiscard]] std::vector<std::uint8_t> freeze();
  void thaw();
  // Queues bytes without writing them: the session thread writes them once it
  // runs (input a Live Handoff brought along).
  void hold(std::span<const std::uint8_t> bytes);

 private:
  std::mutex mutex_;  // never held with another lock
  PendingBytes pending_;
  bool frozen_ = false;
  const std::chrono::steady_clock::duration quiet_;
  bool refusing_ = false;
  // When the backlog was last seen written in full while refusing.
  std::optional<std::chrono::steady_clock::time_point> emptied_at_;

  // With the mutex held: a drain that notes when a refusal's backlog is gone.
  void drain_locked(int master_fd);
  // With the mutex held: writes or queues all of `bytes`, or none when they
  // would take the backlog past the limit even after a drain.
  bool take_locked(int master_fd, std::span<const std::uint8_t> bytes);
};

// Typed input the program's backlog refused: logged once per connection
// (`warned`), with the program's likely reason.
void warn_input_dropped(std::string_view session_id, bool& warned);

// A client's socket, lent by its connection's thread to the session thread
// while the client is attached: the session thread then reads the client's
// input frames itself, so a key and its echo pass through one thread and the
// key wakes no second one. The connection's thread waits on the receiving end
// until the loan comes back (the sender closed, or dropped on any path, a
// request nobody takes included): at the first frame that is not whole input,
// at the end of the stream, when the client leaves or the session pauses or
// ends, or while the program writes in bulk (the connection's thread then
// writes the keys itself, at once).
using InputLoan = base::OneShotSender<std::monostate>;

// What ends a paused session thread's wait: one message, or the sender's end.
using ResumeSender = base::OneShotSender<std::monostate>;
using ResumeReceiver = base::OneShotReceiver<std::monostate>;

// A session frozen for a Live Handoff.
struct PausedSession {
  std::vector<std::uint8_t> replay;  // rendered at the moment of the pause
  ResumeSender resume;
  std::uint16_t cols = 1;
  std::uint16_t rows = 1;
};

struct PauseError {
  enum class Kind { Exited, Failed };
  Kind kind = Kind::Exited;
  std::string message;  // Failed only

  static PauseError exited() { return PauseError{.kind = Kind::Exited, .message = {}}; }
  static PauseError failed(std::string message) { return PauseError{.kind = Kind::Failed, .message = std::move(message)}; }
  friend bool operator==(const PauseError&, const PauseError&) = default;
};

using PauseResult = expected<PausedSession, PauseError>;
using PauseReplySender = base::OneShotSender<PauseResult>;
using PauseReplyReceiver = base::OneShotReceiver<PauseResult>;

// Sent once the creator has put the session into the map and the ledger;
// dropped unsent, it tells the thread that its session lost a creation race.
using StartToken = base::OneShotSender<std::monostate>;
using StartTokenReceiver = base::OneShotReceiver<std::monostate>;

struct SessionRequest {
  // Replay, then the client is added. Posted after a Resize to the client's size.
  struct Attach {
    std::uint64_t client_id;
    std::shared_ptr<outq::OutQueue> queue;
  };
  // Every client with this number leaves.
  struct Detach {
    std::uint64_t client_id;
  };
  // Zeros are raised to 1 by the session thread.
  struct Resize {
    std::uint16_t cols;
    std::uint16_t rows;
  };
  // Input is pending: look at the input queue again.
  struct InputReady {};
  // An attached client's socket, to read its input from until the loan goes
  // back. `input_drop_warned` is the connection's, which waits meanwhile.
  struct LendInput {
    std::uint64_t client_id;
    int fd;
    InputLoan loan;
    bool* input_drop_warned;
  };
  // Render a replay, reply, then block until resumed.
  struct Pause {
    PauseReplySender reply;
  };

  using Value = std::variant<Attach, Detach, Resize, InputReady, LendInput, Pause>;
  Value value;

  template <class R>
    requires std::is_constructible_v<Value, R&&>
  SessionRequest(R&& request) : value(std::forward<R>(request)) {}  // NOLINT(google-explicit-constructor)
};

// A session thread's request queue and the write end of its wake pipe; shared
// by the entry and the thread. The read end belongs to the thread.
class SessionMailbox {
 public:
  explicit SessionMailbox(base::UniqueFd wake_write) : wake_write_(std::move(wake_write)) {}
  SessionMailbox(const SessionMailbox&) = delete;
  SessionMailbox& operator=(const SessionMailbox&) = delete;

  // Queues the request, then writes one wake byte (after unlocking). A full
  // pipe loses the byte harmlessly: the thread takes the whole queue on every
  // wake. Returns the wake write's outcome, which callers may ignore.
  // A client can send input and resizes far faster than a session with a long
  // scrollback reflows, so the queue holds at most one InputReady (it only
  // says "look again") and, since the last Attach or Pause, one Resize: a
  // later size replaces the one waiting, which nothing after it depends on.
  expected<std::size_t, base::IoError> send(SessionRequest request);

  // Moves every queued request out at once, into `into` (emptied first). The
  // two vectors trade places, so neither side allocates on every wake.
  void take_all(std::vector<SessionRequest>& into);

  // From the start of the session's end: loans waiting here and any sent
  // later are given back at once, since the ending thread reads no socket and
  // may wait a long time for its program to exit.
  void close_to_loans();

  // The final pass of an ending session: handles every queued request while
  // holding the mailbox mutex (so `handle` may push to outbound queues but must
  // never take the state mutex). Closes the mailbox to loans too.
  template <class F>
  void drain_locked(F&& handle) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    auto requests = std::exchange(queue_, {});
    forget_queued();
    for (auto& request : requests) handle(request);
  }

 private:
  // Takes back this client's Attach if one still waits (a connection has at
  // most one); says whether.
  bool cancel_attach(std::uint64_t client_id);

  void forget_queued() noexcept {
    input_ready_queued_ = false;
    resize_slot_.reset();
  }

  std::mutex mutex_;  // after the state mutex, before outbound-queue mutexes
  // A vector, not a deque: taking an empty one costs no allocation, and the
  // session thread takes it on every wake.
  std::vector<SessionRequest> queue_;
  bool input_ready_queued_ = false;
  std::optional<std::size_t> resize_slot_;  // the Resize a later one replaces
  bool closed_ = false;                     // to loans: the session is ending
  base::UniqueFd wake_write_;
};

struct WakePipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// A pipe whose both ends are non-blocking and close-on-exec from birth.
// Error: "pipe failed: {}" (errno form).
expected<WakePipe, std::string> make_wake_pipe();

}  // namespace quorl::daemon::session
