// CSI rules for rendition (SGR), keyboard and pointer settings, cursor style
// and protection, status display, and the queries (DA, DSR, XTVERSION,
// XTWINOPS, kitty keyboard flags), which reach the handler as query actions.
#pragma once

#include "vtcore/dispatch_rule.hpp"
#include "vtcore/sgr.hpp"

namespace quorl::vtcore::csi {

// SGR: each attribute in turn; no parameters mean one reset. Unknown
// attributes are dropped here, so the handler sees only ones with an effect.
// A handler that takes the pen whole gets it once per sequence.
template <Handler H>
void sgr(H& h, const Sequence& s, std::string_view) {
  if constexpr (requires(const Style& pen) { h.actions().set_pen(pen); }) {
    return h.actions().set_pen(apply_sgr(h.actions().pen(), s));
  }
  if (s.param_count == 0) {
    h.actions().set_attribute(SgrAttribute{.kind = SgrAttribute::Kind::Reset, .underline = Underline::None, .color = {}});
    return;
  }
  for (std::size_t i = 0; i < s.param_count;) {
    const SgrStep step = next_sgr(s, i);
    i += step.used;
    if (step.attr.kind != SgrAttribute::Kind::Unknown) h.actions().set_attribute(step.attr);
  }
}

// XTMODKEYS: CSI > Pp ; Pv m.
template <Handler H>
void xtmodkeys(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count == 0) return h.actions().set_modify_key_format(ModifyKeyFormat::Legacy);
  switch (s.params[0]) {
    case 0: return h.actions().set_modify_key_format(ModifyKeyFormat::Legacy);
    case 1: return h.actions().set_modify_key_format(ModifyKeyFormat::CursorKeys);
    case 2: return h.actions().set_modify_key_format(ModifyKeyFormat::FunctionKeys);
    case 4:
      return h.actions().set_modify_key_format(s.arg(1, 0) == 2 && s.param_count == 2 ? ModifyKeyFormat::OtherKeysNumeric
                                                                            : ModifyKeyFormat::OtherKeys);
    default: return warn_csi(h, text, s);
  }
}

// CSI > n: the modify-key format back to legacy, whatever the parameters.
template <Handler H> void xtmodkeys_reset(H& h, const Sequence&, std::string_view) {
  h.actions().set_modify_key_format(ModifyKeyFormat::Legacy);
}

// The rest of CSI m, n, s and u: one unknown intermediate is named by its
// byte value; several get `text` with the rendering.
template <Handler H>
void other_intermediates(H& h, const Sequence& s, std::string_view text) {
  if (s.intermediate_count != 1) return warn_csi(h, text, s);
  h.log().line(LogLevel::Warning, "stream", [&](LogMessage& m) {
    m.append("unknown CSI ");
    m.append(static_cast<char>(s.final));
    m.append(" with intermediate: ");
    m.append_decimal(s.intermediates[0]);
  });
}

// DSR 5 and 6, exactly one parameter.
template <Handler H>
void dsr(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count == 1 && s.params[0] == 5) return h.device_status(DeviceStatus::OperatingStatus);
  if (s.param_count == 1 && s.params[0] == 6) return h.device_status(DeviceStatus::CursorPosition);
  warn_csi(h, text, s);
}

// CSI ? 996 n: the colour-scheme report.
template <Handler H>
void dsr_private(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count == 1 && s.params[0] == 996) return h.device_status(DeviceStatus::ColorScheme);
  warn_csi(h, text, s);
}

// DA: none, `>` or `=`, any parameters, except that the secondary request
// takes none but 0: its reply, CSI > 1;10;0 c, read back by a terminal that
// echoes control characters (stty -echoctl), would ask again without end.
template <Handler H>
void da(H& h, const Sequence& s, std::string_view) {
  if (s.intermediate_count == 0) return h.device_attributes(DeviceAttributes::Primary);
  if (s.intermediates[0] != '>') return h.device_attributes(DeviceAttributes::Tertiary);
  if (s.param_count > 1 || (s.param_count == 1 && s.params[0] != 0)) {
    return warn_csi(h, "ignoring a secondary device attributes reply: ", s);
  }
  h.device_attributes(DeviceAttributes::Secondary);
}

template <Handler H> void xtversion(H& h, const Sequence&, std::string_view) { h.xtversion(); }

// DECSCUSR: n below 7.
template <Handler H>
void decscusr(H& h, const Sequence& s, std::string_view) {
  const std::uint16_t n = s.arg(0, 0);
  if (n >= 7) return warn_number(h, "invalid cursor style value: ", n);
  h.actions().set_cursor_style(CursorStyleRequest{.value = static_cast<std::uint8_t>(n)});
}

// DECSCA: 1 protects, 0 and 2 do not.
template <Handler H>
void decsca(H& h, const Sequence& s, std::string_view text) {
  switch (s.arg(0, 0)) {
    case 0:
    case 2: return h.actions().set_protected_mode(ProtectedMode::Off);
    case 1: return h.actions().set_protected_mode(ProtectedMode::Dec);
    default: return warn_csi(h, text, s);
  }
}

// XTWINOPS: only the text-area size in characters is answered; the pixel and
// title reports and the title stack are accepted and do nothing.
template <Handler H>
void xtwinops(H& h, const Sequence& s, std::string_view) {
  if (s.param_count == 0) return warn_csi(h, "ignoring CSI t with no parameters: ", s, LogLevel::Error);
  const std::uint16_t op = s.params[0];
  switch (op) {
    case 14:
    case 16:
    case 18:
    case 21:
      if (s.param_count > 1) {
        return h.log().line(LogLevel::Warning, "stream", [&](LogMessage& m) {
          m.append("ignoring CSI ");
          m.append_decimal(op);
          m.append(" t with extra parameters: ");
          append_csi_rendering(m, s);
        });
      }
      if (op == 18) h.size_report(SizeReport::TextAreaChars);
      return;
    case 22:
    case 23:
      // Title stack push/pop: CSI 22 ; Ps t with Ps 0, 1 or 2 (which titles).
      if (s.param_count > 2 || s.arg(1, 0) > 2) {
        return h.log().line(LogLevel::Warning, "stream", [&](LogMessage& m) {
          m.append("ignoring CSI ");
          m.append_decimal(op);
          m.append(" t with invalid parameters: ");
          append_csi_rendering(m, s);
        });
      }
      return;
    default:
      return warn_csi(h, "ignoring CSI t with unimplemented parameter: ", s);
  }
}

// Kitty keyboard flags (CSI ? u, CSI > u, CSI < u, CSI = u). The query takes
// no parameters: CSI ? flags u is the reply, which an echoing terminal would
// otherwise answer again without end.
template <Handler H>
void kitty_query(H& h, const Sequence& s, std::string_view) {
  if (s.param_count != 0) return warn_csi(h, "ignoring a kitty keyboard flags reply: ", s);
  h.kitty_keyboard_query();
}

template <Handler H>
void kitty_push(H& h, const Sequence& s, std::string_view text) {
  const std::uint16_t flags = s.param_count == 1 ? s.params[0] : 0;
  if (flags > 31) return warn_csi(h, text, s);
  h.actions().kitty_keyboard_push(static_cast<std::uint8_t>(flags));
}

template <Handler H>
void kitty_pop(H& h, const Sequence& s, std::string_view) {
  h.actions().kitty_keyboard_pop(s.param_count == 1 ? s.params[0] : 1);
}

template <Handler H>
void kitty_set(H& h, const Sequence& s, std::string_view text) {
  const std::uint16_t flags = s.arg(0, 0);
  const std::uint16_t mode = s.arg(1, 1);
  if (flags > 31 || mode < 1 || mode > 3) return warn_csi(h, text, s);
  const KittySetMode how = mode == 1 ? KittySetMode::Set : mode == 2 ? KittySetMode::Or : KittySetMode::Not;
  h.actions().kitty_keyboard_set(how, static_cast<std::uint8_t>(flags));
}

// XTSHIFTESCAPE: CSI > 0 s or none off, CSI > 1 s on.
template <Handler H>
void xtshiftescape(H& h, const Sequence& s, std::string_view text) {
  const std::uint16_t v = s.arg(0, 0);
  if (v > 1) return warn_csi(h, text, s);
  h.actions().set_mouse_shift_capture(v == 1);
}

// DECSASD: CSI 0 $ } main display, CSI 1 $ } status line.
template <Handler H>
void decsasd(H& h, const Sequence& s, std::string_view text) {
  if (s.param_count != 1 || s.params[0] > 1) return warn_csi(h, text, s);
  h.actions().set_status_display(s.params[0] == 0 ? StatusDisplay::Main : StatusDisplay::StatusLine);
}

}  // namespace quorl::vtcore::csi
