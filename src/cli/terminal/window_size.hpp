// The size a session starts at when the client has no better one: the window
// of the client's own terminal.
#pragma once

#include <cstdint>
#include <optional>

namespace quorl::quorl_session::commands {

struct WindowSize {
  std::uint16_t cols;
  std::uint16_t rows;
};

inline constexpr WindowSize fallback_window_size{.cols = 80, .rows = 24};

// The window of standard output, else of standard input, each only when the
// request succeeds with both numbers non-zero; nothing when neither tells.
std::optional<WindowSize> terminal_window_size() noexcept;

// terminal_window_size(), else 80 by 24.
WindowSize measure_window() noexcept;

}  // namespace quorl::quorl_session::commands
