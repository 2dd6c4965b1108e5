// The escape-sequence parser: every byte after an ESC until the sequence ends,
// through the VT500-series state machine (parse_table.hpp). It collects the
// sequence in fixed arrays and hands complete ones to the ESC, CSI and OSC
// dispatch; its state lives across feeds, failed ones included, and nothing
// but a new sequence resets it (a full reset of the terminal does not).
//
// One byte yields, in order: the exit action of the state it leaves (OSC
// dispatch), the transition action, and the entry action of the state it
// enters (clear the sequence, reset the OSC collector). The state moves
// before any action runs, so an action that throws never runs again, and the
// entry clear runs first: the exit and transition actions never read what it
// clears, and an action that throws cannot leave stale intermediates behind.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "vtcore/c0.hpp"
#include "vtcore/csi_dispatch.hpp"
#include "vtcore/esc_dispatch.hpp"
#include "vtcore/handler.hpp"
#include "vtcore/osc.hpp"
#include "vtcore/osc_dispatch.hpp"
#include "vtcore/parse_table.hpp"
#include "vtcore/sequence.hpp"

namespace quorl::vtcore {

class Parser {
 public:
  [[nodiscard]] bool in_ground() const { return state_ == ParseState::Ground; }
  [[nodiscard]] ParseState state() const { return state_; }

  // ESC met in the ground state: a new sequence with nothing collected.
  void enter_escape() {
    state_ = ParseState::Escape;
    clear();
  }

  // ESC met in the ground state, `bytes` following it: a whole `CSI ... m`
  // that apply_sgr_text() takes goes onto the pen at once, and a `CSI K` (the
  // erase after each coloured span of a compiler's diagnostics) erases at
  // once, leaving the parser as the sequence's dispatch would (in the ground
  // state); returns the bytes it took after the ESC, or 0 when the state
  // machine must run.
  template <Handler H>
  std::size_t csi_from_ground(std::span<const std::uint8_t> bytes, H& h) {
    if (bytes.size() < 2 || bytes[0] != '[') return 0;
    if (bytes[1] == 'K') {
      h.actions().erase_line(EraseLine::Right, false);
      return 2;
    }
    if constexpr (requires(const Style& pen) { h.actions().set_pen(pen); }) {
      // The reset that ends most coloured spans, without reading it.
      if (bytes[1] == 'm' || (bytes.size() >= 3 && bytes[1] == '0' && bytes[2] == 'm')) {
        h.actions().set_pen(Style{});
        return bytes[1] == 'm' ? 2 : 3;
      }
      Style pen = h.actions().pen();
      const std::size_t used = apply_sgr_text(pen, bytes.subspan(1));
      if (used == 0) return 0;
      h.actions().set_pen(pen);
      return used + 1;
    } else {
      return 0;
    }
  }

  // Bytes until the sequence in progress ends (the parser is back in the
  // ground state) or the bytes run out; returns how many it took. May throw
  // what the handler throws, after the bytes before the failing one.
  template <Handler H>
  std::size_t feed(std::span<const std::uint8_t> bytes, H& h) {
    std::size_t i = 0;
    while (i < bytes.size() && state_ != ParseState::Ground) {
      const std::uint8_t b = bytes[i++];
      if (state_ == ParseState::Escape && b == '[') {
        // ESC [ parameters final, the most common sequence, without the
        // table: the same steps as its transitions (CSI entry clears, a
        // parameter byte moves to the parameter state, a final byte
        // dispatches and returns to the ground state).
        state_ = ParseState::CsiEntry;
        clear();
        i = csi_params(bytes, i, h);
        continue;
      }
      if (state_ == ParseState::CsiParam) {  // digits and separators skip the table
        if (static_cast<unsigned>(b - '0') < 10u) {
          digit(b);
          continue;
        }
        if (b == ';' || b == ':') {
          separator(b);
          continue;
        }
      }
      transition(b, h);
    }
    return i;
  }

  // One byte outside the ground state. May throw what the handler throws.
  template <Handler H>
  void next(std::uint8_t b, H& h) {
    if (state_ == ParseState::CsiParam) {  // digits and separators skip the table
      if (static_cast<unsigned>(b - '0') < 10u) return digit(b);
      if (b == ';' || b == ':') return separator(b);
    }
    transition(b, h);
  }

 private:
  // In CSI entry: parameter bytes and a final byte from `i` on, until a byte
  // that needs the table (which is left for the caller) or the end. What
  // digit() and separator() do, with the parameter in progress held locally.
  template <Handler H>
  std::size_t csi_params(std::span<const std::uint8_t> bytes, std::size_t i, H& h) {
    std::uint32_t current = current_;
    bool started = started_;
    const std::size_t first = i;
    const auto store = [&] {
      current_ = current;
      started_ = started;
      if (i != first) state_ = ParseState::CsiParam;
    };
    for (; i < bytes.size(); ++i) {
      const std::uint8_t b = bytes[i];
      if (static_cast<unsigned>(b - '0') < 10u) {
        // Past the last parameter a digit changes nothing that is read: the
        // sequence is dropped at its end.
        const std::uint32_t v = current * 10u + (b - '0');
        current = v > 65535u ? 65535u : v;
        started = true;
      } else if (b == ';' || b == ':') {
        if (seq_.param_count == max_params) continue;
        if (b == ':') seq_.params_sep |= std::uint32_t{1} << seq_.param_count;
        seq_.params[seq_.param_count++] = static_cast<std::uint16_t>(current);
        current = 0;
        started = false;
      } else if (b >= 0x40 && b <= 0x7E) {
        store();
        state_ = ParseState::Ground;
        act(ParseAction::CsiDispatch, b, ParseState::CsiParam, h);
        return i + 1;
      } else {
        break;
      }
    }
    store();
    return i;
  }

  // One byte through the table, with the exit, transition and entry actions.
  template <Handler H>
  void transition(std::uint8_t b, H& h) {
    const ParseState old = state_;
    const Transition t = parse_table[static_cast<std::size_t>(old)][b];
    const ParseState to = t.next();
    if (to != old) {
      state_ = to;
      if (to == ParseState::Escape || to == ParseState::CsiEntry || to == ParseState::DcsEntry) {
        clear();
      } else if (to == ParseState::OscString) {
        osc_.reset();
      }
      // CAN and SUB abandon an OSC like any other sequence; BEL and ESC end it.
      if (old == ParseState::OscString && b != 0x18 && b != 0x1A) end_osc(b, h);
    }
    act(t.action(), b, old, h);
  }

  void clear() {
    seq_.param_count = 0;
    seq_.params_sep = 0;
    seq_.intermediate_count = 0;
    current_ = 0;
    started_ = false;
  }

  // A digit or separator beyond the 24th parameter is ignored.
  void digit(std::uint8_t b) {
    if (seq_.param_count == max_params) return;
    const std::uint32_t v = current_ * 10u + (b - '0');
    current_ = v > 65535u ? 65535u : v;
    started_ = true;
  }

  void separator(std::uint8_t b) {
    if (seq_.param_count == max_params) return;
    if (b == ':') seq_.params_sep |= std::uint32_t{1} << seq_.param_count;
    seq_.params[seq_.param_count++] = static_cast<std::uint16_t>(current_);
    current_ = 0;
    started_ = false;
  }

  template <Handler H>
  void collect(std::uint8_t b, H& h) {
    if (seq_.intermediate_count == max_intermediates) {
      h.log().write(LogLevel::Warning, "parser", "invalid intermediates count");
      return;
    }
    seq_.intermediates[seq_.intermediate_count++] = b;
  }

  template <Handler H>
  void act(ParseAction action, std::uint8_t b, ParseState old, H& h) {
    switch (action) {
      case ParseAction::None:
      case ParseAction::Put:  // DCS and SOS/PM/APC contents have no effect
        return;
      case ParseAction::Execute:
        return execute(b, old, h);
      case ParseAction::Print:  // the ground row, which the stream never lets us reach
        return h.actions().print(b);
      case ParseAction::Collect:
        return collect(b, h);
      case ParseAction::Param:
        return (b == ';' || b == ':') ? separator(b) : digit(b);
      case ParseAction::EscDispatch:
        seq_.final = b;
        return esc_dispatch(h, seq_);
      case ParseAction::CsiDispatch:
        // A final byte after a 24th separator drops the sequence without a word;
        // a trailing empty parameter is not counted.
        if (seq_.param_count == max_params) return;
        if (started_) seq_.params[seq_.param_count++] = static_cast<std::uint16_t>(current_);
        seq_.final = b;
        return csi_dispatch(h, seq_);
      case ParseAction::OscPut:
        return osc_.put(b);
    }
  }

  // C0 0x00-0x0F act as in the ground state; the others do nothing but warn,
  // except in the CSI parameter state; C1 runs as its ESC form.
  template <Handler H>
  static void execute(std::uint8_t b, ParseState old, H& h) {
    if (b < 0x10) return execute_c0(h, b);
    if (b < 0x20) {
      if (old != ParseState::CsiParam) warn_invalid_c0(h.log(), b);
      return;
    }
    execute_c1(h, b);
  }

  template <Handler H>
  void end_osc(std::uint8_t b, H& h) {
    const auto text = osc_.text();
    if (!text) return;
    const OscTerminator terminator = b == 0x07 ? OscTerminator::Bel : OscTerminator::St;
    if (!scratch_ && osc_needs_scratch(text->number)) scratch_ = std::make_unique<OscScratch>();  // may throw
    osc_dispatch(h, parse_osc(*text, terminator, scratch_.get()));
  }

  ParseState state_ = ParseState::Ground;
  Sequence seq_{};
  std::uint32_t current_ = 0;  // the parameter being collected
  bool started_ = false;       // a digit arrived since the last separator
  OscCollector osc_;
  std::unique_ptr<OscScratch> scratch_;  // from the first colour request on
};

}  // namespace quorl::vtcore
