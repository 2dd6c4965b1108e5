// The shim's record of one terminal: the core terminal, the byte stream with
// its responding handler, the responder pair, the byte budget and whether
// anything was ever fed. Allocated once on the C heap and never moved: the
// handler inside the stream points back into the record.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "gvt.h"
#include "vtcore/stream.hpp"
#include "vtcore/terminal.hpp"

namespace quorl::gvt {

struct GvtTerminal;

// The handler in the record's stream: the actions go to the terminal, and the
// queries are answered through the record's responder, one call per reply in
// input order.
struct RespondingHandler {
  vtcore::Terminal* terminal;
  GvtTerminal* owner;

  vtcore::Log& log() { return terminal->log(); }
  vtcore::Terminal& actions() { return *terminal; }

  void device_attributes(vtcore::DeviceAttributes which);
  void device_status(vtcore::DeviceStatus which);
  void request_mode(std::uint16_t number);
  void size_report(vtcore::SizeReport which);
  void xtversion();
  void kitty_keyboard_query();
  // With the colours as they are before the command's changes.
  void color_queries(std::span<const vtcore::ColorOp> ops, vtcore::OscTerminator term);
};
static_assert(vtcore::Handler<RespondingHandler>);

struct GvtTerminal {
  vtcore::Terminal terminal;
  vtcore::Stream<RespondingHandler> stream;
  void* responder_ctx = nullptr;
  gvt_responder_fn responder_fn = nullptr;
  std::uint32_t scrollback_budget;
  bool fed = false;
  // The bytes of the character or sequence the stream is inside of after the
  // last feed, empty when it is between two. The replay ends with them: it
  // renders only what the terminal holds, and a terminal rebuilt from it (an
  // attaching client's, or the next daemon's) would otherwise take the rest
  // of that sequence for text.
  std::vector<std::uint8_t> unfinished;

  // Throws std::bad_alloc.
  GvtTerminal(std::uint16_t cols, std::uint16_t rows, std::uint32_t max_scrollback);
  GvtTerminal(const GvtTerminal&) = delete;
  GvtTerminal& operator=(const GvtTerminal&) = delete;

  // Follows `unfinished` over bytes just fed in full.
  void keep_unfinished(std::span<const std::uint8_t> bytes);
  // Trims the primary screen's history to budget / (cols * 8 + 8) rows.
  void enforce_scrollback_budget() noexcept;
  // One reply, one call; nothing happens while no responder is installed.
  void respond(std::span<const std::uint8_t> reply) const noexcept;
};

// The record behind a handle; the handle is only ever a record's address.
inline GvtTerminal* from_handle(gvt_terminal* handle) { return reinterpret_cast<GvtTerminal*>(handle); }
inline gvt_terminal* to_handle(GvtTerminal* record) { return reinterpret_cast<gvt_terminal*>(record); }

// Writes "zidodu panic: ", the message and a newline to standard error, each
// with one write(2) retried only on EINTR, then aborts.
[[noreturn]] void panic(std::string_view message) noexcept;

}  // namespace quorl::gvt
