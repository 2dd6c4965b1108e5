#include "daemon/outq.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "base/log.hpp"

namespace quorl::daemon::outq {
namespace {

// Head and payload in as few system calls as the socket allows. False on any
// error, the write time limit included.
bool write_frame(int fd, FrameType kind, const std::vector<std::uint8_t>& payload) {
  const auto head = proto::frame::encode_head(kind, payload.size());
  iovec iov[2] = {
      {const_cast<std::uint8_t*>(head.data()), head.size()},
      {const_cast<std::uint8_t*>(payload.data()), payload.size()},
  };
  int first = 0;
  const int count = payload.empty() ? 1 : 2;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(count - first);
    // MSG_NOSIGNAL: a closed client is an EPIPE error here, whatever SIGPIPE's disposition.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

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
  std::lock_guard lock(mutex_);
  socket_fd_ = -1;
}

bool OutQueue::admit_locked(std::size_t n) {
  if (state_.finished || state_.dead) return false;
  if (state_.queued_bytes + state_.replay_bytes + n > hard_limit_bytes) {
    die_locked();
    return false;
  }
  return true;
}

bool OutQueue::push(FrameType kind, std::vector<std::uint8_t> payload) {
  const std::size_t n = payload.size();
  std::lock_guard lock(mutex_);
  if (!admit_locked(n)) return false;
  auto& s = state_;
  if (s.queued_bytes + n > soft_limit_bytes) {
    const auto now = now_();
    if (!s.over_since) {
      s.over_since = now;
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now - *s.over_since) >= soft_limit_grace) {
      die_locked();
      return false;
    }
  }
  s.queued_bytes += n;
  s.items.push_back(QueuedFrame{std::move(payload), true, kind});
  ready_.notify_all();
  return true;
}

bool OutQueue::push_replay(std::vector<std::uint8_t> payload) {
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

std::optional<QueuedFrame> OutQueue::pop() {
  std::unique_lock lock(mutex_);
  auto& s = state_;
  ready_.wait(lock, [&] { return s.dead || !s.items.empty() || s.finished; });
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
      if (!write_frame(socket.get(), frame->kind, frame->bytes)) break;
    }
  } catch (...) {
    base::log_current_exception("quorl-sessiond: connection writer");
  }
  queue->kill();
  queue->forget_socket();
  (void)::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace quorl::daemon::outq
