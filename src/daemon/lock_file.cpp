#include "daemon/lock_file.hpp"

#include <fcntl.h>

#include "daemon/config.hpp"

namespace quorl::daemon {

expected<base::UniqueFd, base::IoError> open_lock_file(const std::filesystem::path& runtime_dir) {
  const auto path = runtime_dir / lock_file_name;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return unexpected(base::IoError::last_os_error());
  return fd;
}

}  // namespace quorl::daemon
