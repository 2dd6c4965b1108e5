#include "daemon/history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace quorl::daemon::history {
namespace {

using base::IoError;

constexpr mode_t dir_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr int append_flags = O_WRONLY | O_APPEND | O_CREAT;

std::filesystem::path history_dir(const std::filesystem::path& state_dir) {
  return state_dir / "history";
}

constexpr std::string_view active_suffix = ".raw";
constexpr std::string_view rotated_suffix = ".raw.1";

std::string active_name(std::string_view id) { return std::string(id).append(active_suffix); }
std::string rotated_name(std::string_view id) { return std::string(id).append(rotated_suffix); }

// Second guard behind the connection's check: an id that is not one path
// component would name a file outside the history directory.
expected<void, IoError> check_id(std::string_view id) {
  if (base::is_single_path_component(id)) return {};
  return unexpected(IoError::custom(base::IoErrorKind::InvalidInput,
                                    "session id is not a single path component"));
}

// The history directory, opened once without following a link at its name;
// its files are reached through this descriptor only, so a link planted at
// "history" cannot send them to another directory. The directory must be
// ours: the state directory may have been removed since start and another
// user's put in its place, with "history" files of theirs that would come up
// as a new session's screen.
expected<base::UniqueFd, IoError> open_dir(const std::filesystem::path& state_dir) {
  base::UniqueFd fd(::open(history_dir(state_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::last_os_error());
  if (st.st_uid != ::geteuid()) {
    return unexpected(IoError::custom(
        base::IoErrorKind::PermissionDenied,
        "history directory " + history_dir(state_dir).string() + " owned by uid " + std::to_string(st.st_uid)));
  }
  return fd;
}

// The directory, created (0700, parents too) when it does not exist yet.
expected<base::UniqueFd, IoError> open_or_create_dir(const std::filesystem::path& state_dir) {
  auto fd = open_dir(state_dir);
  if (!fd && fd.error().os_errno() != ENOENT) return fd;
  // As the ledger's writes: the state directory may have been replaced since start.
  if (auto ok = base::check_private_dir(state_dir, "state directory"); !ok) return unexpected(ok.error());
  if (fd) return fd;
  if (auto made = base::create_dir_all(history_dir(state_dir), dir_mode); !made) return unexpected(made.error());
  fd = open_dir(state_dir);
  if (!fd) return fd;
  // The umask may have taken bits off; set on the descriptor, never by path.
  if (::fchmod(fd->get(), dir_mode) != 0) return unexpected(IoError::last_os_error());
  return fd;
}

expected<base::UniqueFd, IoError> open_active(int dir, std::string_view id) {
  auto fd = base::open_regular_file(dir, active_name(id), append_flags, file_mode);
  if (!fd) return fd;
  // Also corrects a file left with other bits.
  if (::fchmod(fd->get(), file_mode) != 0) return unexpected(IoError::last_os_error());
  return fd;
}

// nullopt when the file does not exist.
expected<std::optional<std::vector<std::uint8_t>>, IoError> read_whole(int dir, const std::string& name) {
  auto fd = base::open_regular_file(dir, name, O_RDONLY);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return std::nullopt;
    return unexpected(fd.error());
  }
  return base::read_to_end(fd->get());
}

expected<void, IoError> remove_if_present(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return unexpected(IoError::last_os_error());
}

bool exists_in(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::filesystem::path active_path(const std::filesystem::path& state_dir, std::string_view id) {
  return history_dir(state_dir) / active_name(id);
}

std::filesystem::path rotated_path(const std::filesystem::path& state_dir, std::string_view id) {
  return history_dir(state_dir) / rotated_name(id);
}

expected<HistoryWriter, IoError> HistoryWriter::open(const std::filesystem::path& state_dir,
                                                     std::string_view id,
                                                     std::uint64_t limit_bytes) {
  if (auto ok = check_id(id); !ok) return unexpected(ok.error());
  auto dir = open_or_create_dir(state_dir);
  if (!dir) return unexpected(dir.error());
  auto fd = open_active(dir->get(), id);
  if (!fd) return unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return unexpected(IoError::last_os_error());
  return HistoryWriter(std::move(*dir), std::string(id), limit_bytes, static_cast<std::uint64_t>(st.st_size),
                       std::move(*fd));
}

expected<void, IoError> HistoryWriter::rotate() {
  if (::renameat(dir_.get(), active_name(id_).c_str(), dir_.get(), rotated_name(id_).c_str()) != 0) {
    return unexpected(IoError::last_os_error());
  }
  auto fd = open_active(dir_.get(), id_);
  if (!fd) {
    // No descriptor free for a moment (a burst of connections): the file just
    // rotated is the active one again and takes the output past its limit
    // until a later rotation gets one, where ending history lost the rest.
    const int err = fd.error().os_errno();
    if ((err == EMFILE || err == ENFILE) &&
        ::renameat(dir_.get(), rotated_name(id_).c_str(), dir_.get(), active_name(id_).c_str()) == 0) {
      return {};
    }
    return unexpected(fd.error());
  }
  file_ = std::move(*fd);
  size_bytes_ = 0;
  return {};
}

expected<void, IoError> HistoryWriter::append(std::span<const std::uint8_t> bytes) {
  // Written as a subtraction so a huge chunk cannot wrap the sum.
  if (size_bytes_ > 0 && (size_bytes_ > limit_bytes_ || bytes.size() > limit_bytes_ - size_bytes_)) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  if (auto written = base::write_all(file_.get(), bytes); !written) return written;
  size_bytes_ += bytes.size();
  return {};
}

expected<void, IoError> HistoryWriter::remove_all(const std::filesystem::path& state_dir,
                                                  std::string_view id) {
  if (auto ok = check_id(id); !ok) return ok;
  auto dir = open_dir(state_dir);
  if (!dir) {
    if (dir.error().os_errno() == ENOENT) return {};  // no directory, no files
    return unexpected(dir.error());
  }
  return remove_all_in(dir->get(), id);
}

expected<void, IoError> HistoryWriter::remove_all_in(int dir, std::string_view id) {
  if (auto ok = check_id(id); !ok) return ok;
  if (auto removed = remove_if_present(dir, active_name(id)); !removed) return removed;
  return remove_if_present(dir, rotated_name(id));
}

base::UniqueFd HistoryWriter::into_dir() && {
  file_.reset();
  return std::move(dir_);
}

void log_removal_failure(std::string_view id, const IoError& error) {
  base::log_line("quorl-sessiond: removing history for " + std::string(id) + " failed: " + error.to_string());
}

expected<std::size_t, IoError> remove_unrecorded(const std::filesystem::path& state_dir,
                                                 const std::function<bool(std::string_view)>& kept,
                                                 std::uint64_t written_before_ms) {
  auto dir = open_dir(state_dir);
  if (!dir) {
    if (dir.error().os_errno() == ENOENT) return std::size_t{0};
    return unexpected(dir.error());
  }
  // The listing reads through a descriptor of its own; removals go through ours.
  const int listing_fd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return unexpected(IoError::last_os_error());
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const auto error = IoError::last_os_error();
    ::close(listing_fd);
    return unexpected(error);
  }
  struct Files {
    std::vector<std::string> names;
    bool recent = false;
  };
  std::map<std::string, Files> unrecorded;
  for (const dirent* e; (e = ::readdir(listing)) != nullptr;) {
    const std::string_view name(e->d_name);
    std::string_view id;
    for (const std::string_view suffix : {active_suffix, rotated_suffix}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) id = name.substr(0, name.size() - suffix.size());
    }
    if (id.empty() || kept(id)) continue;
    auto& files = unrecorded[std::string(id)];
    files.names.emplace_back(name);
    // A file whose time cannot be read counts as recent: kept.
    struct stat st {};
    const bool old = ::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000 <
                         written_before_ms;
    if (!old) files.recent = true;
  }
  ::closedir(listing);
  std::size_t removed = 0;
  std::optional<IoError> failure;
  for (const auto& [id, files] : unrecorded) {
    if (files.recent) continue;
    bool any = false;
    for (const auto& name : files.names) {
      if (auto gone = remove_if_present(dir->get(), name); !gone) {
        if (!failure) failure = gone.error();
        continue;
      }
      any = true;
    }
    if (any) ++removed;
  }
  if (failure) return unexpected(*failure);
  return removed;
}

bool has_persisted(const std::filesystem::path& state_dir, std::string_view id) {
  if (!base::is_single_path_component(id)) return false;
  auto dir = open_dir(state_dir);
  return dir && (exists_in(dir->get(), active_name(id)) || exists_in(dir->get(), rotated_name(id)));
}

expected<std::optional<std::vector<std::uint8_t>>, IoError> read_persisted(
    const std::filesystem::path& state_dir, std::string_view id) {
  if (auto ok = check_id(id); !ok) return unexpected(ok.error());
  auto dir = open_dir(state_dir);
  if (!dir) {
    if (dir.error().os_errno() == ENOENT) return std::nullopt;
    return unexpected(dir.error());
  }
  auto rotated = read_whole(dir->get(), rotated_name(id));
  if (!rotated) return unexpected(rotated.error());
  auto active = read_whole(dir->get(), active_name(id));
  if (!active) return unexpected(active.error());
  if (!*rotated && !*active) return std::nullopt;
  std::vector<std::uint8_t> out = rotated->value_or(std::vector<std::uint8_t>{});
  if (*active) out.insert(out.end(), (*active)->begin(), (*active)->end());
  return out;
}

}  // namespace quorl::daemon::history
