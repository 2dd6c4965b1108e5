// A terminal with its byte stream for the vtcore tests: feed bytes, call
// actions directly, read the screen back as text and the cursor as (row, col).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/dump.hpp"
#include "vtcore/stream.hpp"
#include "vtcore/terminal.hpp"

namespace quorl::vtcore {

// What a test sets without going through an action: the cursor placed
// directly, a mode without its side effect.
struct TerminalTestAccess {
  static Screen& screen(Terminal& t) { return t.active_screen(); }
  static ModeState& modes(Terminal& t) { return t.modes_; }
};

}  // namespace quorl::vtcore

namespace quorl::vtcore::test_support {

using Rows = std::vector<std::string>;
using Pos = std::pair<int, int>;  // (row, col), 0-based

// A terminal's handler with no responder: its actions, and no answer to any
// query.
struct BareHandler {
  Terminal* terminal;
  Log& log() { return terminal->log(); }
  Terminal& actions() { return *terminal; }
  void device_attributes(DeviceAttributes) {}
  void device_status(DeviceStatus) {}
  void request_mode(std::uint16_t) {}
  void size_report(SizeReport) {}
  void xtversion() {}
  void kitty_keyboard_query() {}
  void color_queries(std::span<const ColorOp>, OscTerminator) {}
};

struct Term {
  Terminal t;
  Stream<BareHandler> stream{BareHandler{&t}};
  Term(std::uint16_t cols, std::uint16_t rows) : t(cols, rows) {}
  void feed(std::string_view s) {
    stream.feed({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    ASSERT_TRUE(t.check_invariants());
  }
  [[nodiscard]] Rows text() const { return test::active_text(t.screen()); }
  [[nodiscard]] Pos cursor() const { return {t.screen().cursor().row, t.screen().cursor().col}; }
  void move_to(int row, int col) {
    Cursor& c = TerminalTestAccess::screen(t).cursor();
    c.row = static_cast<std::uint16_t>(row);
    c.col = static_cast<std::uint16_t>(col);
    c.pending_wrap = false;
  }
};

}  // namespace quorl::vtcore::test_support
