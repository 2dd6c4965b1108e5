#include "base/json_string.hpp"

#include "base/utf8.hpp"

namespace quorl::base {
namespace {

constexpr char hex[] = "0123456789abcdef";

// The escape of byte `b` inside a JSON string, or an empty view when the byte
// stands for itself. The one table of both the writer and the size below.
std::string_view escape_of(unsigned char b, char (&scratch)[6]) {
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default:
      if (b >= 0x20) return {};
      scratch[0] = '\\';
      scratch[1] = 'u';
      scratch[2] = '0';
      scratch[3] = '0';
      scratch[4] = hex[b >> 4];
      scratch[5] = hex[b & 0xF];
      return {scratch, 6};
  }
}

void append_escaped(std::string& out, std::string_view s) {
  char scratch[6];
  out += '"';
  for (const char c : s) {
    const std::string_view escape = escape_of(static_cast<unsigned char>(c), scratch);
    if (escape.empty()) {
      out += c;
    } else {
      out += escape;
    }
  }
  out += '"';
}

std::size_t escaped_size(std::string_view s) {
  char scratch[6];
  std::size_t n = 2;
  for (const char c : s) {
    const std::size_t escape = escape_of(static_cast<unsigned char>(c), scratch).size();
    n += escape == 0 ? 1 : escape;
  }
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_lossy(text));
  }
}

std::size_t json_string_size(std::string_view text) {
  return is_valid_utf8(text) ? escaped_size(text) : escaped_size(utf8_lossy(text));
}

}  // namespace quorl::base
