#include "base/unique_fd.hpp"

#include <unistd.h>

namespace quorl::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // close() is never retried on EINTR: on Linux the descriptor is gone anyway.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace quorl::base
