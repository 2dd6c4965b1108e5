#include "base/log.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <string>

namespace quorl::base {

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
  errno = saved;
}

}  // namespace quorl::base

namespace quorl::base {

void log_current_exception(std::string_view context) noexcept {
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
  append(context);
  append(": ");
  append(what);
  log_line(std::string_view(line.data(), len));
}

}  // namespace quorl::base
