// The engine's log lines, "level(scope): message", one write(2) each, with a
// per-terminal rate limit: a generous burst, then a few lines per second, and
// one "suppressed N lines" line once lines flow again. A session that prints a
// binary file therefore cannot flood the daemon's log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorl::vtcore {

enum class LogLevel : std::uint8_t { Error, Warning, Info };

class Log {
 public:
  static constexpr double burst_lines = 200;
  static constexpr double lines_per_second = 5;
  static constexpr std::size_t max_message_bytes = 256;

  // Writes the line now or counts it as suppressed. The message is cut at
  // max_message_bytes; callers escape text that comes from session output.
  void write(LogLevel level, std::string_view scope, std::string_view message) noexcept;
  void warning(std::string_view scope, std::string_view message) noexcept {
    write(LogLevel::Warning, scope, message);
  }

  [[nodiscard]] std::uint64_t suppressed() const { return suppressed_; }

 private:
  bool take_token() noexcept;

  double tokens_ = burst_lines;
  std::chrono::steady_clock::time_point last_refill_{};
  std::uint64_t suppressed_ = 0;
};

}  // namespace quorl::vtcore
