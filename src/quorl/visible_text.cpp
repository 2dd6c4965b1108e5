/*
 * Escapes terminal control characters. It decodes the text with utf8proc one code point at a time,
 * then either copies each unit through or rewrites its bytes as "\xNN".
 */
#include "quorl/visible_text.hpp"

#include <utf8proc.h>

namespace quorl::quorl_cli {
namespace {

void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    // Each byte becomes four characters, high nibble first: 0x1B gives "\x1b".
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
}

}  // namespace

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(data + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // An invalid sequence is shown one byte at a time.
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    const std::string_view unit = text.substr(pos, len);
    // A failed decode escapes just the single byte. A valid C1 code point such as U+0085 escapes
    // both of its bytes, giving "\xc2\x85".
    const bool control = n <= 0 || (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      append_escaped(out, unit);
    } else {
      out += unit;
    }
    pos += len;
  }
  return out;
}

}  // namespace quorl::quorl_cli
