#include "daemon/session_mailbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorl::daemon::session {
namespace {

// Compacting only after this much has been written keeps appends cheap while a
// slow program eats a large backlog a little at a time.
constexpr std::size_t compact_after_bytes = 65'536;

}  // namespace

void PendingBytes::append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }

void PendingBytes::consume(std::size_t n) noexcept {
  head_ += n;
  if (head_ >= bytes_.size()) {
    clear();
  } else if (head_ >= compact_after_bytes && head_ * 2 >= bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void PendingBytes::clear() noexcept {
  bytes_.clear();
  head_ = 0;
}

void drain_nonblocking(PendingBytes& pending, int master_fd) noexcept {
  while (!pending.empty()) {
    const auto run = pending.front();
    const ssize_t n = ::write(master_fd, run.data(), run.size());
    if (n > 0) {
      pending.consume(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;  // the session thread goes on once the master is writable
    } else {
      pending.clear();  // the program has closed its terminal: nobody will read it
      return;
    }
  }
}

bool SessionInput::submit(int master_fd, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (pending_.size() + bytes.size() > limit_bytes) {
    drain_nonblocking(pending_, master_fd);
    if (pending_.size() + bytes.size() > limit_bytes) return false;
  }
  pending_.append(bytes);
  drain_nonblocking(pending_, master_fd);
  return true;
}

bool SessionInput::has_pending() {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

void SessionInput::drain(int master_fd) {
  std::lock_guard lock(mutex_);
  drain_nonblocking(pending_, master_fd);
}

expected<std::size_t, base::IoError> SessionMailbox::send(SessionRequest request) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
  }
  const std::uint8_t wake = 0x01;
  for (;;) {
    const ssize_t n = ::write(wake_write_.get(), &wake, 1);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(base::IoError::last_os_error());
  }
}

std::vector<SessionRequest> SessionMailbox::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

expected<WakePipe, std::string> make_wake_pipe() {
  // Both flags from birth: a pipe that existed for a moment without
  // close-on-exec could leak into a session program forked meanwhile.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return unexpected("pipe failed: " + base::errno_name_and_description(errno));
  }
  return WakePipe{.read = base::UniqueFd(fds[0]), .write = base::UniqueFd(fds[1])};
}

}  // namespace quorl::daemon::session
