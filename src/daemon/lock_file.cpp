#include "daemon/lock_file.hpp"

#include <fcntl.h>

#include "base/fs.hpp"
#include "daemon/config.hpp"

namespace quorl::daemon {

expected<base::UniqueFd, base::IoError> open_lock_file(const std::filesystem::path& dir, std::string_view name) {
  // A link planted at the name would have us create or lock a file elsewhere.
  return base::open_regular_file(AT_FDCWD, dir / name, O_WRONLY | O_CREAT, 0600);
}

}  // namespace quorl::daemon
