// C0 controls 0x00-0x0F: one table for the ground state and for controls met
// inside sequences, and the invalid-C0 warning line.
#pragma once

#include <array>
#include <cstdint>

#include "vtcore/handler.hpp"
#include "vtcore/log.hpp"

namespace quorl::vtcore {

enum class C0Action : std::uint8_t {
  Ignore,        // NUL, SOH, STX, ENQ (no answerback), BEL
  IgnoreWarn,    // ETX, EOT, ACK: ignored with the invalid-C0 warning
  Backspace,
  Tab,
  Linefeed,      // LF, VT, FF
  CarriageReturn,
  ShiftOut,      // G1 into GL, locking
  ShiftIn,       // G0 into GL, locking
};

inline constexpr std::array<C0Action, 16> c0_table{
    C0Action::Ignore,     C0Action::Ignore,     C0Action::Ignore,         C0Action::IgnoreWarn,
    C0Action::IgnoreWarn, C0Action::Ignore,     C0Action::IgnoreWarn,     C0Action::Ignore,
    C0Action::Backspace,  C0Action::Tab,        C0Action::Linefeed,       C0Action::Linefeed,
    C0Action::Linefeed,   C0Action::CarriageReturn, C0Action::ShiftOut,   C0Action::ShiftIn,
};

// "warning(stream): invalid C0 character, ignoring: 0x" + lowercase hex.
inline void warn_invalid_c0(Log& log, std::uint8_t byte) {
  constexpr char hex[] = "0123456789abcdef";
  char msg[] = "invalid C0 character, ignoring: 0x00";
  constexpr std::size_t prefix = sizeof msg - 3;
  std::size_t len = prefix;
  if (byte >= 0x10) msg[len++] = hex[byte >> 4];
  msg[len++] = hex[byte & 0xF];
  log.warning("stream", std::string_view(msg, len));
}

// Executes a control below 0x10. LF can throw std::bad_alloc (scrolling).
template <Handler H>
void execute_c0(H& h, std::uint8_t byte) {
  // A line's end first, a branch each: the table's jump alternating between
  // the two is harder to predict.
  if (byte == '\n') return h.actions().linefeed();
  if (byte == '\r') return h.actions().carriage_return();
  switch (c0_table[byte & 0x0F]) {
    case C0Action::Ignore: return;
    case C0Action::IgnoreWarn: warn_invalid_c0(h.log(), byte); return;
    case C0Action::Backspace: h.actions().backspace(); return;
    case C0Action::Tab: h.actions().horizontal_tab(1); return;
    case C0Action::Linefeed: h.actions().linefeed(); return;
    case C0Action::CarriageReturn: h.actions().carriage_return(); return;
    case C0Action::ShiftOut: h.actions().invoke_charset(CharsetBank::GL, CharsetSlot::G1, true); return;
    case C0Action::ShiftIn: h.actions().invoke_charset(CharsetBank::GL, CharsetSlot::G0, true); return;
  }
}

}  // namespace quorl::vtcore
