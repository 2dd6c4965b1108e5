#include "vtcore/log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/log.hpp"

namespace quorl::vtcore {

namespace {
std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
  }
  return "info";
}

// Builds one line in a stack buffer: no allocation on the feed path.
class LineBuffer {
 public:
  void append(std::string_view s) {
    const std::size_t n = std::min(s.size(), buf_.size() - len_);
    std::memcpy(buf_.data() + len_, s.data(), n);
    len_ += n;
  }
  void append_number(std::uint64_t v) {
    std::array<char, 24> digits;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), v);
    (void)ec;
    append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }
  [[nodiscard]] std::string_view view() const { return {buf_.data(), len_}; }

 private:
  std::array<char, 512> buf_{};
  std::size_t len_ = 0;
};
}  // namespace

bool Log::take_token() noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (last_refill_ != std::chrono::steady_clock::time_point{}) {
    const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    tokens_ = std::min(burst_lines, tokens_ + elapsed * lines_per_second);
  }
  last_refill_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void Log::write(LogLevel level, std::string_view scope, std::string_view message) noexcept {
  if (!take_token()) {
    ++suppressed_;
    return;
  }
  if (suppressed_ != 0) {
    LineBuffer summary;
    summary.append("info(log): suppressed ");
    summary.append_number(suppressed_);
    summary.append(" lines");
    base::log_line(summary.view());
    suppressed_ = 0;
  }
  LineBuffer line;
  line.append(level_name(level));
  line.append("(");
  line.append(scope);
  line.append("): ");
  line.append(message.substr(0, max_message_bytes));
  base::log_line(line.view());
}

}  // namespace quorl::vtcore
