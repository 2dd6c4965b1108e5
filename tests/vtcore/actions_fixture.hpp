// What the actions tests share: an action as a value, the tab stops as column
// numbers, placing the cursor without an action, and a small lettered screen.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "term_fixture.hpp"

namespace quorl::vtcore::test_support {

using Action = std::function<void(Terminal&)>;

inline std::vector<int> tab_columns(const Terminal& t) {
  std::vector<int> cols;
  for (std::uint16_t c = 0; c < t.cols(); ++c)
    if (t.tabs().is_set(c)) cols.push_back(c);
  return cols;
}

inline void place(Terminal& t, std::uint16_t row, std::uint16_t col) {
  TerminalTestAccess::screen(t).cursor().row = row;
  TerminalTestAccess::screen(t).cursor().col = col;
}

inline void enable_left_right_margins(Terminal& t, std::uint16_t left, std::uint16_t right) {
  t.set_mode(Mode::LeftRightMargins, true);
  t.set_left_right_margin(left, right);
}

// A 10x5 screen with rows "aaaa" to "eeee" and the cursor on row 2, column 2.
struct Lettered : Term {
  Lettered() : Term(10, 5) {
    feed("aaaa\r\nbbbb\r\ncccc\r\ndddd\r\neeee");
    t.cursor_position({.row = 3, .col = 3});
  }
};

}  // namespace quorl::vtcore::test_support
