// An owned terminal handle for the shim's tests: feed, replay and the record
// behind it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gvt.h"
#include "gvt/gvt_terminal.hpp"

namespace quorl::gvt {

// Owns one terminal handle for the test's lifetime; with copying deleted, only one destructor
// frees it.
struct Handle {
  gvt_terminal* h;
  explicit Handle(gvt_terminal* handle) : h(handle) {}
  Handle(std::uint16_t cols, std::uint16_t rows, std::uint32_t budget) : h(gvt_terminal_new(cols, rows, budget)) {}
  ~Handle() { gvt_terminal_free(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Reaches the C++ record behind the C handle, so tests can inspect terminal state directly.
  GvtTerminal& record() { return *from_handle(h); }
  int32_t feed(std::string_view s) {
    return gvt_terminal_feed(h, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::string replay() {
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(gvt_render_replay(h, &p, &n), 0);
    // Copies the shim's buffer before gvt_buffer_free releases it with the same length.
    std::string out(reinterpret_cast<char*>(p), n);
    gvt_buffer_free(p, n);
    return out;
  }
  // Counts only the primary screen's history rows.
  std::size_t history() { return record().terminal.primary().store().history(); }
};

}  // namespace quorl::gvt
