#include "daemon/session_mailbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/log.hpp"

namespace quorl::daemon::session {
namespace {

// Compacting only after this much has been written keeps appends cheap while a
// slow program eats a large backlog a little at a time.
constexpr std::size_t compact_after_bytes = 65'536;
// The spaces between the warning and its reason: the line's text is fixed byte for byte.
constexpr std::size_t input_drop_padding = 26;

}  // namespace

void warn_input_dropped(std::string_view session_id, bool& warned) {
  if (warned) return;
  warned = true;
  base::log_line("quorl-sessiond: dropping input for session " + std::string(session_id) + ": backlog cap reached" +
                 std::string(input_drop_padding, ' ') + "(child not reading its stdin)");
}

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

namespace {

// How much of `bytes` the master took without blocking; all of them when it
// failed for good (the program has closed its terminal: nobody will read it).
std::size_t write_nonblocking(int master_fd, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;  // the session thread goes on once the master is writable
    } else {
      return bytes.size();
    }
  }
  return done;
}

}  // namespace

void drain_nonblocking(PendingBytes& pending, int master_fd) noexcept {
  if (!pending.empty()) pending.consume(write_nonblocking(master_fd, pending.front()));
}

void SessionInput::drain_locked(int master_fd) {
  drain_nonblocking(pending_, master_fd);
  if (refusing_ && pending_.empty() && !emptied_at_) emptied_at_ = std::chrono::steady_clock::now();
}

bool SessionInput::take_locked(int master_fd, std::span<const std::uint8_t> bytes) {
  // Nothing waiting: straight to the terminal, and only what it leaves is kept.
  if (pending_.empty() && bytes.size() <= limit_bytes) {
    pending_.append(bytes.subspan(write_nonblocking(master_fd, bytes)));
    return true;
  }
  if (pending_.size() + bytes.size() > limit_bytes) {
    drain_locked(master_fd);
    if (pending_.size() + bytes.size() > limit_bytes) return false;
  }
  pending_.append(bytes);
  drain_locked(master_fd);
  return true;
}

bool SessionInput::submit_reply(int master_fd, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  return frozen_ || take_locked(master_fd, bytes);
}

bool SessionInput::submit(int master_fd, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (frozen_) return true;  // dropped, as for a paused session
  if (refusing_) {
    drain_locked(master_fd);
    if (!emptied_at_ || std::chrono::steady_clock::now() - *emptied_at_ < quiet_) {
      // A reply queued since: the wait starts again once it is written.
      if (!pending_.empty()) emptied_at_.reset();
      return false;
    }
    refusing_ = false;
    emptied_at_.reset();
  }
  if (take_locked(master_fd, bytes)) return true;
  refusing_ = true;
  emptied_at_.reset();
  return false;
}

bool SessionInput::has_pending() {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

void SessionInput::drain(int master_fd) {
  std::lock_guard lock(mutex_);
  if (!frozen_) drain_locked(master_fd);
}

std::vector<std::uint8_t> SessionInput::freeze() {
  std::lock_guard lock(mutex_);
  frozen_ = true;
  const auto front = pending_.front();
  return {front.begin(), front.end()};
}

void SessionInput::thaw() {
  std::lock_guard lock(mutex_);
  frozen_ = false;
}

void SessionInput::hold(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  pending_.append(bytes);
}

expected<std::size_t, base::IoError> SessionMailbox::send(SessionRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (auto* lend = std::get_if<SessionRequest::LendInput>(&request.value)) {
      if (closed_) {
        lend->loan.close();
        return 0;
      }
      // Like input, it changes nothing a Resize waiting before it depends on.
      queue_.push_back(std::move(request));
    } else if (std::holds_alternative<SessionRequest::InputReady>(request.value)) {
      if (!input_ready_queued_) queue_.push_back(std::move(request));
      input_ready_queued_ = true;
    } else if (std::holds_alternative<SessionRequest::Resize>(request.value)) {
      if (resize_slot_) {
        queue_[*resize_slot_] = std::move(request);
      } else {
        resize_slot_ = queue_.size();
        queue_.push_back(std::move(request));
      }
    } else if (const auto* detach = std::get_if<SessionRequest::Detach>(&request.value)) {
      // A client gone before the session took its Attach costs no replay:
      // a connection repeating attach and detach would otherwise queue one
      // replay (and one resize) per pair, and hold the session for minutes.
      if (!cancel_attach(detach->client_id)) queue_.push_back(std::move(request));
    } else {
      // A Resize before an Attach sets the size its replay is rendered at.
      resize_slot_.reset();
      queue_.push_back(std::move(request));
    }
  }
  const std::uint8_t wake = 0x01;
  for (;;) {
    const ssize_t n = ::write(wake_write_.get(), &wake, 1);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(base::IoError::last_os_error());
  }
}

void SessionMailbox::close_to_loans() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Given back in place: the queue's order and its resize slot stay as they are.
  for (auto& request : queue_) {
    if (auto* lend = std::get_if<SessionRequest::LendInput>(&request.value)) lend->loan.close();
  }
}

bool SessionMailbox::cancel_attach(std::uint64_t client_id) {
  // A connection has at most one Attach waiting: it is attached until it
  // detaches.
  const auto waiting = std::find_if(queue_.rbegin(), queue_.rend(), [&](const SessionRequest& r) {
    const auto* a = std::get_if<SessionRequest::Attach>(&r.value);
    return a != nullptr && a->client_id == client_id;
  });
  if (waiting == queue_.rend()) return false;
  const auto at = static_cast<std::size_t>(queue_.rend() - waiting) - 1;
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
  if (resize_slot_ && *resize_slot_ > at) --*resize_slot_;
  // The size sent for it stays (another client's may have replaced it); a
  // later one may replace it again while nothing but input follows it.
  if (!resize_slot_ && at > 0 && std::holds_alternative<SessionRequest::Resize>(queue_[at - 1].value) &&
      std::all_of(queue_.begin() + static_cast<std::ptrdiff_t>(at), queue_.end(), [](const SessionRequest& r) {
        return std::holds_alternative<SessionRequest::InputReady>(r.value);
      })) {
    resize_slot_ = at - 1;
  }
  return true;
}

void SessionMailbox::take_all(std::vector<SessionRequest>& into) {
  into.clear();
  std::lock_guard lock(mutex_);
  queue_.swap(into);
  forget_queued();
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
