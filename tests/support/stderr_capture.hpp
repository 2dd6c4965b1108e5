// Captures what the process writes to file descriptor 2 while it lives, into
// an unlinked temporary file (no pipe that could fill up and block).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorl::test {

class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/quorl-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~StderrCapture() { stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far, while the capture goes on (for lines that a
  // thread writes in the background).
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while (saved_ >= 0 && (n = ::pread(file_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return saved_ >= 0 ? out : text_;
  }

  // Restores standard error and returns everything written meanwhile.
  std::string stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      ::lseek(file_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
      ::close(file_);
    }
    return text_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Resident and peak resident memory of this process, in bytes, from /proc.
inline std::size_t proc_status_bytes(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  const std::size_t key_len = std::char_traits<char>::length(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::char_traits<char>::compare(line, key, key_len) == 0 && line[key_len] == ':') {
      kb = std::strtoull(line + key_len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb * 1024;
}
inline std::size_t resident_bytes() { return proc_status_bytes("VmRSS"); }

// AddressSanitizer keeps freed memory in quarantine, and an emulator counts its
// own translated code, so resident memory says nothing about our bounds there;
// memory tests assert it in the normal build.
#if defined(QUORL_SANITIZE_BUILD) || defined(QUORL_TEST_EMULATED)
inline constexpr bool resident_memory_meaningful = false;
#else
inline constexpr bool resident_memory_meaningful = true;
#endif

}  // namespace quorl::test
