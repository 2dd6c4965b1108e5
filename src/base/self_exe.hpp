// The path of the running executable, for programs that start themselves again
// (a background daemon, an installed copy, a Live Handoff receiver).
#pragma once

#include <filesystem>

#include "base/expected.hpp"
#include "base/io_error.hpp"

namespace quorl::base {

// What /proc/self/exe links to: the executable as the kernel opened it.
expected<std::filesystem::path, IoError> current_exe_path();

}  // namespace quorl::base
