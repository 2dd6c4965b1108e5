#include "daemon/outq.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <tuple>

#include "base/log.hpp"

namespace quorl::daemon::outq {
namespace {

// Sends the frame (head, then payload) from byte `offset` on, in as few system
// calls as the socket allows, and returns the new offset: the whole frame's
// length once everything is sent. With MSG_DONTWAIT in `flags` it stops where
// the socket would block; otherwise a timeout is an error. nullopt on any error.
std::optional<std::size_t> send_frame(int fd, FrameType kind, std::span<const std::uint8_t> payload, std::size_t offset,
                                      int flags) {
  const auto head = proto::frame::encode_head(kind, payload.size());
  const std::size_t total = head.size() + payload.size();
  while (offset < total) {
    iovec iov[2];
    int count = 0;
    if (offset < head.size()) {
      iov[count++] = {const_cast<std::uint8_t*>(head.data()) + offset, head.size() - offset};
      if (!payload.empty()) iov[count++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
    } else {
      const std::size_t at = offset - head.size();
      iov[count++] = {const_cast<std::uint8_t*>(payload.data()) + at, payload.size() - at};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL: a closed client is an EPIPE error here, whatever SIGPIPE's disposition.
    const ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return offset;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    offset += static_cast<std::size_t>(n);
  }
  return offset;
}

constexpr std::size_t head_bytes = std::tuple_size_v<decltype(proto::frame::encode_head(FrameType::Output, 0))>;

std::size_t frame_length(const QueuedFrame& frame) { return head_bytes + frame.bytes.size(); }

}  // namespace

Payload::Payload(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

Payload Payload::copy_of(std::span<const std::uint8_t> bytes) {
  return Payload(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

OutQueue::OutQueue() : OutQueue([] { return Clock::now(); }) {}

OutQueue::OutQueue(NowFn now) : now_(std::move(now)) {}

void OutQueue::die_locked() {
  state_.dead = true;
  state_.items.clear();
  // A writer blocked in a write to this socket returns at once (shutdown
  // never blocks).
  if (socket_fd_ >= 0) (void)::shutdown(socket_fd_, SHUT_RDWR);
  ready_.notify_all();
}

void OutQueue::watch_socket(int fd) {
  std::lock_guard lock(mutex_);
  socket_fd_ = fd;
  if (state_.dead) (void)::shutdown(fd, SHUT_RDWR);
}

void OutQueue::forget_socket() {
  std::unique_lock lock(mutex_);
  // A direct send still uses the descriptor; the writer closes it after this.
  forget_waiting_ = true;
  ready_.wait(lock, [&] { return !state_.direct_sending; });
  forget_waiting_ = false;
  socket_fd_ = -1;
}

bool OutQueue::admit_locked(std::size_t n) {
  if (state_.finished || state_.dead) return false;
  if (state_.queued_bytes + state_.replay_bytes + n > hard_limit_bytes) {
    state_.fell_behind = true;
    die_locked();
    return false;
  }
  return true;
}

bool OutQueue::push(FrameType kind, Payload payload) {
  std::lock_guard lock(mutex_);
  return push_locked(kind, std::move(payload));
}

bool OutQueue::push_locked(FrameType kind, Payload payload) {
  const std::size_t n = payload.size();
  if (!admit_locked(n)) return false;
  auto& s = state_;
  if (s.queued_bytes + n > soft_limit_bytes) {
    const auto now = now_();
    if (!s.over_since) {
      s.over_since = now;
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now - *s.over_since) >= soft_limit_grace) {
      s.fell_behind = true;
      die_locked();
      return false;
    }
  }
  s.queued_bytes += n;
  s.items.push_back(QueuedFrame{std::move(payload), true, kind});
  ready_.notify_all();
  return true;
}

bool OutQueue::push_output(OutputChunk& chunk) {
  const auto bytes = chunk.bytes();
  std::unique_lock lock(mutex_);
  auto& s = state_;
  if (s.finished || s.dead || !s.items.empty() || s.writer_busy || s.direct_sending || socket_fd_ < 0 ||
      bytes.size() >= proto::frame::max_frame_len) {
    return push_locked(FrameType::Output, chunk.payload());
  }
  // Nothing else is on its way to this socket: this frame goes next, straight.
  s.direct_sending = true;
  const int fd = socket_fd_;
  lock.unlock();
  const auto sent = send_frame(fd, FrameType::Output, bytes, 0, MSG_DONTWAIT);
  lock.lock();
  s.direct_sending = false;
  // Only a writer with frames to write, or one forgetting the socket, waits
  // for a direct send; an idle writer is left asleep.
  if (!s.items.empty() || s.finished || forget_waiting_) ready_.notify_all();
  if (!sent) {
    die_locked();  // what the writer does after a failed write
    return false;
  }
  if (s.dead) return false;
  QueuedFrame rest{chunk.payload(), true, FrameType::Output, *sent};
  if (*sent == frame_length(rest)) return true;
  // The rest of this frame goes before anything pushed while it was sent,
  // even after a finish: the frame had been accepted.
  s.queued_bytes += rest.bytes.size();
  s.items.push_front(std::move(rest));
  ready_.notify_all();
  return true;
}

bool OutQueue::push_replay(Payload payload) {
  const std::size_t n = payload.size();
  std::lock_guard lock(mutex_);
  if (!admit_locked(n)) return false;
  state_.replay_bytes += n;
  state_.items.push_back(QueuedFrame{std::move(payload), false, FrameType::Replay});
  ready_.notify_all();
  return true;
}

void OutQueue::finish() {
  std::lock_guard lock(mutex_);
  state_.finished = true;
  ready_.notify_all();
}

void OutQueue::kill() {
  std::lock_guard lock(mutex_);
  die_locked();
}

bool OutQueue::is_dead() {
  std::lock_guard lock(mutex_);
  return state_.dead;
}

bool OutQueue::fell_behind() {
  std::lock_guard lock(mutex_);
  return state_.fell_behind;
}

std::optional<QueuedFrame> OutQueue::pop() {
  std::unique_lock lock(mutex_);
  auto& s = state_;
  s.writer_busy = false;  // done with the previous frame
  // A direct send in progress may still leave the rest of its frame here.
  ready_.wait(lock, [&] { return s.dead || (!s.direct_sending && (!s.items.empty() || s.finished)); });
  if (s.dead || s.items.empty()) return std::nullopt;
  QueuedFrame frame = std::move(s.items.front());
  s.items.pop_front();
  if (frame.counted) {
    s.queued_bytes -= frame.bytes.size();
    // Caught up: a later excess starts a fresh grace period.
    if (s.queued_bytes <= soft_limit_bytes) s.over_since.reset();
  } else {
    s.replay_bytes -= frame.bytes.size();
  }
  s.writer_busy = true;
  return frame;
}

void run_writer(std::shared_ptr<OutQueue> queue, base::UniqueFd socket) noexcept {
  try {
    const timeval limit{.tv_sec = write_timeout.count(), .tv_usec = 0};
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    queue->watch_socket(socket.get());
    while (auto frame = queue->pop()) {
      // A payload that cannot be framed would leave the client unable to read on.
      if (frame->bytes.size() >= proto::frame::max_frame_len) break;
      if (send_frame(socket.get(), frame->kind, frame->bytes, frame->written, 0) != frame_length(*frame)) break;
    }
  } catch (...) {
    base::log_current_exception("quorl-sessiond: connection writer");
  }
  queue->kill();
  queue->forget_socket();
  (void)::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace quorl::daemon::outq
