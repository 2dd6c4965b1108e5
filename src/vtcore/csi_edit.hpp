// CSI rules for erasing, inserting and deleting, scrolling, margins and the
// SCO cursor save/restore forms.
#pragma once

#include "vtcore/dispatch_rule.hpp"

namespace quorl::vtcore::csi {

// ICH is the one count where 0 also becomes 1 before the action.
template <Handler H>
void ich(H& h, const Sequence& s, std::string_view) {
  const std::uint16_t n = s.arg(0, 1);
  h.actions().insert_blanks(n == 0 ? 1 : n);
}

template <Handler H> void il(H& h, const Sequence& s, std::string_view) { h.actions().insert_lines(s.arg(0, 1)); }
template <Handler H> void dl(H& h, const Sequence& s, std::string_view) { h.actions().delete_lines(s.arg(0, 1)); }
template <Handler H> void dch(H& h, const Sequence& s, std::string_view) { h.actions().delete_chars(s.arg(0, 1)); }
template <Handler H> void su(H& h, const Sequence& s, std::string_view) { h.actions().scroll_up(s.arg(0, 1)); }
template <Handler H> void sd(H& h, const Sequence& s, std::string_view) { h.actions().scroll_down(s.arg(0, 1)); }
template <Handler H> void ech(H& h, const Sequence& s, std::string_view) { h.actions().erase_chars(s.arg(0, 1)); }

// ED and DECSED (`?`: protected cells are kept, except by the scrollback erase).
template <Handler H>
void ed(H& h, const Sequence& s, std::string_view text) {
  const bool selective = s.intermediate_count != 0;
  switch (s.arg(0, 0)) {
    case 0: return h.actions().erase_display(EraseDisplay::Below, selective);
    case 1: return h.actions().erase_display(EraseDisplay::Above, selective);
    case 2: return h.actions().erase_display(EraseDisplay::Complete, selective);
    case 3: return h.actions().erase_display(EraseDisplay::Scrollback, false);
    case 22: return h.actions().erase_display(EraseDisplay::ScrollComplete, selective);
    default: return warn_csi(h, text, s);
  }
}

// EL and DECSEL.
template <Handler H>
void el(H& h, const Sequence& s, std::string_view text) {
  const bool selective = s.intermediate_count != 0;
  switch (s.arg(0, 0)) {
    case 0: return h.actions().erase_line(EraseLine::Right, selective);
    case 1: return h.actions().erase_line(EraseLine::Left, selective);
    case 2: return h.actions().erase_line(EraseLine::Complete, selective);
    default: return warn_csi(h, text, s);
  }
}

// DECSTBM: a missing top or bottom is passed as 0.
template <Handler H>
void decstbm(H& h, const Sequence& s, std::string_view) {
  h.actions().set_top_bottom_margin(s.arg(0, 0), s.arg(1, 0));
}

// CSI s: without parameters SCOSC or DECSLRM, which the terminal decides by
// mode 69; with one or two, DECSLRM (a missing right is passed as 0).
template <Handler H>
void decslrm(H& h, const Sequence& s, std::string_view) {
  if (s.param_count == 0) return h.actions().set_left_right_margin_ambiguous();
  h.actions().set_left_right_margin(s.params[0], s.arg(1, 0));
}

template <Handler H> void scorc(H& h, const Sequence&, std::string_view) { h.actions().restore_cursor(); }

}  // namespace quorl::vtcore::csi
