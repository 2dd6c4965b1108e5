// A channel that carries at most one value from one thread to another. Both
// ends notice the other going away: the receiver tells "sent" from "dropped
// unsent", and a send to a receiver that is gone fails (the value is dropped).
// The value stays in the channel after it was sent, even when the sender then
// goes, until the receiver takes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/expected.hpp"

namespace quorl::base {

enum class RecvError { Closed, TimedOut };

namespace detail {
template <class T>
struct OneShotState {
  // Innermost of every lock order: nothing else is taken while it is held.
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // False when the receiver is gone or a value was sent already; the value is
  // then destroyed here. Never blocks beyond the channel's own mutex.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->sent) return false;  // `value` dies after the unlock
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->ready.notify_all();
    return true;
  }

  // Gives the sending side up; a receiver that has nothing yet sees Closed.
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  // Waits without a limit: the value, or Closed once the sender is gone
  // without sending (or the value was taken already).
  expected<T, RecvError> recv() {
    if (!state_) return unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone || taken(); });
    return take_locked();
  }

  // As recv, but gives up with TimedOut after `limit`.
  template <class Rep, class Period>
  expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
    if (!state_) return unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    const bool settled = state_->ready.wait_for(
        lock, limit, [&] { return state_->value.has_value() || state_->sender_gone || taken(); });
    if (!settled) return unexpected(RecvError::TimedOut);
    return take_locked();
  }

  void close() noexcept {
    if (!state_) return;
    std::optional<T> unread;  // destroyed after the mutex is released
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      unread = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

 private:
  // With the mutex held.
  [[nodiscard]] bool taken() const { return state_->sent && !state_->value.has_value(); }
  expected<T, RecvError> take_locked() {
    if (!state_->value) return unexpected(RecvError::Closed);
    T out = std::move(*state_->value);
    state_->value.reset();
    return out;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(std::move(state))};
}

}  // namespace quorl::base
