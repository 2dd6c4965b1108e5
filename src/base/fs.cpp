#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace quorl::base {
namespace {

bool names_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

expected<void, IoError> create_dir_all(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty() || names_directory(dir)) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto made = create_dir_all(parent, mode); !made) return made;
      if (::mkdir(dir.c_str(), mode) == 0) return {};
      err = errno;
    }
  }
  // Another process may have created it meanwhile.
  if (names_directory(dir)) return {};
  return unexpected(IoError::from_errno(err));
}

bool is_single_path_component(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// A directory above `dir` that another user can write to (without the sticky
// bit, as on /tmp) or owns lets that user rename `dir` away and put one of
// their own in its place. Both the path as given and the one its links lead
// to are walked; missing parts are skipped.
expected<void, IoError> check_parents(const std::filesystem::path& dir, const std::string& head) {
  std::error_code ec;
  const auto given = std::filesystem::absolute(dir, ec);
  if (ec) return {};
  std::vector<std::filesystem::path> paths{given};
  if (auto real = std::filesystem::weakly_canonical(given, ec); !ec && real != given) paths.push_back(std::move(real));
  const uid_t own = ::geteuid();
  for (const auto& path : paths) {
    for (auto parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
      struct stat st {};
      if (::stat(parent.c_str(), &st) == 0) {
        const bool foreign_owner = st.st_uid != 0 && st.st_uid != own;
        const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (foreign_owner || shared) {
          char mode[8];
          std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
          return unexpected(IoError::custom(
              IoErrorKind::PermissionDenied,
              head + "its parent " + parent.string() + " can be changed by another user (owned by uid " +
                  std::to_string(st.st_uid) + ", mode " + mode +
                  "); use a directory whose parents only you and root can change"));
        }
      }
      if (parent == parent.root_path()) break;
    }
  }
  return {};
}

}  // namespace

expected<void, IoError> check_private_dir(const std::filesystem::path& dir, std::string_view what) {
  const std::string head = "unsafe " + std::string(what) + " " + dir.string() + ": ";
  if (auto parents = check_parents(dir, head); !parents) return parents;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(IoError::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return unexpected(IoError::custom(IoErrorKind::InvalidInput, head + "not a directory"));
  const uid_t own = ::geteuid();
  if (st.st_uid != own) {
    return unexpected(IoError::custom(IoErrorKind::PermissionDenied,
                                      head + "owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " +
                                          std::to_string(own) + "); use a directory of your own"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return unexpected(IoError::custom(IoErrorKind::PermissionDenied, head + "writable by group or others (mode " +
                                                                         mode + "); fix it with `chmod 700 " +
                                                                         dir.string() + "`"));
  }
  return {};
}

expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir, std::string_view what) {
  if (auto made = create_dir_all(dir, 0700); !made) return made;
  return check_private_dir(dir, what);
}

expected<UniqueFd, IoError> open_regular_file(int dir, const std::filesystem::path& name, int flags, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
  // Only there for the open: a regular file never blocks, and the descriptor
  // may be shared (standard output, a handed-over lock).
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return unexpected(IoError::last_os_error());
  }
  return fd;
}

}  // namespace quorl::base
