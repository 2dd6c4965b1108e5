#include "daemon/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"

namespace quorl::daemon::history {
namespace {

using base::IoError;

constexpr mode_t dir_mode = 0700;
constexpr mode_t file_mode = 0600;
// Never follow a link planted at a history file's name.
constexpr int append_flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

std::filesystem::path history_dir(const std::filesystem::path& state_dir) {
  return state_dir / "history";
}

// Second guard behind the connection's check: an id that is not one path
// component would name a file outside the history directory.
expected<void, IoError> check_id(std::string_view id) {
  if (base::is_single_path_component(id)) return {};
  return unexpected(IoError::custom(base::IoErrorKind::InvalidInput,
                                    "session id is not a single path component"));
}

expected<base::UniqueFd, IoError> open_active(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), append_flags, file_mode));
  if (!fd) return unexpected(IoError::last_os_error());
  // Also corrects a file left with other bits.
  if (::fchmod(fd.get(), file_mode) != 0) return unexpected(IoError::last_os_error());
  return fd;
}

// nullopt when the file does not exist.
expected<std::optional<std::vector<std::uint8_t>>, IoError> read_whole(
    const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return unexpected(IoError::last_os_error());
  }
  return base::read_to_end(fd.get());
}

expected<void, IoError> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return unexpected(IoError::last_os_error());
}

}  // namespace

std::filesystem::path active_path(const std::filesystem::path& state_dir, std::string_view id) {
  return history_dir(state_dir) / (std::string(id) + ".raw");
}

std::filesystem::path rotated_path(const std::filesystem::path& state_dir, std::string_view id) {
  return history_dir(state_dir) / (std::string(id) + ".raw.1");
}

expected<HistoryWriter, IoError> HistoryWriter::open(const std::filesystem::path& state_dir,
                                                     std::string_view id,
                                                     std::uint64_t limit_bytes) {
  if (auto ok = check_id(id); !ok) return unexpected(ok.error());
  const auto dir = history_dir(state_dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto made = base::create_dir_all(dir, dir_mode); !made) return unexpected(made.error());
    if (::chmod(dir.c_str(), dir_mode) != 0) return unexpected(IoError::last_os_error());
  }
  auto fd = open_active(active_path(state_dir, id));
  if (!fd) return unexpected(fd.error());
  if (::fstat(fd->get(), &st) != 0) return unexpected(IoError::last_os_error());
  return HistoryWriter(state_dir, std::string(id), limit_bytes,
                       static_cast<std::uint64_t>(st.st_size), std::move(*fd));
}

expected<void, IoError> HistoryWriter::rotate() {
  const auto active = active_path(state_dir_, id_);
  if (::rename(active.c_str(), rotated_path(state_dir_, id_).c_str()) != 0) {
    return unexpected(IoError::last_os_error());
  }
  auto fd = open_active(active);
  if (!fd) return unexpected(fd.error());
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
  if (auto removed = remove_if_present(active_path(state_dir, id)); !removed) return removed;
  return remove_if_present(rotated_path(state_dir, id));
}

bool has_persisted(const std::filesystem::path& state_dir, std::string_view id) {
  if (!base::is_single_path_component(id)) return false;
  struct stat st {};
  return ::stat(active_path(state_dir, id).c_str(), &st) == 0 ||
         ::stat(rotated_path(state_dir, id).c_str(), &st) == 0;
}

expected<std::optional<std::vector<std::uint8_t>>, IoError> read_persisted(
    const std::filesystem::path& state_dir, std::string_view id) {
  if (auto ok = check_id(id); !ok) return unexpected(ok.error());
  auto rotated = read_whole(rotated_path(state_dir, id));
  if (!rotated) return unexpected(rotated.error());
  auto active = read_whole(active_path(state_dir, id));
  if (!active) return unexpected(active.error());
  if (!*rotated && !*active) return std::nullopt;
  std::vector<std::uint8_t> out = rotated->value_or(std::vector<std::uint8_t>{});
  if (*active) out.insert(out.end(), (*active)->begin(), (*active)->end());
  return out;
}

}  // namespace quorl::daemon::history
