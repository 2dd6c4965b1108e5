#include "base/process_setup.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quorl::base {

void setup_process_at_start() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: standard descriptors are meant to be inherited.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) continue;
    // The lower descriptors are open by now, so `opened` is normally `fd` itself.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // A starter that ignored SIGCHLD would have our children reaped by the
  // kernel, and every wait for their exit status fail.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

void restore_child_signals() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Not only our SIGPIPE: whatever started us (nohup, a script's `&`) may have
  // ignored others, and a session's shell would pass those on to every job,
  // leaving Ctrl-C without effect. KILL and STOP, and the C library's own
  // signals, are refused and stay as they are.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace quorl::base
