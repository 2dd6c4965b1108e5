// The transition table of the escape-sequence parser: the fourteen states of
// the DEC VT500-series model (vt100.net/emu/dec_ansi_parser) and, for each
// state and byte, the next state and the transition action. Built at compile
// time from range rules that read like the diagram; a cell set twice is a
// compile error unless the rule says replace, and every cell must be set.
//
// Our deviations from the vt100.net diagram:
// - ':' (0x3A) is a parameter separator like ';', in CSI and DCS alike.
// - The private markers 0x3C-0x3F are taken only directly after CSI or DCS.
// - In the OSC string every byte from 0x20 up is payload, DEL and 0x80-0xFF
//   (0x9C included) too, so UTF-8 text passes; BEL ends the string.
// - 0xA0-0xFF are ignored in every sequence state but the OSC string.
// - The ground row is never consulted: the stream decodes UTF-8 and runs C0
//   controls itself there, and prints DEL.
#pragma once

#include <array>
#include <cstdint>

namespace quorl::vtcore {

// In the order of the VT500-series model.
enum class ParseState : std::uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  CsiEntry,
  CsiIntermediate,
  CsiParam,
  CsiIgnore,
  DcsEntry,
  DcsParam,
  DcsIntermediate,
  DcsPassthrough,
  DcsIgnore,
  OscString,
  SosPmApcString,
};
inline constexpr std::size_t parse_state_count = static_cast<std::size_t>(ParseState::SosPmApcString) + 1;
static_assert(parse_state_count == 14);

// Transition actions. Entry and exit actions belong to states (parser.hpp).
enum class ParseAction : std::uint8_t {
  None,         // ignore the byte
  Execute,      // a C0 or C1 control inside a sequence
  Print,        // ground only
  Collect,      // private marker or intermediate byte
  Param,        // digit or separator
  EscDispatch,
  CsiDispatch,
  Put,          // DCS passthrough and SOS/PM/APC payload: nothing is done with it
  OscPut,
};

// One cell: next state in the low nibble, action in the high nibble.
struct Transition {
  std::uint8_t packed = 0xFF;  // 0xFF: not set yet
  [[nodiscard]] constexpr ParseState next() const { return static_cast<ParseState>(packed & 0x0F); }
  [[nodiscard]] constexpr ParseAction action() const { return static_cast<ParseAction>(packed >> 4); }
};

using ParseTable = std::array<std::array<Transition, 256>, parse_state_count>;

namespace parse_table_detail {

struct Builder {
  ParseTable cells{};

  // Sets [lo, hi] of `state`'s row; a cell that is already set fails the build.
  constexpr void on(ParseState state, unsigned lo, unsigned hi, ParseAction action, ParseState next) {
    set(state, lo, hi, action, next, false);
  }
  constexpr void on(ParseState state, unsigned byte, ParseAction action, ParseState next) {
    set(state, byte, byte, action, next, false);
  }
  // Overrides cells that an earlier rule set.
  constexpr void replace(ParseState state, unsigned lo, unsigned hi, ParseAction action, ParseState next) {
    set(state, lo, hi, action, next, true);
  }
  // Stays in the state.
  constexpr void keep(ParseState state, unsigned lo, unsigned hi, ParseAction action) {
    set(state, lo, hi, action, state, false);
  }

 private:
  constexpr void set(ParseState state, unsigned lo, unsigned hi, ParseAction action, ParseState next,
                     bool overriding) {
    for (unsigned b = lo; b <= hi; ++b) {
      Transition& t = cells[static_cast<std::size_t>(state)][b];
      if ((t.packed != 0xFF) != overriding) throw "parse table cell set twice, or replaced before set";
      t.packed = static_cast<std::uint8_t>(static_cast<unsigned>(next) | (static_cast<unsigned>(action) << 4));
    }
  }
};

constexpr bool is_sequence_state(ParseState s) { return s != ParseState::Ground; }

constexpr ParseTable build() {
  using S = ParseState;
  using A = ParseAction;
  Builder t;

  // Anywhere: in every state.
  for (std::size_t i = 0; i < parse_state_count; ++i) {
    const auto s = static_cast<S>(i);
    t.on(s, 0x18, A::Execute, S::Ground);  // CAN
    t.on(s, 0x1A, A::Execute, S::Ground);  // SUB
    t.on(s, 0x1B, A::None, S::Escape);
    if (s == S::OscString) continue;  // there every byte from 0x80 up is payload
    t.on(s, 0x80, 0x8F, A::Execute, S::Ground);
    t.on(s, 0x90, A::None, S::DcsEntry);
    t.on(s, 0x91, 0x97, A::Execute, S::Ground);
    t.on(s, 0x98, A::None, S::SosPmApcString);
    t.on(s, 0x99, 0x9A, A::Execute, S::Ground);
    t.on(s, 0x9B, A::None, S::CsiEntry);
    t.on(s, 0x9C, A::None, S::Ground);  // ST
    t.on(s, 0x9D, A::None, S::OscString);
    t.on(s, 0x9E, 0x9F, A::None, S::SosPmApcString);
    t.keep(s, 0xA0, 0xFF, is_sequence_state(s) ? A::None : A::Print);
  }

  // C0 controls other than CAN, SUB and ESC.
  const auto c0 = [&](S s, A a) {
    t.keep(s, 0x00, 0x17, a);
    t.keep(s, 0x19, 0x19, a);
    t.keep(s, 0x1C, 0x1F, a);
  };
  for (S s : {S::Ground, S::Escape, S::EscapeIntermediate, S::CsiEntry, S::CsiParam, S::CsiIntermediate,
              S::CsiIgnore})
    c0(s, A::Execute);
  for (S s : {S::DcsEntry, S::DcsParam, S::DcsIntermediate, S::DcsIgnore, S::OscString, S::SosPmApcString})
    c0(s, A::None);
  c0(S::DcsPassthrough, A::Put);
  t.replace(S::OscString, 0x07, 0x07, A::None, S::Ground);  // BEL ends an OSC

  // DEL: ignored in every sequence state (the OSC string below takes it).
  for (S s : {S::Escape, S::EscapeIntermediate, S::CsiEntry, S::CsiParam, S::CsiIntermediate, S::CsiIgnore,
              S::DcsEntry, S::DcsParam, S::DcsIntermediate, S::DcsPassthrough, S::DcsIgnore,
              S::SosPmApcString})
    t.keep(s, 0x7F, 0x7F, A::None);

  t.keep(S::Ground, 0x20, 0x7F, A::Print);

  t.on(S::Escape, 0x20, 0x2F, A::Collect, S::EscapeIntermediate);
  t.on(S::Escape, 0x30, 0x4F, A::EscDispatch, S::Ground);
  t.on(S::Escape, 0x50, A::None, S::DcsEntry);  // P
  t.on(S::Escape, 0x51, 0x57, A::EscDispatch, S::Ground);
  t.on(S::Escape, 0x58, A::None, S::SosPmApcString);  // X
  t.on(S::Escape, 0x59, 0x5A, A::EscDispatch, S::Ground);
  t.on(S::Escape, 0x5B, A::None, S::CsiEntry);  // [
  t.on(S::Escape, 0x5C, A::EscDispatch, S::Ground);
  t.on(S::Escape, 0x5D, A::None, S::OscString);  // ]
  t.on(S::Escape, 0x5E, 0x5F, A::None, S::SosPmApcString);  // ^ _
  t.on(S::Escape, 0x60, 0x7E, A::EscDispatch, S::Ground);

  t.keep(S::EscapeIntermediate, 0x20, 0x2F, A::Collect);
  t.on(S::EscapeIntermediate, 0x30, 0x7E, A::EscDispatch, S::Ground);

  // CSI and DCS collect alike: parameters, a private marker only first,
  // intermediates; a final byte dispatches the CSI or starts the DCS data.
  const auto control_sequence = [&](S entry, S param, S intermediate, S ignore, A final_action, S final_state) {
    t.on(entry, 0x20, 0x2F, A::Collect, intermediate);
    t.on(entry, 0x30, 0x3B, A::Param, param);
    t.on(entry, 0x3C, 0x3F, A::Collect, param);
    t.on(entry, 0x40, 0x7E, final_action, final_state);

    t.keep(param, 0x30, 0x3B, A::Param);
    t.on(param, 0x3C, 0x3F, A::None, ignore);
    t.on(param, 0x20, 0x2F, A::Collect, intermediate);
    t.on(param, 0x40, 0x7E, final_action, final_state);

    t.keep(intermediate, 0x20, 0x2F, A::Collect);
    t.on(intermediate, 0x30, 0x3F, A::None, ignore);
    t.on(intermediate, 0x40, 0x7E, final_action, final_state);
  };
  control_sequence(S::CsiEntry, S::CsiParam, S::CsiIntermediate, S::CsiIgnore, A::CsiDispatch, S::Ground);
  control_sequence(S::DcsEntry, S::DcsParam, S::DcsIntermediate, S::DcsIgnore, A::None, S::DcsPassthrough);

  t.keep(S::CsiIgnore, 0x20, 0x3F, A::None);
  t.on(S::CsiIgnore, 0x40, 0x7E, A::None, S::Ground);

  t.keep(S::DcsPassthrough, 0x20, 0x7E, A::Put);
  t.keep(S::DcsIgnore, 0x20, 0x7E, A::None);

  t.keep(S::OscString, 0x20, 0xFF, A::OscPut);

  t.keep(S::SosPmApcString, 0x20, 0x7E, A::Put);
  return t.cells;
}

constexpr bool every_cell_set(const ParseTable& table) {
  for (const auto& row : table)
    for (const Transition& t : row)
      if (t.packed == 0xFF) return false;
  return true;
}

}  // namespace parse_table_detail

inline constexpr ParseTable parse_table = parse_table_detail::build();
static_assert(parse_table_detail::every_cell_set(parse_table));

}  // namespace quorl::vtcore
