/*
 * Asks the kernel for the terminal window's size with TIOCGWINSZ, trying standard output before
 * standard input, and falls back to 80 by 24 when neither gives one.
 */
#include "cli/terminal/window_size.hpp"

#include <sys/ioctl.h>

namespace quorl::quorl_session::commands {
namespace {

std::optional<WindowSize> window_of(int fd) noexcept {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{.cols = ws.ws_col, .rows = ws.ws_row};
}

}  // namespace

std::optional<WindowSize> terminal_window_size() noexcept {
  // Output first: with standard input redirected from a file, standard output can still be the
  // terminal, and the reverse case is then still covered.
  if (auto size = window_of(1)) return size;
  return window_of(0);
}

WindowSize measure_window() noexcept { return terminal_window_size().value_or(fallback_window_size); }

}  // namespace quorl::quorl_session::commands
