/*
 * Builds and writes the engine's log lines. LogMessage fills its fixed buffer and silently drops
 * whatever does not fit; append_escaped lets printable ASCII and well-formed non-C1 UTF-8 through
 * and turns other bytes into "\xNN", never writing a partial character or escape. Log::write and
 * Log::line first call admit, a token bucket refilled from the steady clock, and only then does
 * emit join "level(scope): message" in a stack array and pass it to base::log_line in one call.
 * The suppressed counter lives between admit calls and is reported as one summary line just before
 * the next admitted line.
 */
#include "vtcore/log.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorl::vtcore {

namespace {
// Any value outside the three enumerators falls through the switch and is named "info".
std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
  }
  return "info";
}

constexpr char hex_digits[] = "0123456789abcdef";
}  // namespace

// ---- LogMessage ---------------------------------------------------------------

void LogMessage::append(std::string_view s) noexcept {
  // Cuts without notice: with 3 bytes of room, "hello" leaves "hel".
  const std::size_t n = std::min(s.size(), room());
  std::memcpy(buf_.data() + len_, s.data(), n);
  len_ += n;
}

void LogMessage::append_decimal(std::uint64_t v) noexcept {
  // 24 bytes hold any 64-bit value: 20 decimal digits at most, or 16 hex digits.
  std::array<char, 24> digits;
  const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), v);
  append(std::string_view(digits.data(), static_cast<std::size_t>(r.ptr - digits.data())));
}

void LogMessage::append_hex(std::uint64_t v) noexcept {
  std::array<char, 24> digits;
  const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), v, 16);
  append(std::string_view(digits.data(), static_cast<std::size_t>(r.ptr - digits.data())));
}

void LogMessage::append_escaped(std::string_view bytes) noexcept {
  const auto escape = [this](unsigned char b) {
    // Refuses unless all four bytes fit, so a cut never leaves half an escape.
    if (room() < 4) return false;
    const char e[4] = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xF]};
    append(std::string_view(e, 4));
    return true;
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (room() < 1) return;
      buf_[len_++] = static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (!escape(b)) return;
      ++i;
      continue;
    }
    const base::Utf8Decoded d = base::decode_utf8(bytes.substr(i));
    // A C1 control such as U+0085 (bytes C2 85) decodes as valid but is escaped byte by byte,
    // giving "\xc2\x85".
    if (d.valid && !(d.code_point >= 0x80 && d.code_point <= 0x9F)) {
      if (room() < d.len) return;
      append(bytes.substr(i, d.len));
    } else {
      // An invalid subpart or a C1 control: every byte of it, escaped.
      if (room() < 4 * d.len) return;
      // Room for every escape was checked just above, so escape()'s own check cannot stop partway
      // here.
      for (std::size_t k = 0; k < d.len; ++k) escape(static_cast<unsigned char>(bytes[i + k]));
    }
    i += d.len;
  }
}

// ---- Log ---------------------------------------------------------------------------

bool Log::admit() noexcept {
  const auto now = std::chrono::steady_clock::now();
  // A zero time point means no line has come yet, so the first call keeps the full burst of 200.
  // Otherwise time refills at 5 per second: 0 tokens plus 0.5 s gives 2.5, and admitting one line
  // leaves 1.5.
  if (last_refill_ != std::chrono::steady_clock::time_point{}) {
    const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    tokens_ = std::min(burst_lines, tokens_ + elapsed * lines_per_second);
  }
  last_refill_ = now;
  if (tokens_ < 1) {
    ++suppressed_;
    return false;
  }
  tokens_ -= 1;
  // The summary goes straight to base::log_line and costs no token of its own.
  if (suppressed_ != 0) {
    LogMessage summary;
    summary.append("info(log): suppressed ");
    summary.append_decimal(suppressed_);
    summary.append(" lines");
    base::log_line(summary.view());
    suppressed_ = 0;
  }
  return true;
}

void Log::emit(LogLevel level, std::string_view scope, std::string_view message) noexcept {
  // Level, scope and a whole message: the scope names are short constants.
  std::array<char, 32 + LogMessage::capacity> line;
  std::size_t len = 0;
  const auto put = [&](std::string_view s) {
    const std::size_t n = std::min(s.size(), line.size() - len);
    std::memcpy(line.data() + len, s.data(), n);
    len += n;
  };
  put(level_name(level));
  put("(");
  put(scope);
  put("): ");
  put(message.substr(0, max_message_bytes));
  base::log_line(std::string_view(line.data(), len));
}

void Log::write(LogLevel level, std::string_view scope, std::string_view message) noexcept {
  if (admit()) emit(level, scope, message);
}

}  // namespace quorl::vtcore
