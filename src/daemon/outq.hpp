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
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/unique_fd.hpp"
#include "proto/frame.hpp"

namespace quorl::daemon::outq {

using proto::frame::FrameType;

// Payload bytes; frame heads are not counted.
inline constexpr std::size_t soft_limit_bytes = 1'048'576;
inline constexpr std::size_t hard_limit_bytes = 16'777'216;
// Live output may stay above the soft limit this long (in whole seconds).
inline constexpr std::chrono::seconds soft_limit_grace{2};
inline constexpr std::chrono::seconds write_timeout{30};

using Clock = std::chrono::steady_clock;
// The queue's idea of "now"; tests pass a hand-driven clock.
using NowFn = std::function<Clock::time_point()>;

struct QueuedFrame {
  std::vector<std::uint8_t> bytes;
  bool counted;  // live frame (push); false for a replay (push_replay)
  FrameType kind;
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
  bool push(FrameType kind, std::vector<std::uint8_t> payload);
  // Queues a replay frame (type 4), judged by the hard limit alone: a replay of
  // several megabytes does not start the soft-limit clock.
  bool push_replay(std::vector<std::uint8_t> payload);
  // No more frames are accepted; those queued are still written.
  void finish();

  // Writer side. Blocks until a frame is there; nullopt when the writer must end
  // (dead, or finished and drained). The byte counts drop here, before the write.
  std::optional<QueuedFrame> pop();
  // Cuts the connection off: nothing more is accepted or written.
  void kill();
  // The writer's socket, shut down the moment the queue dies, so that a writer
  // blocked on a client that reads nothing stops at once instead of after its
  // write time limit. The writer forgets it before closing the descriptor.
  void watch_socket(int fd);
  void forget_socket();

  [[nodiscard]] bool is_dead();

 private:
  struct QueueState {
    std::deque<QueuedFrame> items;
    std::optional<Clock::time_point> over_since;  // live backlog above the soft limit since
    std::size_t queued_bytes = 0;                 // live frames in items
    std::size_t replay_bytes = 0;                 // replay frames in items
    bool finished = false;
    bool dead = false;
  };

  // Sets dead, drops what is queued, shuts the watched socket down and wakes
  // the writer; with the mutex held.
  void die_locked();
  // With the mutex held: whether n more payload bytes may be queued at all
  // (open, and within the hard limit, which kills the queue when exceeded).
  bool admit_locked(std::size_t n);

  // Lock order: innermost of the daemon. Nothing else is taken while it is held.
  std::mutex mutex_;
  std::condition_variable ready_;  // only the writer waits
  QueueState state_;
  int socket_fd_ = -1;  // the writer's socket while it runs; never closed here
  NowFn now_;
};

// The connection's writer thread body: owns a duplicate of the connection's
// socket, writes frames in queue order with a 30-second limit per write, and on
// any end (drained after finish, dead, write error) kills the queue and shuts
// the socket down both ways, which also ends the reader's blocking read.
void run_writer(std::shared_ptr<OutQueue> queue, base::UniqueFd socket) noexcept;

}  // namespace quorl::daemon::outq
