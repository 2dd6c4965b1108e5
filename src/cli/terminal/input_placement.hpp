// Where the bridge's stdin pump waits for the next keystroke.
//
// The program behind the client's terminal reads an echo on the CPU where the
// main thread wrote it, and types its next key from there. The kernel wakes a
// sleeping thread on the CPU it last ran on when that one is idle, and a wake-up
// on another CPU than the waker's costs tens of microseconds on a virtual
// machine; a bridge on one thread is woken where it wrote the echo, a pump left
// alone where it sent the previous key. So after output reaches the terminal,
// the pump may run only on the writing CPU until it has sent its next input
// frame, and then gets back every CPU the process may use. It also asks for a
// short time slice, so that a busy CPU hands it over at once.
#pragma once

#include <sys/types.h>

#include <mutex>

namespace quorl::quorl_session::commands {

class InputPlacement {
 public:
  // On the main thread.
  InputPlacement() noexcept;

  // On the pump's thread, before its first read.
  void adopt_pump() noexcept;
  // On the pump's thread after each input frame.
  void release_pump() noexcept;
  // On the pump's thread before it ends: it is never placed again.
  void leave_pump() noexcept;
  // On the main thread after output reached the terminal.
  void follow_output() noexcept;

 private:
  void release_locked() noexcept;

  const pid_t main_tid_;
  // Under it: the pump's thread id (0 while there is no pump to place) and the
  // one CPU it is confined to (-1: none), changed together with its affinity.
  // Held across the affinity calls of one change, so the pump cannot end and
  // its id be reused while the main thread places it.
  std::mutex mutex_;
  pid_t pump_tid_ = 0;
  int pinned_cpu_ = -1;
};

}  // namespace quorl::quorl_session::commands
