// One bounded outbound frame queue per control connection, and the writer thread
// that drains it into the socket. Producers (the connection's reader, the
// attached session's thread, the handoff host) push and never wait for the
// client; a client that falls too far behind is cut off, and a refused push is
// how producers learn that a client is gone. Knows frames, not messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/unique_fd.hpp"
#include "proto/frame.hpp"

namespace quorl::daemon::outq {

using proto::frame::FrameType;

// Payload bytes; frame heads are not counted.
inline constexpr std::size_t soft_limit_bytes = 1'048'576;
inline constexpr std::size_t hard_limit_bytes = 16'777'216;
// The largest payload the daemon queues as one frame, a reply or a replay: it
// leaves the soft limit's worth of the hard limit to the frames around it. The
// terminal core keeps its replays to the same 15 MiB.
inline constexpr std::size_t frame_payload_limit_bytes = hard_limit_bytes - soft_limit_bytes;
// Live output may stay above the soft limit this long (in whole seconds).
inline constexpr std::chrono::seconds soft_limit_grace{2};
inline constexpr std::chrono::seconds write_timeout{30};

using Clock = std::chrono::steady_clock;
// The queue's idea of "now"; tests pass a hand-driven clock.
using NowFn = std::function<Clock::time_point()>;

// A frame's payload: bytes that never change once made. Copies share them, so
// one chunk of output queued for every client exists once, and a buffer made
// elsewhere (a rendered replay) is queued without being copied.
class Payload {
 public:
  Payload() = default;
  Payload(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor): takes the bytes over
  Payload(std::initializer_list<std::uint8_t> bytes) : Payload(std::vector<std::uint8_t>(bytes)) {}
  // Bytes that `owner` keeps alive.
  Payload(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}
  // A copy of `bytes` in storage of its own.
  static Payload copy_of(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One chunk of live output on its way to every attached client. Sent straight
// from the caller's buffer where a socket takes it at once; copied (once, for
// all the queues that need it) only when some of it has to wait.
class OutputChunk {
 public:
  explicit OutputChunk(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  const Payload& payload() {
    if (!copy_) copy_ = Payload::copy_of(bytes_);
    return *copy_;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::optional<Payload> copy_;
};

struct QueuedFrame {
  Payload bytes;
  bool counted;  // live frame (push); false for a replay (push_replay)
  FrameType kind;
  // Bytes of the frame (head, then payload) already on the socket: a direct
  // send that the socket took only part of leaves the rest to the writer.
  std::size_t written = 0;
};

class OutQueue {
 public:
  OutQueue();
  explicit OutQueue(NowFn now);
  OutQueue(const OutQueue&) = delete;
  OutQueue& operator=(const OutQueue&) = delete;

  // Queues a live frame (control or output). False when the queue is finished
  // or dead, or when this push kills it (hard limit, or over the soft limit for
  // the grace period); the payload is then dropped.
  bool push(FrameType kind, Payload payload);
  // Queues a replay frame (type 4), judged by the hard limit alone: a replay of
  // several megabytes does not start the soft-limit clock.
  bool push_replay(Payload payload);
  // An output frame (type 3) with the outcome of `push`. When nothing is queued
  // or being written and the writer's socket is known, the frame goes straight
  // to the socket without waiting (no hop through the writer thread); what the
  // socket does not take at once is queued ahead of anything pushed meanwhile.
  bool push_output(OutputChunk& chunk);
  // No more frames are accepted; those queued are still written.
  void finish();

  // Writer side. Blocks until a frame is there; nullopt when the writer must end
  // (dead, or finished and drained). The byte counts drop here, before the write.
  // The frame counts as being written until the next call: no direct send
  // starts meanwhile.
  std::optional<QueuedFrame> pop();
  // Cuts the connection off: nothing more is accepted or written.
  void kill();
  // The writer's socket, shut down the moment the queue dies, so that a writer
  // blocked on a client that reads nothing stops at once instead of after its
  // write time limit. The writer forgets it before closing the descriptor
  // (waiting for a direct send in progress to return).
  void watch_socket(int fd);
  void forget_socket();

  [[nodiscard]] bool is_dead();
  // Whether it died of a limit (its client read too slowly), not of a closed
  // or finished connection.
  [[nodiscard]] bool fell_behind();

 private:
  struct QueueState {
    std::deque<QueuedFrame> items;
    std::optional<Clock::time_point> over_since;  // live backlog above the soft limit since
    std::size_t queued_bytes = 0;                 // live frames in items
    std::size_t replay_bytes = 0;                 // replay frames in items
    bool finished = false;
    bool dead = false;
    bool fell_behind = false;     // dead of the hard limit or of the soft one's grace
    bool writer_busy = false;     // the writer has popped a frame and is writing it
    bool direct_sending = false;  // a producer is sending a frame straight to the socket
  };

  // Sets dead, drops what is queued, shuts the watched socket down and wakes
  // the writer; with the mutex held.
  void die_locked();
  // With the mutex held: whether n more payload bytes may be queued at all
  // (open, and within the hard limit, which kills the queue when exceeded).
  bool admit_locked(std::size_t n);
  // With the mutex held: queues a live frame after the limits allow it.
  bool push_locked(FrameType kind, Payload payload);

  // Lock order: innermost of the daemon. Nothing else is taken while it is held.
  std::mutex mutex_;
  // The writer waits for frames, forget_socket for a direct send to return.
  std::condition_variable ready_;
  QueueState state_;
  int socket_fd_ = -1;  // the writer's socket while it runs; never closed here
  bool forget_waiting_ = false;  // forget_socket waits for a direct send to return
  NowFn now_;
};

// The connection's writer thread body: owns a duplicate of the connection's
// socket, writes frames in queue order with a 30-second limit per write, and on
// any end (drained after finish, dead, write error) kills the queue and shuts
// the socket down both ways, which also ends the reader's blocking read.
void run_writer(std::shared_ptr<OutQueue> queue, base::UniqueFd socket) noexcept;

}  // namespace quorl::daemon::outq
