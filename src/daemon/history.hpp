// A session's raw output history on disk: the active file, its one rotated
// predecessor, and the writer that rotates by size. Each operation opens the
// history directory once, never through a link, and reaches the files relative
// to it; only regular files are read or written. Knows nothing of sessions or
// threads; the session thread decides when to read, record and remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace quorl::daemon::history {

// The limit the session thread opens its writer with.
inline constexpr std::uint64_t default_limit_bytes = 10'485'760;

// <state dir>/history/<id>.raw and <id>.raw.1. Pure path arithmetic: the id must
// already be one path component (the operations below check it again).
std::filesystem::path active_path(const std::filesystem::path& state_dir, std::string_view id);
std::filesystem::path rotated_path(const std::filesystem::path& state_dir, std::string_view id);

class HistoryWriter {
 public:
  // Creates the history directory (0700) if needed and opens the active file for
  // appending (0600), continuing after what it already holds.
  static expected<HistoryWriter, base::IoError> open(const std::filesystem::path& state_dir,
                                                     std::string_view id, std::uint64_t limit_bytes);

  // Rotates first when the active file is non-empty and the bytes would take it
  // past the limit; a chunk into an empty file is written whatever its length.
  // After an error the writer should be dropped: the files may be mid-rotation.
  expected<void, base::IoError> append(std::span<const std::uint8_t> bytes);

  // Removes the active file, then the rotated one; a missing file is fine, and
  // the first other failure stops (leaving the rotated file when the active
  // file could not be removed).
  static expected<void, base::IoError> remove_all(const std::filesystem::path& state_dir,
                                                  std::string_view id);
  // The same through a history directory that is already open.
  static expected<void, base::IoError> remove_all_in(int dir, std::string_view id);

  // Stops writing but keeps the directory open: the session's files can then
  // still be removed at its end when the daemon has no descriptor to spare.
  [[nodiscard]] base::UniqueFd into_dir() &&;

  // Bytes in the active file as far as this writer knows.
  [[nodiscard]] std::uint64_t size_bytes() const noexcept { return size_bytes_; }

 private:
  HistoryWriter(base::UniqueFd dir, std::string id, std::uint64_t limit_bytes, std::uint64_t size_bytes,
                base::UniqueFd file)
      : dir_(std::move(dir)),
        id_(std::move(id)),
        limit_bytes_(limit_bytes),
        size_bytes_(size_bytes),
        file_(std::move(file)) {}

  expected<void, base::IoError> rotate();

  base::UniqueFd dir_;  // the history directory, which every rotation goes through
  std::string id_;
  std::uint64_t limit_bytes_;
  std::uint64_t size_bytes_;
  base::UniqueFd file_;  // active file, append mode
};

// Removes the history files of every id for which `kept` is false and none of
// whose files was written at or after `written_before_ms` (wall clock): those
// of sessions an earlier daemon lost in a crash whose records have since been
// forgotten, which nothing else would ever remove. A session created just
// before a crash may have files but no record yet (the ledger is written a
// moment later), so files without a record go only once they are as old as a
// record would have been kept. Returns how many ids had files removed (a
// missing directory: none), or the first failure once every file has been tried.
expected<std::size_t, base::IoError> remove_unrecorded(const std::filesystem::path& state_dir,
                                                       const std::function<bool(std::string_view)>& kept,
                                                       std::uint64_t written_before_ms);

// True when either file's metadata can be read.
bool has_persisted(const std::filesystem::path& state_dir, std::string_view id);

// Rotated bytes then active bytes; nullopt when neither file exists (an empty
// existing file gives an empty vector, not nullopt).
expected<std::optional<std::vector<std::uint8_t>>, base::IoError> read_persisted(
    const std::filesystem::path& state_dir, std::string_view id);

// The daemon's line for a removal that failed; the caller goes on.
void log_removal_failure(std::string_view id, const base::IoError& error);

}  // namespace quorl::daemon::history
