// VtError: the wrapper's one error type, naming the failed operation and the
// shim's status. Prints as one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorl::vt::error {

class VtError {
 public:
  enum class Kind : std::uint8_t { NullHandle, StreamFailed, Code };

  static VtError null_handle() { return VtError(Kind::NullHandle, {}, 0); }
  static VtError stream_failed(std::string_view op) { return VtError(Kind::StreamFailed, op, -71); }
  static VtError code(std::string_view op, std::int32_t code) { return VtError(Kind::Code, op, code); }
  // The status mapping shared by feed, resize and render_replay (status != 0).
  static VtError from_status(std::string_view op, std::int32_t status) {
    return status == -71 ? stream_failed(op) : code(op, status);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // "Terminal::feed", "Terminal::resize" or "Terminal::render_replay"; empty for NullHandle.
  [[nodiscard]] std::string_view op() const { return op_; }
  [[nodiscard]] std::int32_t status() const { return code_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const VtError&, const VtError&) = default;

 private:
  VtError(Kind kind, std::string_view op, std::int32_t code) : kind_(kind), op_(op), code_(code) {}
  Kind kind_;
  std::string_view op_;  // always a string literal
  std::int32_t code_;
};

}  // namespace quorl::vt::error
