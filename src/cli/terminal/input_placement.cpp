#include "cli/terminal/input_placement.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace quorl::quorl_session::commands {
namespace {

// The scheduler's attributes as the kernel's first version of the call lays
// them out (the C library may not wrap the calls).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime_ns;
  std::uint64_t deadline_ns;
  std::uint64_t period_ns;
};

constexpr std::uint64_t reset_on_fork_flag = 0x01;
// The shortest slice the kernel grants a normal thread; the pump runs for a few
// microseconds per key.
constexpr std::uint64_t pump_slice_ns = 100'000;

// Keeps the policy, the nice value and reset-on-fork; a kernel without custom
// slices ignores the runtime of a normal thread, a refusal changes nothing.
void ask_short_slice() noexcept {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.flags &= reset_on_fork_flag;
  attr.runtime_ns = pump_slice_ns;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

// Runs `body` under the mutex; a broken mutex leaves the placement alone.
template <class F>
void locked(std::mutex& mutex, F&& body) noexcept {
  std::unique_lock lock(mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;
  }
  body();
}

}  // namespace

InputPlacement::InputPlacement() noexcept : main_tid_(::gettid()) {}

void InputPlacement::adopt_pump() noexcept {
  ask_short_slice();
  locked(mutex_, [&] { pump_tid_ = ::gettid(); });
}

void InputPlacement::release_pump() noexcept {
  locked(mutex_, [&] { release_locked(); });
}

void InputPlacement::leave_pump() noexcept {
  locked(mutex_, [&] {
    release_locked();
    pump_tid_ = 0;
  });
}

void InputPlacement::release_locked() noexcept {
  if (pinned_cpu_ < 0) return;
  pinned_cpu_ = -1;
  // The main thread is never confined: its CPUs are the process's, with any
  // restriction made since the pump started.
  cpu_set_t allowed;
  if (::sched_getaffinity(main_tid_, sizeof allowed, &allowed) == 0) {
    (void)::sched_setaffinity(0, sizeof allowed, &allowed);
  }
}

void InputPlacement::follow_output() noexcept {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  locked(mutex_, [&] {
    if (pump_tid_ == 0 || pinned_cpu_ == cpu) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(pump_tid_, sizeof one, &one) == 0) pinned_cpu_ = cpu;
  });
}

}  // namespace quorl::quorl_session::commands
