#include "daemon/ledger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <variant>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "daemon/limits.hpp"
#include "proto/json.hpp"

namespace quorl::daemon::ledger {
namespace {

using base::IoError;
using proto::control::SessionState;

constexpr mode_t file_mode = 0600;

// What reading sessions.json found.
struct TooLarge {};
struct Unreadable {
  // A regular file this user may not read, or whose read failed; not a link,
  // FIFO or directory at the name.
  std::optional<IoError> file_error;
};
using LedgerBytes = std::variant<std::monostate, TooLarge, Unreadable, std::vector<std::uint8_t>>;

// Nothing (monostate) only when no file is there. Only a regular file is read
// (a FIFO or a link at the name is not), and never more than max_file_bytes
// of it: a larger file, or /dev/zero behind a link, must not hold start-up or
// fill memory.
LedgerBytes read_ledger_file(const std::filesystem::path& path) {
  auto fd = base::open_regular_file(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    if (fd.error().kind() == base::IoErrorKind::NotFound) return std::monostate{};
    if (fd.error().kind() == base::IoErrorKind::PermissionDenied) return Unreadable{fd.error()};
    return Unreadable{};
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_file_bytes) return TooLarge{};
  auto bytes = base::read_to_end(fd->get(), max_file_bytes);
  if (!bytes) return Unreadable{bytes.error()};
  if (bytes->size() > max_file_bytes) return TooLarge{};
  return std::move(*bytes);
}

// Where ledgers that could not be loaded are kept: ".rejected", then
// ".rejected.1" to ".rejected.9".
constexpr int numbered_asides = 9;
std::filesystem::path aside_path(const std::filesystem::path& path, int n) {
  auto aside = path;
  aside += rejected_suffix;
  if (n > 0) aside += "." + std::to_string(n);
  return aside;
}

// Whether a ledger set aside is still there, not mended or removed: its records
// may name history.
bool any_set_aside(const std::filesystem::path& path) {
  for (int n = 0; n <= numbered_asides; ++n) {
    struct stat st {};
    if (::lstat(aside_path(path, n).c_str(), &st) == 0) return true;
  }
  return false;
}

// Keeps a ledger that cannot be loaded for whoever wants to look at it (or
// mend it), out of the way of the next write, which would replace it; `line`
// says why, and where it went is added.
void set_aside(const std::filesystem::path& path, std::string line) {
  // A ledger set aside earlier and not yet mended is not replaced: the first
  // free name is taken, the last one replaced only when all are taken.
  for (int n = 0; n <= numbered_asides; ++n) {
    const auto aside = aside_path(path, n);
    const bool last = n == numbered_asides;
    int moved = last ? ::rename(path.c_str(), aside.c_str())
                     : ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace rename: a plain one where nothing is.
    if (moved != 0 && errno == EINVAL) {
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) {
        errno = EEXIST;
      } else {
        moved = ::rename(path.c_str(), aside.c_str());
      }
    }
    if (moved == 0) {
      line += " (moved aside to " + aside.string() + ")";
      break;
    }
    if (errno != EEXIST || last) {
      line += " (moving it aside failed: " + IoError::last_os_error().to_string() + ")";
      break;
    }
  }
  base::log_line(line);
}

bool is_retained(const SessionInfo& record, std::uint64_t now_ms) {
  if (record.state.kind() == SessionState::Kind::Running) return true;
  if (!record.exited_at_ms) return false;
  const std::uint64_t end = *record.exited_at_ms;
  const std::uint64_t age = now_ms > end ? now_ms - end : 0;
  return age <= retention_ms;
}

expected<void, IoError> fail() { return unexpected(IoError::last_os_error()); }

// Opens and locks the temporary file. Another process's writer may hold the
// same inode and rename it into place while we wait for the lock; then our
// descriptor names the live ledger, so start over on the new temporary.
expected<base::UniqueFd, IoError> open_locked_temp(const std::filesystem::path& temp) {
  for (;;) {
    // Anything but a plain file at our temporary name (a planted link or FIFO)
    // is removed: written through it would change another file, or block.
    struct stat found {};
    if (::lstat(temp.c_str(), &found) == 0 && !S_ISREG(found.st_mode) && !S_ISDIR(found.st_mode) &&
        ::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return unexpected(IoError::last_os_error());
    }
    auto fd = base::open_regular_file(AT_FDCWD, temp, O_WRONLY | O_CREAT, file_mode);
    if (!fd) return unexpected(fd.error());
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return unexpected(IoError::last_os_error());
    }
    struct stat held {}, named {};
    if (::fstat(fd->get(), &held) != 0) return unexpected(IoError::last_os_error());
    if (::lstat(temp.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return unexpected(IoError::last_os_error());
    }
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return std::move(*fd);
  }
}

}  // namespace

std::uint64_t now_unix_ms() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

Snapshot snapshot_of(const Ledger& ledger) {
  Snapshot out;
  out.reserve(ledger.size());
  for (const auto& [id, record] : ledger) out.push_back(record);
  return out;
}

Ledger load_and_gc(const std::filesystem::path& state_dir, std::uint64_t now_ms, bool* whole) {
  const auto path = state_dir / file_name;
  const auto read = read_ledger_file(path);
  if (whole != nullptr) *whole = false;
  if (std::holds_alternative<TooLarge>(read)) {
    set_aside(path, "quorl-sessiond: ledger " + path.string() + " is larger than " + std::to_string(max_file_bytes) +
                        " bytes; starting with an empty ledger");
  }
  if (const auto* unreadable = std::get_if<Unreadable>(&read); unreadable != nullptr && unreadable->file_error) {
    set_aside(path, "quorl-sessiond: cannot read ledger " + path.string() + ": " + unreadable->file_error->to_string() +
                        "; starting with an empty ledger");
  }
  // Records set aside, at this start or an earlier one, still count.
  const bool none_aside = !any_set_aside(path);
  if (std::holds_alternative<std::monostate>(read) && whole != nullptr) *whole = none_aside;
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&read);
  if (bytes == nullptr) return {};
  auto records = proto::control::sessions_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!records) {
    set_aside(path, "quorl-sessiond: ignoring unparseable ledger " + path.string() + ": " + records.error().to_string());
    return {};
  }
  if (whole != nullptr) *whole = none_aside;
  Ledger loaded;
  for (auto& record : *records) {
    std::string id = record.id;
    loaded.insert_or_assign(std::move(id), std::move(record));
  }
  const std::size_t before = loaded.size();
  std::erase_if(loaded, [&](const auto& entry) { return !is_retained(entry.second, now_ms); });
  // An older daemon may have written records past the caps this one keeps.
  const bool bounded = limits::bring_within_bounds(loaded, path.string());
  if (loaded.size() != before || bounded) {
    const auto kept = snapshot_of(loaded);
    if (auto written = write(state_dir, kept); !written) {
      base::log_line("quorl-sessiond: failed to rewrite GC'd ledger " + path.string() + ": " +
                     written.error().to_string());
    }
  }
  return loaded;
}

std::uint64_t reconcile_unowned_running(Ledger& ledger, std::uint64_t now_ms,
                                        const std::set<std::string>& owned) {
  std::uint64_t changed = 0;
  for (auto& [id, record] : ledger) {
    if (record.state.kind() != SessionState::Kind::Running || owned.contains(id)) continue;
    record.state = SessionState::Exited{.code = -1};
    record.exited_at_ms = now_ms;
    ++changed;
  }
  return changed;
}

expected<void, IoError> write(const std::filesystem::path& state_dir,
                              std::span<const SessionInfo> records) {
  // Checked at every write, not only at start: a directory removed meanwhile
  // may be back as another user's, and the ledger holds every session's metadata.
  if (auto ok = base::ensure_private_dir(state_dir, "state directory"); !ok) return ok;
  const std::string text = proto::control::sessions_to_json_pretty(records);
  const auto temp = state_dir / temp_file_name;
  auto fd = open_locked_temp(temp);
  if (!fd) return unexpected(fd.error());
  // Also corrects a temporary left behind with other bits, before it holds anything.
  if (::fchmod(fd->get(), file_mode) != 0) return fail();
  if (::ftruncate(fd->get(), 0) != 0) return fail();
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = base::write_all(fd->get(), {data, text.size()}); !written) return written;
  if (::fsync(fd->get()) != 0) return fail();
  // Renamed while the lock is held, so no other writer touches this inode first.
  if (::rename(temp.c_str(), (state_dir / file_name).c_str()) != 0) return fail();
  return {};
}

struct Persister::Slot {
  std::mutex mutex;  // taken after the state mutex, never before
  std::condition_variable wake;  // the thread waits here
  std::condition_variable idle;  // `pause` waits here
  std::optional<Snapshot> newest;
  bool closed = false;
  bool paused = false;
  // While paused: the snapshot pending at the pause is still to be written.
  bool write_through = false;
  bool writing = false;
  // `newest` is a snapshot whose write failed, kept to be tried again since
  // nothing newer came: its changes were confirmed to clients.
  bool retrying = false;

  [[nodiscard]] bool may_write() const { return newest.has_value() && (!paused || write_through); }
};

expected<std::unique_ptr<Persister>, IoError> Persister::start(std::filesystem::path state_dir) {
  auto slot = std::make_shared<Slot>();
  std::unique_ptr<Persister> persister(new Persister(slot));
  try {
    persister->thread_ = std::thread([dir = std::move(state_dir), slot] { run(dir, *slot); });
  } catch (const std::system_error& e) {
    return unexpected(IoError::from_errno(e.code().value()));
  }
  return persister;
}

Persister::~Persister() { shutdown(); }

void Persister::send(Snapshot snapshot) {
  std::lock_guard lock(slot_->mutex);
  if (slot_->closed) return;
  slot_->newest = std::move(snapshot);
  slot_->retrying = false;
  slot_->wake.notify_one();
}

void Persister::pause(bool write_pending) {
  std::unique_lock lock(slot_->mutex);
  slot_->paused = true;
  // After a shutdown the thread may be gone: nothing pending is written then.
  slot_->write_through = write_pending && slot_->newest.has_value() && !slot_->closed;
  slot_->wake.notify_one();
  slot_->idle.wait(lock, [&] { return !slot_->writing && !slot_->write_through; });
}

void Persister::resume() {
  std::lock_guard lock(slot_->mutex);
  slot_->paused = false;
  slot_->write_through = false;
  slot_->wake.notify_one();
}

void Persister::flush() {
  pause(true);
  resume();
}

void Persister::shutdown() {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->closed = true;
    slot_->wake.notify_one();
  }
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void Persister::run(const std::filesystem::path& state_dir, Slot& slot) noexcept {
  std::optional<std::chrono::steady_clock::time_point> last_write_end;
  // A full or failing disk is tried again, ever more seldom, until a write
  // succeeds or a newer snapshot comes.
  auto retry_spacing = first_retry_spacing;
  bool failing = false;
  const auto finish_write = [&] {
    last_write_end = std::chrono::steady_clock::now();
    std::lock_guard lock(slot.mutex);
    slot.writing = false;
    slot.idle.notify_all();
  };
  for (;;) {
    try {
      Snapshot snapshot;
      {
        std::unique_lock lock(slot.mutex);
        for (;;) {
          slot.wake.wait(lock, [&] { return slot.closed || slot.may_write(); });
          if (!slot.may_write()) return;  // closed, and nothing left that may be written
          if (!last_write_end) break;
          const auto due = *last_write_end + (slot.retrying ? retry_spacing : persist_spacing);
          if (std::chrono::steady_clock::now() >= due) break;
          if (slot.retrying) {
            // A retry's long wait ends early for a newer snapshot, and for a
            // shutdown or pause that wants the pending one written now.
            if (slot.closed || slot.write_through) break;
            slot.wake.wait_until(lock, due, [&] { return slot.closed || slot.write_through || !slot.retrying; });
            continue;
          }
          // Snapshots arriving meanwhile replace the newest; the wait is not cut
          // short by a shutdown, so writes stay spaced. A pause may come meanwhile.
          lock.unlock();
          std::this_thread::sleep_until(due);
          lock.lock();
        }
        snapshot = std::move(*slot.newest);
        slot.newest.reset();
        slot.write_through = false;
        slot.writing = true;
      }
      if (auto written = write(state_dir, snapshot); !written) {
        base::log_line("quorl-sessiond: failed to write sessions.json: " +
                       written.error().to_string());
        std::lock_guard lock(slot.mutex);
        if (!slot.newest && !slot.closed) {
          slot.newest = std::move(snapshot);
          slot.retrying = true;
        }
        if (failing) retry_spacing = std::min(retry_spacing * 2, last_retry_spacing);
        failing = true;
      } else {
        failing = false;
        retry_spacing = first_retry_spacing;
      }
      finish_write();
    } catch (const std::bad_alloc&) {
      base::log_line("quorl-sessiond: failed to write sessions.json: out of memory");
      finish_write();
    } catch (...) {
      base::log_current_exception("quorl-sessiond: ledger persister");
      finish_write();
    }
  }
}

}  // namespace quorl::daemon::ledger
