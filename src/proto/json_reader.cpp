// Reading a JSON array of session records. Hand-written because the error
// texts and positions are part of the ledger's behaviour (the daemon logs
// them): "duplicate field `id`", "missing field `meta`", "invalid type: ...,
// expected ...", each followed by where the reader stopped. Records are read
// by walking the same field tables as the writer; members the schema does not
// know are parsed and dropped. Safe on any bytes: every failure is a value,
// nesting is bounded, nothing is allocated ahead of the input.
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "base/number_text.hpp"
#include "base/utf8.hpp"
#include "proto/debug_text.hpp"
#include "proto/json.hpp"

namespace quorl::proto::control {

namespace {

// Containers deeper than this fail with "recursion limit exceeded".
constexpr int max_depth = 128;

template <class T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else static_assert(schema::always_false<T>, "no name for this integer type");
}

// A JSON number as the grammar classifies it: integers that fit 64 bits stay
// exact, everything else (fractions, exponents, larger integers, -0) is a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;  // < 0 whenever kind is Signed
  double f = 0;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: {
      // Finite here: a number out of a double's range is refused when read.
      std::string text = base::shortest_float_text(n.f);
      if (text.find('.') == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
  }
  return {};
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

class JsonReader {
 public:
  explicit JsonReader(std::string_view in) : in_(in) {}

  bool read_document(std::vector<SessionInfo>& out) {
    if (!read_list(out)) return false;
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return true;
  }

  JsonError error() const {
    JsonError e{.message = message_, .line = 1, .column = 1};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_at_; ++i) {
      if (in_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    e.column = error_at_ - line_start + 1;
    return e;
  }

 private:
  // --- Cursor -------------------------------------------------------------

  // What comes next inside a container.
  enum class Next : std::uint8_t { Item, End, Failed };

  bool at_end() const { return pos_ >= in_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }

  void skip_ws() {
    while (!at_end()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Every failure is reported where the reader stopped: at the byte it could
  // not take, or just after the value it judged.
  bool fail(std::string message) {
    message_ = std::move(message);
    error_at_ = pos_;
    return false;
  }

  Next failed(std::string message) {
    fail(std::move(message));
    return Next::Failed;
  }

  bool enter() {
    if (--depth_left_ == 0) return fail("recursion limit exceeded");
    ++pos_;
    return true;
  }
  void leave() {
    ++depth_left_;
    ++pos_;
  }

  // --- Syntax -------------------------------------------------------------

  // true, false or null, whose first byte is at pos_.
  bool literal(std::string_view word) {
    for (const char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (in_[pos_] != c) return fail("expected ident");
      ++pos_;
    }
    return true;
  }

  void digits() {
    while (is_digit(peek())) ++pos_;
  }

  // After '.', 'e' or the sign of an exponent: at least one digit.
  bool required_digits() {
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) return fail("invalid number");
    digits();
    return true;
  }

  // A number whose first byte ('-' or a digit) is at pos_.
  bool number(Number& n) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    const std::size_t int_start = pos_;
    if (peek() == '0') {
      ++pos_;
      if (is_digit(peek())) return fail("invalid number");
    } else if (is_digit(peek())) {
      digits();
    } else {
      return fail("invalid number");
    }
    const std::string_view int_digits = in_.substr(int_start, pos_ - int_start);
    bool is_float = false;
    if (peek() == '.') {
      ++pos_;
      is_float = true;
      if (!required_digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!required_digits()) return false;
    }
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto res = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), magnitude);
      if (res.ec == std::errc{}) {
        if (!negative) {
          n = Number{.kind = Number::Kind::Unsigned, .u = magnitude, .i = 0, .f = 0};
          return true;
        }
        constexpr auto min_magnitude = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= min_magnitude) {
          n = Number{.kind = Number::Kind::Signed, .u = 0, .i = static_cast<std::int64_t>(0 - magnitude), .f = 0};
          return true;
        }
      }
    }
    return float_number(in_.substr(start, pos_ - start), n);
  }

  bool float_number(std::string_view token, Number& n) {
    double f = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), f);
    if (res.ec == std::errc::result_out_of_range) {
      if (is_huge(token)) return fail("number out of range");
      f = token.front() == '-' ? -0.0 : 0.0;  // too small to tell from zero
    }
    n = Number{.kind = Number::Kind::Float, .u = 0, .i = 0, .f = f};
    return true;
  }

  // Whether a number that a double cannot hold is too large rather than too
  // small: the decimal exponent of its first significant digit is positive.
  static bool is_huge(std::string_view token) {
    if (token.front() == '-') token.remove_prefix(1);
    std::int64_t magnitude = 0;
    std::size_t i = 0;
    while (i < token.size() && token[i] == '0') ++i;
    const std::size_t int_end = token.find_first_of(".eE");
    const std::size_t int_len = int_end == std::string_view::npos ? token.size() : int_end;
    if (i < int_len) {
      magnitude = static_cast<std::int64_t>(int_len - i);
    } else if (int_len < token.size() && token[int_len] == '.') {
      std::size_t j = int_len + 1;
      while (j < token.size() && token[j] == '0') ++j;
      magnitude = -static_cast<std::int64_t>(j - int_len - 1);
    }
    const std::size_t e = token.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp = token.substr(e + 1);
      const bool neg = !exp.empty() && exp.front() == '-';
      if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
      std::int64_t v = 0;
      for (const char c : exp) v = std::min<std::int64_t>(v * 10 + (c - '0'), std::int64_t{1} << 40);
      magnitude += neg ? -v : v;
    }
    return magnitude > 0;
  }

  // A string whose opening quote is at pos_, unescaped into `out`.
  bool string(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      const std::size_t run_start = pos_;
      while (!at_end()) {
        const auto b = static_cast<unsigned char>(in_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++pos_;
      }
      // A text cut inside a character is reported as cut.
      if (at_end()) return fail("EOF while parsing a string");
      const std::string_view run = in_.substr(run_start, pos_ - run_start);
      const std::size_t valid = base::utf8_valid_prefix_len(run);
      if (valid != run.size()) {
        pos_ = run_start + valid;
        return fail("invalid unicode code point");
      }
      out.append(run);
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (!escape(out)) return false;
    }
  }

  // The escape after a backslash.
  bool escape(std::string& out) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = in_[pos_];
    char simple = 0;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape");
    }
    ++pos_;
    if (simple != 0) {
      out += simple;
      return true;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A leading surrogate must be followed by an escaped trailing one.
      for (const char want : {'\\', 'u'}) {
        if (at_end()) return fail("EOF while parsing a string");
        if (in_[pos_] != want) return fail("unexpected end of hex escape");
        ++pos_;
      }
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, static_cast<char32_t>(unit));
    return true;
  }

  bool hex4(std::uint32_t& v) {
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = in_[pos_];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
      v = v * 16 + d;
      ++pos_;
    }
    return true;
  }

  // --- Containers ---------------------------------------------------------

  // Before each element of a list whose '[' was taken: Item with pos_ on the
  // element, End with pos_ on the ']' (not taken).
  Next next_element(bool& first) { return next_item(first, list_syntax); }

  // Closes a list that should have no more elements.
  bool end_list() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      leave();
      return true;
    }
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      if (peek() == ']') return fail("trailing comma");
    }
    return fail("trailing characters");
  }

  // Before each member of an object whose '{' was taken: Item after the key
  // (read into `key`), End with pos_ on the '}' (not taken).
  Next next_key(bool& first, std::string& key) {
    const Next next = next_item(first, object_syntax);
    if (next != Next::Item) return next;
    if (peek() != '"') return failed("key must be a string");
    return string(key) ? Next::Item : Next::Failed;
  }

  struct ContainerSyntax {
    char close;
    std::string_view eof;
    std::string_view comma_or_close;
  };
  static constexpr ContainerSyntax list_syntax{']', "EOF while parsing a list", "expected `,` or `]`"};
  static constexpr ContainerSyntax object_syntax{'}', "EOF while parsing an object", "expected `,` or `}`"};

  // Steps over the comma before every item but the first.
  Next next_item(bool& first, const ContainerSyntax& syntax) {
    skip_ws();
    if (at_end()) return failed(std::string(syntax.eof));
    if (peek() == syntax.close) return Next::End;
    if (!first) {
      if (peek() != ',') return failed(std::string(syntax.comma_or_close));
      ++pos_;
      skip_ws();
      if (at_end()) return failed("EOF while parsing a value");
      if (peek() == syntax.close) return failed("trailing comma");
    }
    first = false;
    return Next::Item;
  }

  // Walks a list whose '[' is at pos_; item() reads the element at pos_.
  template <class F>
  bool for_each_element(F&& item) {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
      switch (next_element(first)) {
        case Next::Failed: return false;
        case Next::End: leave(); return true;
        case Next::Item:
          if (!item()) return false;
      }
    }
  }

  // Walks an object whose '{' is at pos_; member() starts after the key, which
  // it finds in `key`, and reads the colon and the value.
  template <class F>
  bool for_each_member(std::string& key, F&& member) {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
      switch (next_key(first, key)) {
        case Next::Failed: return false;
        case Next::End: leave(); return true;
        case Next::Item:
          if (!member()) return false;
      }
    }
  }

  bool colon() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail("expected `:`");
    ++pos_;
    return true;
  }

  // --- Values of any shape --------------------------------------------------

  // Parses and drops one value (a member the schema does not know).
  bool skip_value() {
    skip_ws();
    switch (peek()) {
      case -1: return fail("EOF while parsing a value");
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': return string(scratch_);
      case '[': return for_each_element([&] { return skip_value(); });
      case '{': return for_each_member(scratch_, [&] { return colon() && skip_value(); });
      default: {
        if (peek() != '-' && !is_digit(peek())) return fail("expected value");
        Number n;
        return number(n);
      }
    }
  }

  // Fails with "invalid type: {found}, expected {expected}", taking the value
  // found when it is a scalar and stopping on the bracket of a container.
  bool invalid_type(std::string_view expected) {
    skip_ws();
    std::string found;
    switch (peek()) {
      case -1: return fail("EOF while parsing a value");
      case 'n':
        if (!literal("null")) return false;
        found = "null";
        break;
      case 't':
        if (!literal("true")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        found = "boolean `false`";
        break;
      case '"':
        if (!string(scratch_)) return false;
        found = "string " + quote_text(scratch_);
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (peek() != '-' && !is_digit(peek())) return fail("expected value");
        Number n;
        if (!number(n)) return false;
        found = describe(n);
      }
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  // --- Values by schema type ----------------------------------------------

  template <class T>
  bool read(T& v) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return read_integer(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      skip_ws();
      if (peek() != '"') return invalid_type("a string");
      return string(v);
    } else if constexpr (schema::is_optional<T>) {
      skip_ws();
      if (peek() == 'n') {
        v.reset();
        return literal("null");
      }
      return read(v.emplace());
    } else if constexpr (std::is_same_v<T, Meta>) {
      return read_meta(v);
    } else if constexpr (schema::Record<T>) {
      return read_record(v, "struct " + std::string(T::type_name));
    } else if constexpr (schema::Enumeration<T>) {
      return read_enum(v);
    } else {
      static_assert(schema::always_false<T>, "no JSON reader for this field type");
    }
  }

  template <class T>
  bool read_integer(T& v) {
    skip_ws();
    if (peek() != '-' && !is_digit(peek())) return invalid_type(integer_type_name<T>());
    Number n;
    if (!number(n)) return false;
    using Limits = std::numeric_limits<T>;
    bool fits = false;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        fits = n.u <= static_cast<std::uint64_t>(Limits::max());
        if (fits) v = static_cast<T>(n.u);
        break;
      case Number::Kind::Signed:
        if constexpr (std::is_signed_v<T>) {
          fits = n.i >= static_cast<std::int64_t>(Limits::min());
          if (fits) v = static_cast<T>(n.i);
        }
        break;
      case Number::Kind::Float:
        return fail("invalid type: " + describe(n) + ", expected " + std::string(integer_type_name<T>()));
    }
    if (!fits) return fail("invalid value: " + describe(n) + ", expected " + std::string(integer_type_name<T>()));
    return true;
  }

  // An object of string values; a repeated key keeps its last value.
  bool read_meta(Meta& meta) {
    skip_ws();
    if (peek() != '{') return invalid_type("a map");
    meta.clear();
    std::string key;
    return for_each_member(key, [&] {
      std::string value;
      if (!colon() || !read(value)) return false;
      meta.insert_or_assign(key, std::move(value));
      return true;
    });
  }

  // A record or variant body S: an object of its fields in any order, or an
  // array of all its fields in declaration order (optional ones as null).
  template <schema::HasFields S>
  bool read_record(S& s, const std::string& expecting) {
    skip_ws();
    if (peek() == '{') return read_record_object(s);
    if (peek() == '[') return read_record_array(s, expecting);
    return invalid_type(expecting);
  }

  template <class S>
  bool read_field(S& s, std::size_t index) {
    bool ok = true;
    std::size_t i = 0;
    schema::for_each_field<S>([&](const auto& fd) {
      if (i++ == index) ok = read(s.*fd.member);
    });
    return ok;
  }

  template <class S>
  bool read_record_object(S& s) {
    constexpr auto& names = schema::field_names<S>;
    std::array<bool, schema::field_count<S>> seen{};
    std::string key;
    const bool ok = for_each_member(key, [&] {
      std::size_t index = 0;
      while (index < names.size() && names[index] != key) ++index;
      if (index == names.size()) return colon() && skip_value();
      if (seen[index]) return fail("duplicate field `" + key + "`");
      seen[index] = true;
      return colon() && read_field(s, index);
    });
    if (!ok) return false;
    const std::string_view missing = schema::first_missing_field<S>([&](std::size_t i) { return seen[i]; });
    if (!missing.empty()) return fail("missing field `" + std::string(missing) + "`");
    return true;
  }

  template <class S>
  bool read_record_array(S& s, const std::string& expecting) {
    constexpr std::size_t count = schema::field_count<S>;
    if (!enter()) return false;
    bool first = true;
    for (std::size_t index = 0; index < count; ++index) {
      switch (next_element(first)) {
        case Next::Failed: return false;
        case Next::End:
          leave();
          return fail("invalid length " + std::to_string(index) + ", expected " + expecting + " with " +
                      std::to_string(count) + (count == 1 ? " element" : " elements"));
        case Next::Item:
          if (!read_field(s, index)) return false;
      }
    }
    return end_list();
  }

  // "Name" for a unit variant; {"Name": body} for any variant ({"Name": null}
  // for a unit one).
  template <schema::Enumeration E>
  bool read_enum(E& e) {
    skip_ws();
    if (peek() == '"') {
      std::string name;
      if (!string(name)) return false;
      std::size_t index = 0;
      if (!find_variant<E>(name, index)) return false;
      switch (schema::variants<E>[index].shape) {
        case schema::BodyShape::Unit: break;
        case schema::BodyShape::Struct: return fail("invalid type: unit variant, expected struct variant");
        case schema::BodyShape::Newtype: return fail("invalid type: unit variant, expected newtype variant");
      }
      return schema::with_alternative<E>(index, [&]<class Alt>(std::type_identity<Alt>) {
        if constexpr (schema::body_shape_of<Alt>() == schema::BodyShape::Unit) e.value = Alt{};
        return true;
      });
    }
    if (peek() != '{') return invalid_type("enum " + std::string(E::type_name));
    if (!enter()) return false;
    skip_ws();
    if (peek() != '"') return invalid_type("variant identifier");
    std::string name;
    std::size_t index = 0;
    if (!string(name) || !find_variant<E>(name, index) || !colon()) return false;
    const bool ok = schema::with_alternative<E>(index, [&]<class Alt>(std::type_identity<Alt>) {
      Alt alt{};
      bool read_ok = false;
      if constexpr (schema::Newtype<Alt>) {
        read_ok = read(alt.*Alt::newtype);
      } else if constexpr (schema::body_shape_of<Alt>() == schema::BodyShape::Unit) {
        skip_ws();
        if (peek() == 'n') read_ok = literal("null");
        else read_ok = invalid_type("unit");
      } else {
        read_ok = read_record(alt, "struct variant " + std::string(E::type_name) + "::" +
                                       std::string(to_string(Alt::kind)));
      }
      if (read_ok) e.value = std::move(alt);
      return read_ok;
    });
    if (!ok) return false;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '}') return fail("expected value");
    leave();
    return true;
  }

  template <schema::Enumeration E>
  bool find_variant(const std::string& name, std::size_t& index) {
    const auto found = schema::find_variant<E>(name);
    if (!found) {
      // The name is shown escaped so the message stays one line.
      std::string shown = quote_text(name);
      shown = shown.substr(1, shown.size() - 2);
      return fail("unknown variant `" + shown + "`, expected " + schema::expected_variants_text<E>());
    }
    index = *found;
    return true;
  }

  // The top-level array.
  bool read_list(std::vector<SessionInfo>& out) {
    skip_ws();
    if (peek() != '[') return invalid_type("a sequence");
    return for_each_element([&] { return read(out.emplace_back()); });
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_left_ = max_depth;
  std::string scratch_;  // strings that are parsed only to be dropped
  std::string message_;
  std::size_t error_at_ = 0;
};

}  // namespace

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

expected<std::vector<SessionInfo>, JsonError> sessions_from_json(std::string_view text) {
  JsonReader reader(text);
  std::vector<SessionInfo> sessions;
  if (!reader.read_document(sessions)) return unexpected(reader.error());
  return sessions;
}

}  // namespace quorl::proto::control
