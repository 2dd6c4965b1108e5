// CSI rules for modes: SM/RM and DECSET/DECRST, XTSAVE/XTRESTORE, and the
// DECRQM query. Numbers are looked up in the one mode table (modes.hpp); an
// unknown number gets its line and the next parameter is still handled.
#pragma once

#include "vtcore/dispatch_rule.hpp"
#include "vtcore/modes.hpp"

namespace quorl::vtcore::csi {

// `?` selects the DEC private list, no intermediates the ANSI list.
template <Handler H, bool On>
void set_mode(H& h, const Sequence& s, std::string_view) {
  const bool ansi = s.intermediate_count == 0;
  for (std::size_t i = 0; i < s.param_count; ++i) {
    if (const auto mode = mode_from_number(s.params[i], ansi)) {
      h.set_mode(*mode, On);
    } else {
      warn_number(h, "unimplemented mode: ", s.params[i]);
    }
  }
}

template <Handler H>
void xtsave(H& h, const Sequence& s, std::string_view) {
  for (std::size_t i = 0; i < s.param_count; ++i) {
    if (const auto mode = mode_from_number(s.params[i], false)) {
      h.save_mode(*mode);
    } else {
      warn_number(h, "unimplemented save mode: ", s.params[i]);
    }
  }
}

template <Handler H>
void xtrestore(H& h, const Sequence& s, std::string_view) {
  for (std::size_t i = 0; i < s.param_count; ++i) {
    if (const auto mode = mode_from_number(s.params[i], false)) {
      h.restore_mode(*mode);
    } else {
      warn_number(h, "unimplemented restore mode: ", s.params[i]);
    }
  }
}

// DECRQM for a DEC private mode: exactly one parameter, any number (an
// unknown one is answered as such).
template <Handler H>
void decrqm(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count != 1) return warn_csi(h, text, s);
  h.request_mode(s.params[0]);
}

}  // namespace quorl::vtcore::csi
