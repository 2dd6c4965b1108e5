#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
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

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A directory above `dir` that another user can write to (without the sticky
// bit, as on /tmp) or owns lets that user rename `dir` away and put one of
// their own in its place, and a link of theirs on the way lets them point it
// elsewhere at any time. So the path is walked as the kernel resolves it, a
// name at a time, links followed: every directory a name is looked up in, and
// every link, must be ours or root's. The walk stops at the first missing name:
// what follows it is made by us.
expected<void, IoError> check_parents(const std::filesystem::path& dir, const std::string& head) {
  std::error_code ec;
  const auto given = std::filesystem::absolute(dir, ec);
  if (ec) return {};
  const uid_t own = ::geteuid();
  const auto foreign = [own](uid_t uid) { return uid != 0 && uid != own; };
  // Names still to resolve, the next one last.
  std::vector<std::filesystem::path> names;
  const auto push_path = [&names](const std::filesystem::path& p) {
    const auto relative = p.relative_path();
    const std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    names.insert(names.end(), parts.rbegin(), parts.rend());
  };
  push_path(given);
  std::filesystem::path at = given.root_path();
  int links = 0;
  while (!names.empty()) {
    const auto name = std::move(names.back());
    names.pop_back();
    if (name.empty() || name == ".") continue;
    // ".." too is a name looked up in `at`: another user's directory could
    // be moved elsewhere and lead to theirs.
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return {};
    if (foreign(st.st_uid) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
      return unexpected(IoError::custom(IoErrorKind::PermissionDenied,
                                        head + "its parent " + at.string() +
                                            " can be changed by another user (owned by uid " +
                                            std::to_string(st.st_uid) + ", mode " + mode_text(st.st_mode) +
                                            "); use a directory whose parents only you and root can change"));
    }
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    auto next = at / name;
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    if (foreign(st.st_uid)) {
      return unexpected(IoError::custom(IoErrorKind::PermissionDenied,
                                        head + "the link " + next.string() +
                                            " on its path belongs to another user (uid " + std::to_string(st.st_uid) +
                                            "); use a directory whose parents only you and root can change"));
    }
    // Past the kernel's own limit the path cannot be used anyway.
    if (++links > 40) return {};
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path to = target;
    if (to.is_absolute()) at = to.root_path();
    push_path(to);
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
    return unexpected(IoError::custom(IoErrorKind::PermissionDenied,
                                      head + "writable by group or others (mode " + mode_text(st.st_mode) +
                                          "); fix it with `chmod 700 " + dir.string() + "`"));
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
