// The CSI dispatch table: one rule per final byte and intermediates form, each
// with its parameter limit and warning text, plus an "any other
// intermediates" rule per final byte where that form has its own line. The
// colon gate runs first: only SGR takes ':' separators.
#pragma once

#include "vtcore/csi_cursor.hpp"
#include "vtcore/csi_edit.hpp"
#include "vtcore/csi_misc.hpp"
#include "vtcore/csi_modes.hpp"
#include "vtcore/dispatch_rule.hpp"

namespace quorl::vtcore {

namespace csi {

// A count form: n defaults to 1, more than one parameter is invalid, and any
// intermediates make it unimplemented.
template <Handler H>
constexpr std::array<Rule<H>, 2> count_form(std::uint8_t final, std::string_view mnemonic, std::string_view invalid,
                                           std::string_view with_intermediates, typename Rule<H>::Fn fn) {
  // Two rows per command. The first is the exact key, whose one-parameter limit sends CSI 1;2 A to
  // `invalid`. The second is the any-intermediates key for the same final, with no limit and no
  // function, so every intermediates form of the command only writes `with_intermediates` and the
  // rendering. The mnemonic is stored in both rows, but csi_dispatch reads only the limit, text
  // and function.
  return {{{dispatch_key(final), mnemonic, 1, invalid, fn}, {any_key(final), mnemonic, any_count, with_intermediates, nullptr}}};
}

// The whole CSI table as one unsorted array: concat_rules joins the count forms and the remaining
// rows in the order written, and make_rule_table sorts them by key afterwards, so a row can be
// added anywhere. Two rows with one key, or a final outside 0x30-0x7E, make the constant
// evaluation of the table fail.
template <Handler H>
constexpr auto rules() {
  using R = Rule<H>;
  // Key of one exact form: the final byte plus the intermediates string, so k('q', " ") and k('q',
  // "\"") are distinct rows for DECSCUSR and DECSCA.
  constexpr auto k = [](char final, std::string_view intermediates = {}) {
    return dispatch_key(static_cast<std::uint8_t>(final), intermediates);
  };
  // Key of the fallback row for a final byte; RuleTable::find returns it only when no exact form
  // of that final matches.
  constexpr auto any = [](char final) { return any_key(static_cast<std::uint8_t>(final)); };
  // Several finals share one function: k with CUU, j with CUB, ` with CHA, and H and f with CUP.
  // Rows with any_count check their own parameters, such as TBC, DECST8C, DA and the mode rows.
  // Rows with an empty text have functions that write their own lines or none.
  return concat_rules(
      count_form<H>('A', "CUU", "invalid cursor up command: ", "ignoring unimplemented CSI A with intermediates: ", &cuu<H>),
      count_form<H>('k', "VPB", "invalid cursor up command: ", "ignoring unimplemented CSI A with intermediates: ", &cuu<H>),
      count_form<H>('B', "CUD", "invalid cursor down command: ", "ignoring unimplemented CSI B with intermediates: ", &cud<H>),
      count_form<H>('C', "CUF", "invalid cursor right command: ", "ignoring unimplemented CSI C with intermediates: ", &cuf<H>),
      count_form<H>('D', "CUB", "invalid cursor left command: ", "ignoring unimplemented CSI D with intermediates: ", &cub<H>),
      count_form<H>('j', "HPB", "invalid cursor left command: ", "ignoring unimplemented CSI D with intermediates: ", &cub<H>),
      count_form<H>('E', "CNL", "invalid cursor next line command: ", "ignoring unimplemented CSI E with intermediates: ", &cnl<H>),
      count_form<H>('F', "CPL", "invalid cursor previous line command: ", "ignoring unimplemented CSI F with intermediates: ", &cpl<H>),
      count_form<H>('G', "CHA", "invalid HPA command: ", "ignoring unimplemented CSI G with intermediates: ", &cha<H>),
      count_form<H>('`', "HPA", "invalid HPA command: ", "ignoring unimplemented CSI G with intermediates: ", &cha<H>),
      count_form<H>('I', "CHT", "invalid horizontal tab command: ", "ignoring unimplemented CSI I with intermediates: ", &cht<H>),
      count_form<H>('L', "IL", "invalid IL command: ", "ignoring unimplemented CSI L with intermediates: ", &il<H>),
      count_form<H>('M', "DL", "invalid DL command: ", "ignoring unimplemented CSI M with intermediates: ", &dl<H>),
      count_form<H>('P', "DCH", "invalid delete characters command: ", "ignoring unimplemented CSI P with intermediates: ", &dch<H>),
      count_form<H>('S', "SU", "invalid scroll up command: ", "ignoring unimplemented CSI S with intermediates: ", &su<H>),
      count_form<H>('T', "SD", "invalid scroll down command: ", "ignoring unimplemented CSI T with intermediates: ", &sd<H>),
      count_form<H>('X', "ECH", "invalid erase characters command: ", "ignoring unimplemented CSI X with intermediates: ", &ech<H>),
      count_form<H>('Z', "CBT", "invalid horizontal tab back command: ", "ignoring unimplemented CSI Z with intermediates: ", &cbt<H>),
      count_form<H>('a', "HPR", "invalid HPR command: ", "ignoring unimplemented CSI a with intermediates: ", &hpr<H>),
      count_form<H>('b', "REP", "invalid print repeat command: ", "ignoring unimplemented CSI b with intermediates: ", &rep<H>),
      count_form<H>('d', "VPA", "invalid VPA command: ", "ignoring unimplemented CSI d with intermediates: ", &vpa<H>),
      count_form<H>('e', "VPR", "invalid VPR command: ", "ignoring unimplemented CSI e with intermediates: ", &vpr<H>),
      count_form<H>('@', "ICH", "invalid ICH command: ", "ignoring unimplemented CSI @: ", &ich<H>),
      std::to_array<R>({
          {k('H'), "CUP", 2, "invalid CUP command: ", &cup<H>},
          {any('H'), "CUP", any_count, "ignoring unimplemented CSI H with intermediates: ", nullptr},
          {k('f'), "HVP", 2, "invalid CUP command: ", &cup<H>},
          {any('f'), "HVP", any_count, "ignoring unimplemented CSI H with intermediates: ", nullptr},

          {k('J'), "ED", 1, "invalid erase display command: ", &ed<H>},
          {k('J', "?"), "DECSED", 1, "invalid erase display command: ", &ed<H>},
          {any('J'), "ED", any_count, "invalid erase display command: ", nullptr},
          {k('K'), "EL", 1, "invalid erase line command: ", &el<H>},
          {k('K', "?"), "DECSEL", 1, "invalid erase line command: ", &el<H>},
          {any('K'), "EL", any_count, "invalid erase line command: ", nullptr},

          {k('W'), "CTC", 1, "invalid cursor tabulation control: ", &ctc<H>},
          {k('W', "?"), "DECST8C", any_count, "invalid cursor tabulation control: ", &decst8c<H>},
          {any('W'), "CTC", any_count, "invalid cursor tabulation control: ", &ctc_other<H>},
          {k('g'), "TBC", any_count, "invalid tab clear command: ", &tbc<H>},
          {any('g'), "TBC", any_count, "ignoring unimplemented CSI g with intermediates: ", nullptr},

          {k('c'), "DA1", any_count, "", &da<H>},
          {k('c', ">"), "DA2", any_count, "", &da<H>},
          {k('c', "="), "DA3", any_count, "", &da<H>},
          {any('c'), "DA", any_count, "invalid device attributes command: ", nullptr},

          {k('h'), "SM", any_count, "", &set_mode<H, true>},
          {k('h', "?"), "DECSET", any_count, "", &set_mode<H, true>},
          {any('h'), "SM", any_count, "invalid set mode command: ", nullptr},
          {k('l'), "RM", any_count, "", &set_mode<H, false>},
          {k('l', "?"), "DECRST", any_count, "", &set_mode<H, false>},
          {any('l'), "RM", any_count, "invalid set mode command: ", nullptr},

          {k('m'), "SGR", any_count, "", &sgr<H>},
          {k('m', ">"), "XTMODKEYS", 2, "invalid setModifyKeyFormat: ", &xtmodkeys<H>},
          {any('m'), "SGR", any_count, "ignoring unimplemented CSI m with intermediates: ", &other_intermediates<H>},

          {k('n'), "DSR", any_count, "invalid device status report command: ", &dsr<H>},
          {k('n', "?"), "DSR", any_count, "invalid device status report command: ", &dsr_private<H>},
          {k('n', ">"), "XTMODKEYS", any_count, "", &xtmodkeys_reset<H>},
          {any('n'), "DSR", any_count, "ignoring unimplemented CSI n with intermediates: ", &other_intermediates<H>},

          {k('p', "?$"), "DECRQM", any_count, "invalid DECRQM command: ", &decrqm<H>},
          {any('p'), "DECRQM", any_count, "ignoring unimplemented CSI p with intermediates: ", nullptr},

          {k('q', " "), "DECSCUSR", 1, "invalid set cursor style command: ", &decscusr<H>},
          {k('q', "\""), "DECSCA", 1, "invalid set protected mode command: ", &decsca<H>},
          {k('q', ">"), "XTVERSION", any_count, "", &xtversion<H>},
          {any('q'), "XTVERSION", any_count, "ignoring unimplemented CSI q with intermediates: ", nullptr},

          {k('r'), "DECSTBM", 2, "invalid DECSTBM command: ", &decstbm<H>},
          {k('r', "?"), "XTRESTORE", any_count, "", &xtrestore<H>},
          {any('r'), "DECSTBM", any_count, "ignoring unimplemented CSI r with intermediates: ", nullptr},

          {k('s'), "DECSLRM", 2, "invalid DECSLRM command: ", &decslrm<H>},
          {k('s', "?"), "XTSAVE", any_count, "", &xtsave<H>},
          {k('s', ">"), "XTSHIFTESCAPE", 1, "invalid XTSHIFTESCAPE command: ", &xtshiftescape<H>},
          {any('s'), "DECSLRM", any_count, "ignoring unimplemented CSI s with intermediates: ", &other_intermediates<H>},

          {k('t'), "XTWINOPS", any_count, "", &xtwinops<H>},
          {any('t'), "XTWINOPS", any_count, "ignoring unimplemented CSI t with intermediates: ", nullptr},

          {k('u'), "SCORC", any_count, "", &scorc<H>},
          {k('u', "?"), "XTQKB", any_count, "", &kitty_query<H>},
          {k('u', ">"), "XTPUSHKB", any_count, "invalid pushKittyKeyboard command: ", &kitty_push<H>},
          {k('u', "<"), "XTPOPKB", any_count, "", &kitty_pop<H>},
          {k('u', "="), "XTSETKB", any_count, "invalid setKittyKeyboard command: ", &kitty_set<H>},
          {any('u'), "SCORC", any_count, "ignoring unimplemented CSI u: ", &other_intermediates<H>},

          {k('}', "$"), "DECSASD", any_count, "unimplemented CSI callback: ", &decsasd<H>},
          {any('}'), "DECSASD", any_count, "unimplemented CSI callback: ", nullptr},
      }));
}

// One table per handler type, built during compilation from 46 count-form rows and 55 others, 101
// in all, under the 255 rows that the uint8_t `first` indices allow.
template <Handler H>
inline constexpr auto table = make_rule_table(rules<H>());

}  // namespace csi

// A complete CSI sequence (the parser has stored the final byte).
template <Handler H>
void csi_dispatch(H& h, const Sequence& s) {
  // SGR, most of what coloured output sends, needs no search of the table.
  if (s.final == 'm' && s.intermediate_count == 0) return csi::sgr(h, s, {});
  // A nonzero params_sep marks colon or mixed separators. They are rejected before the lookup for
  // every final but 'm', so CSI 1:2 H is dropped whole, while CSI > m with colons still reaches
  // its rule.
  if (s.params_sep != 0 && s.final != 'm') {
    // Logged under "parser" rather than the "stream" of warn_csi, and rendered with the separators
    // so the colons stay visible in the line.
    h.log().line(LogLevel::Warning, "parser", [&](LogMessage& m) {
      m.append("CSI colon or mixed separators only allowed for 'm' command, got: ");
      append_csi_rendering_with_separators(m, s);
    });
    return;
  }
  // dispatch_key(s) folds the final byte and the stored intermediates into the same key shape as
  // k(), so the lookup hits the exact row first and the any() row of that final otherwise.
  const Rule<H>* r = csi::table<H>.find(dispatch_key(s));
  // Either there is no row at all for this final, or no form matches and there is no fallback; CSI
  // y, for example, has no rows.
  if (r == nullptr) return warn_csi(h, "unimplemented CSI action: ", s);
  // The limit is checked before the function runs, so a count-form function never sees a second
  // parameter; any_count (0xFF) turns the check off. CSI 1;2 A exceeds CUU's limit of 1 and writes
  // "invalid cursor up command: " with the rendering.
  if (r->max_params != any_count && s.param_count > r->max_params) return warn_csi(h, r->text, s);
  // Fallback rows carry no function and exist only for their text: CSI > A matches any('A') and
  // writes "ignoring unimplemented CSI A with intermediates: ".
  if (r->fn == nullptr) return warn_csi(h, r->text, s);
  // The rule's text is passed on so the function can reuse it for values it rejects itself: CSI 4
  // J reaches ed, which writes "invalid erase display command: ".
  r->fn(h, s, r->text);
}

}  // namespace quorl::vtcore
