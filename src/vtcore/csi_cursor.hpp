// CSI rules for cursor movement, tabulation and print repeat. Counts arrive
// raw (an explicit 0 stays 0); the actions apply their own zero rules.
#pragma once

#include "vtcore/dispatch_rule.hpp"

namespace quorl::vtcore::csi {

template <Handler H> void cuu(H& h, const Sequence& s, std::string_view) { h.actions().cursor_up(s.arg(0, 1)); }
template <Handler H> void cud(H& h, const Sequence& s, std::string_view) { h.actions().cursor_down(s.arg(0, 1)); }
template <Handler H> void cuf(H& h, const Sequence& s, std::string_view) { h.actions().cursor_right(s.arg(0, 1)); }
template <Handler H> void cub(H& h, const Sequence& s, std::string_view) { h.actions().cursor_left(s.arg(0, 1)); }
template <Handler H> void cha(H& h, const Sequence& s, std::string_view) { h.actions().cursor_column(s.arg(0, 1)); }
template <Handler H> void hpr(H& h, const Sequence& s, std::string_view) { h.actions().cursor_column_relative(s.arg(0, 1)); }
template <Handler H> void vpa(H& h, const Sequence& s, std::string_view) { h.actions().cursor_row(s.arg(0, 1)); }
template <Handler H> void vpr(H& h, const Sequence& s, std::string_view) { h.actions().cursor_row_relative(s.arg(0, 1)); }
template <Handler H> void cht(H& h, const Sequence& s, std::string_view) { h.actions().horizontal_tab(s.arg(0, 1)); }
template <Handler H> void cbt(H& h, const Sequence& s, std::string_view) { h.actions().horizontal_tab_back(s.arg(0, 1)); }
template <Handler H> void rep(H& h, const Sequence& s, std::string_view) { h.actions().print_repeat(s.arg(0, 1)); }

template <Handler H>
void cnl(H& h, const Sequence& s, std::string_view) {
  h.actions().cursor_down(s.arg(0, 1));
  h.actions().carriage_return();
}

template <Handler H>
void cpl(H& h, const Sequence& s, std::string_view) {
  h.actions().cursor_up(s.arg(0, 1));
  h.actions().carriage_return();
}

template <Handler H>
void cup(H& h, const Sequence& s, std::string_view) {
  h.actions().cursor_position({.row = s.arg(0, 1), .col = s.arg(1, 1)});
}

// TBC: exactly one parameter, 0 (at the cursor) or 3 (all).
template <Handler H>
void tbc(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count != 1) return warn_csi(h, text, s);
  const std::uint16_t mode = s.params[0];
  if (mode == 0) return h.actions().tab_clear(TabClear::Current);
  if (mode == 3) return h.actions().tab_clear(TabClear::All);
  if (mode > 255) return warn_csi(h, "invalid tab clear mode: ", s);
  warn_number(h, "unknown tab clear mode: ", mode);
}

// CTC: none or 0 sets a stop, 2 clears the one at the cursor, 5 clears all.
template <Handler H>
void ctc(H& h, const Sequence& s, std::string_view text) {
  switch (s.arg(0, 0)) {
    case 0: return h.actions().tab_set();
    case 2: return h.actions().tab_clear(TabClear::Current);
    case 5: return h.actions().tab_clear(TabClear::All);
    default: return warn_csi(h, text, s);
  }
}

// DECST8C: CSI ? 5 W.
template <Handler H>
void decst8c(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count != 1 || s.params[0] != 5) return warn_csi(h, text, s);
  h.actions().tab_reset();
}

// Another CSI W: one intermediate is an invalid tabulation control, more are unimplemented.
template <Handler H>
void ctc_other(H& h, const Sequence& s, std::string_view text) {
  if (s.intermediate_count > 1) return warn_csi(h, "ignoring unimplemented CSI W with intermediates: ", s);
  warn_csi(h, text, s);
}

}  // namespace quorl::vtcore::csi
