/*
 * Reads the /proc/self/exe link and turns a failed read into an IoError built from its errno.
 */
#include "base/self_exe.hpp"

#include <system_error>

namespace quorl::base {

expected<std::filesystem::path, IoError> current_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(IoError::from_errno(ec.value()));
  return path;
}

}  // namespace quorl::base
