/*
 * Renders a collected Sequence into a LogMessage for warning lines. Both CSI renderings share one
 * helper and differ only in whether ':' separators appear, while the ESC form and the intermediate
 * list print the bytes as text and as decimals respectively.
 */
#include "vtcore/sequence.hpp"

namespace quorl::vtcore {

namespace {
// Intermediates (0x20-0x3F) and finals (0x30-0x7E) are printable by the
// parse table's construction, so the renderings need no escaping.
void append_params(LogMessage& m, const Sequence& s, bool keep_colons) noexcept {
  for (std::size_t i = 0; i < s.param_count; ++i) {
    // The separator before parameter i is bit i-1 of params_sep, so parameters 4 and 3 joined by a
    // colon render "4:3" when keep_colons is set, else "4, 3".
    if (i != 0) m.append(keep_colons && s.colon_after(i - 1) ? ":" : ", ");
    m.append_decimal(s.params[i]);
  }
}

void append_csi(LogMessage& m, const Sequence& s, bool keep_colons) noexcept {
  m.append("ESC [ ");
  m.append(s.intermediate_text());
  m.append(" { ");
  append_params(m, s, keep_colons);
  m.append(" } ");
  // Cast to char so the final prints as its character, not as a number.
  m.append(static_cast<char>(s.final));
}
}  // namespace

void append_csi_rendering(LogMessage& m, const Sequence& s) noexcept { append_csi(m, s, false); }

void append_csi_rendering_with_separators(LogMessage& m, const Sequence& s) noexcept {
  append_csi(m, s, true);
}

void append_esc_rendering(LogMessage& m, const Sequence& s) noexcept {
  m.append("ESC ");
  m.append(s.intermediate_text());
  m.append(' ');
  m.append(static_cast<char>(s.final));
}

void append_intermediate_values(LogMessage& m, const Sequence& s) noexcept {
  m.append("{ ");
  // With no intermediates this yields "{  }".
  for (std::size_t i = 0; i < s.intermediate_count; ++i) {
    if (i != 0) m.append(", ");
    m.append_decimal(s.intermediates[i]);
  }
  m.append(" }");
}

}  // namespace quorl::vtcore
