/*
 * Renders control messages and session records as one-line debug text by walking their schema at
 * compile time, and quotes texts for that output. Each debug_text overload calls render, which
 * starts an empty string and hands the value to put_value. put_value picks a form by type:
 * booleans, integers, quoted strings, Some/None, lists, pairs and maps. Records and enum
 * alternatives go through put_variant_struct, which prints a name followed by a parenthesised
 * newtype value or braced fields. Strings are escaped by append_quoted, partly per byte and partly
 * per decoded code point.
 */
#include "proto/debug_text.hpp"

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace quorl::proto::control {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Writes v in lower-case hex without leading zeros: digits go into buf lowest first and are then
// copied out in reverse, so 0x1F600 fills buf with "0061f" and appends "1f600". The do-while makes
// 0 print as "0", and 8 slots hold any 32-bit value.
void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = hex_digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

bool needs_unicode_escape(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CS:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return cp != U' ';
    default:
      return false;
  }
}

// Field values, by type. One function so bool never meets an integer overload.
template <class T>
void put_value(std::string& out, const T& v);

// A newtype body prints as Name(value), a body with fields as Name { a: 1, b: "x" }, and a body
// with neither as the bare name.
template <class S>
void put_variant_struct(std::string& out, std::string_view name, const S& s) {
  out += name;
  if constexpr (schema::Newtype<S>) {
    out += '(';
    put_value(out, s.*S::newtype);
    out += ')';
  } else if constexpr (schema::field_count<S> > 0) {
    out += " { ";
    bool first = true;
    schema::for_each_field<S>([&](const auto& fd) {
      if (!first) out += ", ";
      first = false;
      out += fd.name;
      out += ": ";
      put_value(out, s.*fd.member);
    });
    out += " }";
  }
}

template <class T>
void put_value(std::string& out, const T& v) {
  // Tested before is_integral because bool is integral and would otherwise print as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, v);
  } else if constexpr (schema::is_optional<T>) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    put_value(out, *v);
    out += ')';
  } else if constexpr (schema::is_vector<T>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ", ";
      put_value(out, v[i]);
    }
    out += ']';
  } else if constexpr (schema::is_pair<T>) {
    out += '(';
    put_value(out, v.first);
    out += ", ";
    put_value(out, v.second);
    out += ')';
  } else if constexpr (schema::is_map<T>) {
    out += '{';
    bool first = true;
    // Entries are printed in the map's own iteration order.
    for (const auto& [key, value] : v) {
      if (!first) out += ", ";
      first = false;
      put_value(out, key);
      out += ": ";
      put_value(out, value);
    }
    out += '}';
  } else if constexpr (schema::Record<T>) {
    put_variant_struct(out, T::type_name, v);
  } else if constexpr (schema::Enumeration<T>) {
    // The active alternative is printed under the name that to_string gives for its kind, not
    // under the enum's type name.
    std::visit([&](const auto& alt) { put_variant_struct(out, to_string(alt.kind), alt); }, v.value);
  } else {
    // always_false defers the error until put_value is instantiated for a type no branch covers,
    // so unsupported field types fail at compile time.
    static_assert(schema::always_false<T>, "no debug text for this field type");
  }
}

template <class T>
std::string render(const T& v) {
  std::string out;
  put_value(out, v);
  return out;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    // Printable ASCII other than the quote and the backslash is copied a byte at a time without
    // decoding; every other byte starts a UTF-8 decode.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      text.remove_prefix(1);
      continue;
    }
    const base::Utf8Decoded d = base::decode_utf8(text);
    // Each byte of an invalid sequence becomes \xNN, so a lone 0xC3 appears as \xc3; the loop
    // advances by d.len, so it needs d.len to be at least 1.
    if (!d.valid) {
      for (std::size_t i = 0; i < d.len; ++i) {
        out += "\\x";
        out += hex_digits[static_cast<unsigned char>(text[i]) >> 4];
        out += hex_digits[static_cast<unsigned char>(text[i]) & 0xF];
      }
    } else if (d.code_point == U'"') {
      out += "\\\"";
    } else if (d.code_point == U'\\') {
      out += "\\\\";
    } else if (d.code_point == U'\t') {
      out += "\\t";
    } else if (d.code_point == U'\r') {
      out += "\\r";
    } else if (d.code_point == U'\n') {
      out += "\\n";
    } else if (d.code_point == 0) {
      out += "\\0";
    } else if (needs_unicode_escape(d.code_point)) {
      out += "\\u{";
      append_hex(out, d.code_point);
      out += '}';
    } else {
      // Printable non-ASCII characters keep their original bytes.
      out.append(text.substr(0, d.len));
    }
    text.remove_prefix(d.len);
  }
  out += '"';
}

std::string quote_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string debug_text(const ControlMsg& msg) { return render(msg); }
std::string debug_text(const SessionInfo& info) { return render(info); }
std::string debug_text(const SessionSpec& spec) { return render(spec); }
std::string debug_text(const SessionState& state) { return render(state); }
std::string debug_text(const SessionEvent& event) { return render(event); }

}  // namespace quorl::proto::control
