// File-system helpers several subsystems need: creating a directory chain with
// one mode, checking that a peer-supplied name is a single path component, and
// opening files in directories where another user must not steer us.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace quorl::base {

// Creates `dir` and any missing parents; each directory created here gets `mode`
// (less the umask); existing directories keep theirs. An existing non-directory
// anywhere on the way is an error.
expected<void, IoError> create_dir_all(const std::filesystem::path& dir, mode_t mode);

// True for a name that stays inside the directory it is joined to: not empty,
// not "." or "..", without "/" and without a NUL byte.
bool is_single_path_component(std::string_view name) noexcept;

// Whether `dir` may hold files we trust: a directory (a link to one is
// followed) owned by the effective user and writable by nobody else, so no
// other user can swap a socket, plant a link or read what we keep there. A
// missing directory passes: it is created private. The error is one line
// naming `what` ("runtime directory"), the directory and the fix.
expected<void, IoError> check_private_dir(const std::filesystem::path& dir, std::string_view what);

// Creates `dir` (0700, parents too) when missing, then checks it as
// check_private_dir does: where files are about to be written into a directory
// that may have been removed and made again since it was first checked.
expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir, std::string_view what);

// Opens `name` (relative to the directory descriptor `dir`, or AT_FDCWD) only
// when it is a regular file: a link at its last component is not followed, a
// FIFO planted at the name fails at once instead of blocking the open (and is
// never read), and the descriptor is close-on-exec. `flags` gives the access
// mode and O_CREAT / O_APPEND / O_TRUNC as wanted; `mode` is for O_CREAT.
// A non-regular file is InvalidInput "not a regular file".
expected<UniqueFd, IoError> open_regular_file(int dir, const std::filesystem::path& name, int flags, mode_t mode = 0);

}  // namespace quorl::base
