#include "base/process_setup.hpp"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorl::base {
namespace {

// The kernel's own layout of rt_sigaction's argument (the same on x86-64 and
// arm64, both of which have sa_restorer).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

void kernel_default(int sig) noexcept {
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}

}  // namespace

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
  // Under a file size limit (a user's `ulimit -f` reaches a daemon that
  // `attach` starts), a write past it is an error to handle, not the end of
  // every session.
  ::sigaction(SIGXFSZ, &ignore, nullptr);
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
  // leaving Ctrl-C without effect. KILL and STOP are refused and stay.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigaction(sig, &dfl, nullptr) != 0 && errno == EINVAL && sig != SIGKILL && sig != SIGSTOP) {
      // The C library keeps its own signals (32, 33) from sigaction, and its
      // posix_spawn, which started a daemon that `attach` launched, leaves
      // them ignored in the child: exec would pass that on to the program.
      kernel_default(sig);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace quorl::base
