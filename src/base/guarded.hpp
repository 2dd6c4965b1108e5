// A value reachable only under its own mutex. The guard is the proof that the
// lock is held: functions that need the lock take the guard, and condition
// variables wait on the guard's unique_lock.
#pragma once

#include <mutex>
#include <utility>

namespace quorl::base {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    // For condition-variable waits; the guard stays the owner of the lock.
    std::unique_lock<std::mutex>& unique_lock() noexcept { return lock_; }

   private:
    friend class Guarded;
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A thread that ends abnormally unwinds its guard, so the mutex stays usable
  // and the value is left as that thread left it.
  [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace quorl::base
