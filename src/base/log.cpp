#include "base/log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"

namespace quorl::base {
namespace {

void write_out(const char* data, std::size_t len) noexcept {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(2, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

// Where a bounded log lives. Made once and never freed: threads may log until
// the process ends.
struct LogPlace {
  std::filesystem::path dir;
  std::string name;
  std::string previous;
};

// The bounded log. The plain fields are written at registration, before
// `active` is set, and afterwards only by the thread holding `busy`: lines
// never wait for one another, and a child forked while a parent thread
// rotates finds `busy` set instead of a lock that nobody will release.
struct LogBound {
  const LogPlace* place = nullptr;
  std::uint64_t limit = 0;
  mode_t mode = 0;
  pid_t owner = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // Looks in a row that found another process's rotation lock held.
  int lock_skips = 0;
  std::atomic<bool> active{false};
  std::atomic<bool> busy{false};
  // What this process may still log before the file is looked at again.
  std::atomic<std::int64_t> bytes_left{0};
};

constinit LogBound bound;

// A sixteenth of the limit at most, so bytes that others write to the file
// (not counted here) delay its rotation by little.
std::int64_t bytes_before_look(off_t size) noexcept {
  const auto used = static_cast<std::uint64_t>(std::max<off_t>(size, 0));
  const std::uint64_t room = used < bound.limit ? bound.limit - used : 0;
  return static_cast<std::int64_t>(std::min(room, std::max<std::uint64_t>(bound.limit / 16, 1)));
}

expected<UniqueFd, IoError> open_log(const std::filesystem::path& path, mode_t mode, struct stat& st) {
  auto fd = open_regular_file(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!fd) return fd;
  // Also a log left readable by others by an earlier run.
  (void)::fchmod(fd->get(), mode);
  if (::fstat(fd->get(), &st) != 0) return unexpected(IoError::last_os_error());
  return fd;
}

// Renames the full log to the previous one's name and puts a fresh file on
// descriptors 1 and 2. Returns what may be logged before the next look.
constexpr int lock_tries = 100;
constexpr useconds_t lock_retry_us = 1000;
// About two seconds of a lock held without a pause: its holder is stopped,
// and the log may not grow without bound for it.
constexpr int lock_skips_before_unlocked = 20;

std::int64_t rotate(const struct stat& current) noexcept {
  // Not on every line: a refusal is logged, and that line must not flood.
  const auto retry_later = static_cast<std::int64_t>(std::max<std::uint64_t>(bound.limit / 4, 1));
  try {
    const LogPlace& place = *bound.place;
    const auto refuse = [&](const std::string& why) {
      const std::string line = place.name + " not rotated: " + why + "\n";
      write_out(line.data(), line.size());
      return retry_later;
    };
    // Another user who can change the directory could have us rename or
    // create files wherever they like.
    if (auto ok = check_private_dir(place.dir, "log directory"); !ok) return refuse(ok.error().to_string());
    const auto path = place.dir / place.name;
    // Two processes share the file while one daemon hands over to the next:
    // one rotation at a time, or both move it and the second move replaces
    // the first's rotated file. Waited for briefly: whatever else might hold
    // a lock on the log must not stop the thread that logs. Still held, the
    // file is left to the holder, who may be about to move it, and looked at
    // again a few lines later.
    const UniqueFd held(::fcntl(2, F_DUPFD_CLOEXEC, 0));
    bool locked = false;
    for (int tries = 0; held && !locked && tries < lock_tries; ++tries) {
      locked = ::flock(held.get(), LOCK_EX | LOCK_NB) == 0;
      if (!locked) ::usleep(lock_retry_us);
    }
    if (held && !locked && ++bound.lock_skips < lock_skips_before_unlocked) {
      return static_cast<std::int64_t>(std::max<std::uint64_t>(bound.limit / 16, 1));
    }
    bound.lock_skips = 0;
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) ::flock(fd, LOCK_UN);
      }
    } const unlock{locked ? held.get() : -1};
    // The other process may have rotated it already: then only the fresh
    // file is taken up.
    struct stat named {};
    const bool still_named =
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == current.st_dev && named.st_ino == current.st_ino;
    if (still_named && ::rename(path.c_str(), (place.dir / place.previous).c_str()) != 0) {
      return refuse(IoError::last_os_error().to_string());
    }
    struct stat fresh_st {};
    auto fresh = open_log(path, bound.mode, fresh_st);
    if (!fresh) {
      // No fresh file (no inode left): the log goes back to its name rather
      // than on growing under the previous one's.
      if (still_named) (void)::rename((place.dir / place.previous).c_str(), path.c_str());
      return refuse(fresh.error().to_string());
    }
    // Each dup2 swaps the file under concurrent writers at once: a line goes
    // whole to the old file or to the new one.
    ::dup2(fresh->get(), 1);
    if (::dup2(fresh->get(), 2) < 0) return refuse(IoError::last_os_error().to_string());
    bound.dev = fresh_st.st_dev;
    bound.ino = fresh_st.st_ino;
    return bytes_before_look(fresh_st.st_size);
  } catch (...) {
    return retry_later;
  }
}

// Before a line of `n` bytes that may not fit: rotates a file that it would
// take past the limit (an empty file takes even a line longer than that).
void look_at_log(std::int64_t n) noexcept {
  // A child between fork and exec neither allocates nor moves its parent's log.
  if (::getpid() != bound.owner) return;
  if (bound.busy.exchange(true, std::memory_order_acquire)) return;
  struct stat st {};
  if (::fstat(2, &st) != 0 || st.st_dev != bound.dev || st.st_ino != bound.ino) {
    // Descriptor 2 was pointed elsewhere: nothing of ours to rotate.
    bound.active.store(false, std::memory_order_relaxed);
  } else {
    const bool fits = st.st_size == 0 || static_cast<std::uint64_t>(st.st_size + n) <= bound.limit;
    bound.bytes_left.store((fits ? bytes_before_look(st.st_size) : rotate(st)) - n, std::memory_order_relaxed);
  }
  bound.busy.store(false, std::memory_order_release);
}

// On most lines, one atomic subtraction.
void make_room(std::size_t len) noexcept {
  if (!bound.active.load(std::memory_order_acquire)) return;
  const auto n = static_cast<std::int64_t>(len);
  if (bound.bytes_left.fetch_sub(n, std::memory_order_relaxed) >= n) return;
  look_at_log(n);
}

}  // namespace

expected<void, IoError> log_to_bounded_file(const std::filesystem::path& dir, std::string_view name, mode_t mode,
                                            std::uint64_t limit_bytes) {
  if (auto ok = check_private_dir(dir, "log directory"); !ok) return ok;
  struct stat st {};
  auto log = open_log(dir / name, mode, st);
  if (!log) return unexpected(std::move(log.error()));
  ::dup2(log->get(), 1);
  ::dup2(log->get(), 2);
  bound.place = new LogPlace{dir, std::string(name), std::string(name) + ".1"};
  bound.limit = limit_bytes;
  bound.mode = mode;
  bound.owner = ::getpid();
  bound.dev = st.st_dev;
  bound.ino = st.st_ino;
  // A file already past the limit (from a run before this bound) is
  // rotated before the first line.
  bound.bytes_left.store(bytes_before_look(st.st_size), std::memory_order_relaxed);
  bound.active.store(true, std::memory_order_release);
  return {};
}

void log_line(std::string_view line) noexcept {
  // Short lines go through a stack buffer so logging needs no allocation.
  std::array<char, 1024> small;
  std::string big;
  const char* data;
  std::size_t len = line.size() + 1;
  if (len <= small.size()) {
    std::memcpy(small.data(), line.data(), line.size());
    small[line.size()] = '\n';
    data = small.data();
  } else {
    try {
      big.reserve(len);
      big.append(line);
      big.push_back('\n');
    } catch (...) {
      return;
    }
    data = big.data();
  }
  const int saved = errno;
  make_room(len);
  write_out(data, len);
  errno = saved;
}

}  // namespace quorl::base

namespace quorl::base {

void log_current_exception(std::initializer_list<std::string_view> context) noexcept {
  const char* what = "unknown exception";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::array<char, 512> line;
  std::size_t len = 0;
  const auto append = [&](std::string_view part) {
    const std::size_t n = std::min(part.size(), line.size() - len);
    std::memcpy(line.data() + len, part.data(), n);
    len += n;
  };
  for (const std::string_view part : context) append(part);
  append(": ");
  append(what);
  log_line(std::string_view(line.data(), len));
}

}  // namespace quorl::base
