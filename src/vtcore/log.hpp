// The engine's log lines, "level(scope): message", one write(2) each, with a
// per-terminal rate limit: a generous burst, then a few lines per second, and
// one "suppressed N lines" line once lines flow again. A session that prints a
// binary file therefore cannot flood the daemon's log. Messages are built in a
// stack buffer (no allocation on the feed path), and only once a line is
// admitted, so a suppressed line costs next to nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorl::vtcore {

enum class LogLevel : std::uint8_t { Error, Warning, Info };

// One message under construction, cut at its capacity. Text that comes from
// session output goes through append_escaped.
class LogMessage {
 public:
  static constexpr std::size_t capacity = 256;

  void append(std::string_view s) noexcept;
  void append(char c) noexcept { append(std::string_view(&c, 1)); }
  void append_decimal(std::uint64_t v) noexcept;
  void append_hex(std::uint64_t v) noexcept;  // lowercase, no leading zeros
  // Bytes below 0x20, DEL, C1 code points and invalid UTF-8 become "\xNN";
  // the cut never splits a character or an escape.
  void append_escaped(std::string_view bytes) noexcept;

  [[nodiscard]] std::string_view view() const noexcept { return {buf_.data(), len_}; }

 private:
  [[nodiscard]] std::size_t room() const noexcept { return capacity - len_; }

  std::array<char, capacity> buf_;
  std::size_t len_ = 0;
};

class Log {
 public:
  static constexpr double burst_lines = 200;
  static constexpr double lines_per_second = 5;
  static constexpr std::size_t max_message_bytes = LogMessage::capacity;

  // Writes the line now or counts it as suppressed. The message is cut at
  // max_message_bytes; callers escape text that comes from session output.
  void write(LogLevel level, std::string_view scope, std::string_view message) noexcept;
  void warning(std::string_view scope, std::string_view message) noexcept {
    write(LogLevel::Warning, scope, message);
  }

  // Builds the message with `build(LogMessage&)` only when the line is let through.
  template <class Build>
  void line(LogLevel level, std::string_view scope, Build&& build) noexcept {
    if (!admit()) return;
    LogMessage m;
    build(m);
    emit(level, scope, m.view());
  }

  [[nodiscard]] std::uint64_t suppressed() const { return suppressed_; }

 private:
  // Takes a token, or counts the line as suppressed and returns false. The
  // first line let through after suppressed ones is preceded by the summary.
  bool admit() noexcept;
  static void emit(LogLevel level, std::string_view scope, std::string_view message) noexcept;

  double tokens_ = burst_lines;
  std::chrono::steady_clock::time_point last_refill_{};
  std::uint64_t suppressed_ = 0;
};

}  // namespace quorl::vtcore
