// The ESC dispatch table (ESC [, ], P, X, ^ and _ open strings and never get
// here), and C1 controls met inside sequences, which run as ESC plus the byte
// minus 0x40.
#pragma once

#include "vtcore/dispatch_rule.hpp"

namespace quorl::vtcore {

namespace esc {

// SCS: ESC ( ) * + designate G0-G3 as DEC Special Graphics (0), British (A)
// or ASCII (B). Any other intermediates get the charset line.
template <Handler H>
void scs(H& h, const Sequence& s, std::string_view) {
  // The index found in this string is cast straight to CharsetSlot below, so the order of the four
  // bytes must stay the order G0, G1, G2, G3 of that enum.
  constexpr std::string_view slots = "()*+";
  // Only one intermediate is accepted: none, two or more, or a byte outside the four (for example
  // ESC - A) all give npos.
  const std::size_t slot = s.intermediate_count == 1 ? slots.find(static_cast<char>(s.intermediates[0]))
                                                     : std::string_view::npos;
  if (slot == std::string_view::npos) {
    // The warning lists the intermediates received, and no slot is designated.
    return h.log().line(LogLevel::Warning, "stream", [&](LogMessage& m) {
      m.append("invalid charset intermediate: ");
      append_intermediate_values(m, s);
    });
  }
  // Only the finals 0, A and B are routed here by the table, so any final that is neither 0 nor A
  // stands for B, ASCII.
  const Charset set = s.final == '0' ? Charset::DecSpecial : s.final == 'A' ? Charset::British : Charset::Ascii;
  h.actions().configure_charset(static_cast<CharsetSlot>(slot), set);
}

template <Handler H> void decsc(H& h, const Sequence&, std::string_view) { h.actions().save_cursor(); }
template <Handler H> void decrc(H& h, const Sequence&, std::string_view) { h.actions().restore_cursor(); }
template <Handler H> void decaln(H& h, const Sequence&, std::string_view) { h.actions().decaln(); }
// Setting the mode here and clearing it in DECKPNM keeps ESC = and ESC > equivalent to toggling
// KeypadApplication as a mode.
template <Handler H> void deckpam(H& h, const Sequence&, std::string_view) { h.actions().set_mode(Mode::KeypadApplication, true); }
template <Handler H> void deckpnm(H& h, const Sequence&, std::string_view) { h.actions().set_mode(Mode::KeypadApplication, false); }
template <Handler H> void ind(H& h, const Sequence&, std::string_view) { h.actions().index(); }
template <Handler H> void nel(H& h, const Sequence&, std::string_view) { h.actions().next_line(); }
template <Handler H> void hts(H& h, const Sequence&, std::string_view) { h.actions().tab_set(); }
template <Handler H> void ri(H& h, const Sequence&, std::string_view) { h.actions().reverse_index(); }
template <Handler H> void spa(H& h, const Sequence&, std::string_view) { h.actions().set_protected_mode(ProtectedMode::Iso); }
template <Handler H> void epa(H& h, const Sequence&, std::string_view) { h.actions().set_protected_mode(ProtectedMode::Off); }
// DECID is answered as a request for primary device attributes.
template <Handler H> void decid(H& h, const Sequence&, std::string_view) { h.device_attributes(DeviceAttributes::Primary); }
// ST outside a string has nothing to end, so it is accepted and ignored, with or without
// intermediates.
template <Handler H> void st(H&, const Sequence&, std::string_view) {}
template <Handler H> void ris(H& h, const Sequence&, std::string_view) { h.actions().full_reset(); }

// Single and locking shifts.
template <Handler H, CharsetBank Bank, CharsetSlot Slot, bool Locking>
void shift(H& h, const Sequence&, std::string_view) {
  // Bank, slot and locking come from the template arguments, so each shift in the table is its own
  // instantiation with nothing read from the sequence.
  h.actions().invoke_charset(Bank, Slot, Locking);
}

// A rule for the form without intermediates and a line for every other form.
template <Handler H>
constexpr std::array<Rule<H>, 2> plain_form(char final, std::string_view mnemonic, typename Rule<H>::Fn fn,
                                           std::string_view with_intermediates) {
  // The final is widened once so both keys are built from the same byte.
  const auto f = static_cast<std::uint8_t>(final);
  // The second rule has no function: esc_dispatch logs its text as a warning, so a final known
  // bare but sent with intermediates gets a message naming that command.
  return {{{dispatch_key(f), mnemonic, any_count, "", fn}, {any_key(f), mnemonic, any_count, with_intermediates, nullptr}}};
}

template <Handler H>
constexpr auto rules() {
  using B = CharsetBank;
  using G = CharsetSlot;
  // An any key matches the final whatever the intermediates, which SCS needs because its
  // intermediate carries the slot.
  const auto any = [](char final) { return any_key(static_cast<std::uint8_t>(final)); };
  // DECALN (ESC # 8) and DECRC (ESC 8) share the final '8' and differ only in the intermediate.
  return concat_rules(
      std::to_array<Rule<H>>({
          {any('0'), "SCS", any_count, "", &scs<H>},
          {any('A'), "SCS", any_count, "", &scs<H>},
          {any('B'), "SCS", any_count, "", &scs<H>},
          {dispatch_key('8', "#"), "DECALN", any_count, "", &decaln<H>},
          {dispatch_key('\\'), "ST", any_count, "", &st<H>},
          {any('\\'), "ST", any_count, "", &st<H>},
      }),
      plain_form<H>('7', "DECSC", &decsc<H>, "invalid command: "),
      plain_form<H>('8', "DECRC", &decrc<H>, "unimplemented ESC action: "),
      plain_form<H>('=', "DECKPAM", &deckpam<H>, "unimplemented setMode: "),
      plain_form<H>('>', "DECKPNM", &deckpnm<H>, "unimplemented setMode: "),
      plain_form<H>('D', "IND", &ind<H>, "invalid index command: "),
      plain_form<H>('E', "NEL", &nel<H>, "invalid next line command: "),
      plain_form<H>('H', "HTS", &hts<H>, "invalid tab set command: "),
      plain_form<H>('M', "RI", &ri<H>, "invalid reverse index command: "),
      plain_form<H>('N', "SS2", &shift<H, B::GL, G::G2, false>, "invalid single shift 2 command: "),
      plain_form<H>('O', "SS3", &shift<H, B::GL, G::G3, false>, "invalid single shift 3 command: "),
      plain_form<H>('V', "SPA", &spa<H>, "unimplemented ESC callback: "),
      plain_form<H>('W', "EPA", &epa<H>, "unimplemented ESC callback: "),
      plain_form<H>('Z', "DECID", &decid<H>, "unimplemented ESC callback: "),
      plain_form<H>('c', "RIS", &ris<H>, "invalid full reset command: "),
      plain_form<H>('n', "LS2", &shift<H, B::GL, G::G2, true>, "invalid locking shift 2 command: "),
      plain_form<H>('o', "LS3", &shift<H, B::GL, G::G3, true>, "invalid locking shift 3 command: "),
      plain_form<H>('~', "LS1R", &shift<H, B::GR, G::G1, true>, "invalid locking shift 1 right command: "),
      plain_form<H>('}', "LS2R", &shift<H, B::GR, G::G2, true>, "invalid locking shift 2 right command: "),
      plain_form<H>('|', "LS3R", &shift<H, B::GR, G::G3, true>, "invalid locking shift 3 right command: "));
}

// Built at compile time once for each handler type, and shared by every call to esc_dispatch with
// that type.
template <Handler H>
inline constexpr auto table = make_rule_table(rules<H>());

}  // namespace esc

// A complete ESC sequence (the parser has stored the final byte).
template <Handler H>
void esc_dispatch(H& h, const Sequence& s) {
  // The key is built from the stored final and intermediates.
  const Rule<H>* r = esc::table<H>.find(dispatch_key(s));
  // Sequences that match no rule get the generic warning.
  if (r == nullptr) return warn_esc(h, "unimplemented ESC action: ", s);
  // A rule without a function exists only to give a more specific warning.
  if (r->fn == nullptr) return warn_esc(h, r->text, s);
  // Every rule here that has a function carries empty text, so the handlers receive an empty view.
  r->fn(h, s, r->text);
}

// A C1 control (0x80-0x9F) executed inside a sequence: ESC and the byte minus
// 0x40, without intermediates.
template <Handler H>
void execute_c1(H& h, std::uint8_t byte) {
  // Example: 0x84 becomes 0x44 'D', run as IND; 0x9C becomes '\', run as ST; 0x8E becomes 'N', run
  // as SS2.
  const auto final = static_cast<std::uint8_t>(byte - 0x40);
  // Logged at Info before dispatch, so a failed lookup leaves both this line and the warning.
  h.log().line(LogLevel::Info, "stream", [&](LogMessage& m) {
    m.append("executing C1 0x");
    m.append_hex(byte);
    m.append(" as ESC ");
    m.append(static_cast<char>(final));
  });
  // A fresh Sequence with only its final set stands for the bare ESC form, so the handler rules of
  // plain_form are the ones matched.
  Sequence esc;
  esc.final = final;
  esc_dispatch(h, esc);
}

}  // namespace quorl::vtcore
