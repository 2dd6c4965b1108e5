// File-system helpers several subsystems need: creating a directory chain with
// one mode, and checking that a peer-supplied name is a single path component.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/expected.hpp"
#include "base/io_error.hpp"

namespace quorl::base {

// Creates `dir` and any missing parents; each directory created here gets `mode`
// (less the umask); existing directories keep theirs. An existing non-directory
// anywhere on the way is an error.
expected<void, IoError> create_dir_all(const std::filesystem::path& dir, mode_t mode);

// True for a name that stays inside the directory it is joined to: not empty,
// not "." or "..", without "/" and without a NUL byte.
bool is_single_path_component(std::string_view name) noexcept;

}  // namespace quorl::base
