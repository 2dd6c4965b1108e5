// Escape-sequence parser: the bytes that follow an ESC until the sequence
// ends. TODO(#6): this placeholder only recognises where ESC, CSI, OSC and
// string sequences end, and drops them; the VT500-series state machine with
// its dispatch tables replaces it behind the same three members.
#pragma once

#include <cstdint>

#include "vtcore/c0.hpp"
#include "vtcore/handler.hpp"

namespace quorl::vtcore {

class Parser {
 public:
  [[nodiscard]] bool in_ground() const { return state_ == State::Ground; }

  // ESC met in the ground state: a new sequence with nothing collected.
  void enter_escape() { state_ = State::Escape; }

  // One byte outside the ground state. May throw what the handler throws.
  template <Handler H>
  void next(std::uint8_t b, H& h) {
    if (b == 0x18 || b == 0x1A) {  // CAN and SUB abandon any sequence
      state_ = State::Ground;
      return;
    }
    switch (state_) {
      case State::Ground:
        return;
      case State::Escape:
        if (b == 0x1B) return;
        if (b < 0x20) return execute_c0_inside(b, h);
        if (b == '[') {
          state_ = State::Csi;
        } else if (b == ']') {
          state_ = State::String;
          bel_ends_ = true;
        } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
          state_ = State::String;
          bel_ends_ = false;
        } else if (b >= 0x20 && b <= 0x2F) {
          state_ = State::EscIntermediate;
        } else {
          state_ = State::Ground;
        }
        return;
      case State::EscIntermediate:
        if (b == 0x1B) {
          state_ = State::Escape;
        } else if (b < 0x20) {
          execute_c0_inside(b, h);
        } else if (b >= 0x30) {
          state_ = State::Ground;
        }
        return;
      case State::Csi:
        if (b == 0x1B) {
          state_ = State::Escape;
        } else if (b < 0x20) {
          execute_c0_inside(b, h);
        } else if (b >= 0x40 && b <= 0x7E) {
          state_ = State::Ground;
        }
        return;
      case State::String:
        if (b == 0x1B) {
          state_ = State::StringEscape;
        } else if (b == 0x07 && bel_ends_) {
          state_ = State::Ground;
        }
        return;
      case State::StringEscape:
        // ST ends the string; any other byte starts a new escape sequence.
        state_ = State::Escape;
        if (b == '\\') {
          state_ = State::Ground;
        } else {
          next(b, h);
        }
        return;
    }
  }

 private:
  enum class State : std::uint8_t { Ground, Escape, EscIntermediate, Csi, String, StringEscape };

  template <Handler H>
  static void execute_c0_inside(std::uint8_t b, H& h) {
    if (b < 0x10) execute_c0(h, b);
  }

  State state_ = State::Ground;
  bool bel_ends_ = false;
};

}  // namespace quorl::vtcore
