// CSI rules for modes: SM/RM and DECSET/DECRST, XTSAVE/XTRESTORE, and the
// DECRQM query. Numbers are looked up in the one mode table (modes.hpp); an
// unknown number gets its line and the next parameter is still handled.
#pragma once

#include "vtcore/dispatch_rule.hpp"
#include "vtcore/modes.hpp"

namespace quorl::vtcore::csi {

// Each parameter in turn: a known mode goes to `apply`, an unknown number
// gets `unknown` and its value, and the next parameter is still handled.
template <Handler H, class Apply>
void each_mode(H& h, const Sequence& s, bool ansi, std::string_view unknown, Apply apply) {
  for (std::size_t i = 0; i < s.param_count; ++i) {
    if (const auto mode = mode_from_number(s.params[i], ansi)) {
      apply(*mode);
    } else {
      warn_number(h, unknown, s.params[i]);
    }
  }
}

// `?` selects the DEC private list, no intermediates the ANSI list.
template <Handler H, bool On>
void set_mode(H& h, const Sequence& s, std::string_view) {
  each_mode(h, s, s.intermediate_count == 0, "unimplemented mode: ", [&](Mode m) { h.actions().set_mode(m, On); });
}

template <Handler H>
void xtsave(H& h, const Sequence& s, std::string_view) {
  each_mode(h, s, false, "unimplemented save mode: ", [&](Mode m) { h.actions().save_mode(m); });
}

template <Handler H>
void xtrestore(H& h, const Sequence& s, std::string_view) {
  each_mode(h, s, false, "unimplemented restore mode: ", [&](Mode m) { h.actions().restore_mode(m); });
}

// DECRQM for a DEC private mode: exactly one parameter, any number (an
// unknown one is answered as such).
template <Handler H>
void decrqm(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count != 1) return warn_csi(h, text, s);
  h.request_mode(s.params[0]);
}

}  // namespace quorl::vtcore::csi
