#include "proto/cbor_decode.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/number_text.hpp"
#include "base/utf8.hpp"
#include "proto/cbor_reader.hpp"
#include "proto/debug_text.hpp"

namespace quorl::proto::control {

namespace {

using cbor::CborReader;
using cbor::describe;
using cbor::describe_integer;
using cbor::Header;
using cbor::HeaderKind;

// A list reserves room for at most this many bytes of elements up front,
// whatever count its header declares; past that it grows as elements arrive.
constexpr std::uint64_t list_reserve_bytes = 1 << 20;

// What becomes of the rest of an item once the fields it carries are read.
// A message ends with its last field: trailing elements of a top-level body
// (and the value after a unit variant's name) stay unread, like any bytes
// after the message. Inside a record the reader must stand after the whole
// item, or the record would take its next key from the item's middle, so
// there the rest is skipped.
enum class Rest : std::uint8_t { LeaveUnread, Skip };

// "struct variant ControlMsg::Hello"
template <class E, class S>
std::string body_expectation() {
  std::string s = "struct variant ";
  s += E::type_name;
  s += "::";
  s += to_string(S::kind);
  return s;
}

// How an element type is named when a byte string stands where its list should.
template <class T>
std::string element_expectation() {
  if constexpr (schema::Record<T>) return "struct " + std::string(T::type_name);
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (schema::is_pair<T>) return "a tuple of size 2";
  else static_assert(schema::always_false<T>, "no list of this element type");
}

// The index of the field named `name`, or field_count<S> when S has none.
template <class S>
std::size_t find_field(std::string_view name) {
  const auto& names = schema::field_names<S>;
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// Calls f(field) for the field of S at `index` and returns its result.
template <class S, class F>
bool with_field(std::size_t index, F&& f) {
  std::size_t i = 0;
  bool ok = true;
  schema::for_each_field<S>([&](const auto& fd) {
    if (i++ == index) ok = f(fd);
  });
  return ok;
}

// Walks the schema of proto/control.hpp: one function per shape of value, all
// sharing one reader. Each returns false after the first failure, which the
// reader keeps. Every recursion into a nested item holds a level, so the depth
// of the C++ stack is bounded by the level budget.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> payload) : r_(payload) {}

  bool message(ControlMsg& out) { return enumeration(out, Rest::LeaveUnread); }
  [[nodiscard]] const cbor::CborDecodeError& error() const { return r_.error(); }

 private:
  // A field value, by its type.
  template <class T>
  bool value(T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      return r_.read_bool(out);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return r_.read_u16(out);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return r_.read_u32(out);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return r_.read_u64(out);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return r_.read_i32(out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return r_.read_text(out);
    } else if constexpr (schema::is_optional<T>) {
      bool absent = false;
      if (!r_.read_absent(absent)) return false;
      if (absent) {
        out.reset();
        return true;
      }
      return value(out.emplace());
    } else if constexpr (schema::is_vector<T>) {
      return list(out);
    } else if constexpr (schema::is_pair<T>) {
      return pair(out);
    } else if constexpr (schema::is_map<T>) {
      return meta(out);
    } else if constexpr (schema::Record<T>) {
      return fields_from_map(out);
    } else if constexpr (schema::Enumeration<T>) {
      return enumeration(out, Rest::Skip);
    } else {
      static_assert(schema::always_false<T>, "no CBOR form for this field type");
    }
  }

  // The envelope: a one-entry map from the variant name to the body, or the
  // name as a bare text with the body (if any) as the next item.
  template <schema::Enumeration E>
  bool enumeration(E& out, Rest rest) {
    Header h;
    if (!r_.read_header_skipping_tags(h)) return false;
    const bool map_form = h.is(HeaderKind::Map) && !h.indefinite && h.arg == 1;
    if (!map_form && !h.is(HeaderKind::Text)) return r_.fail_type(describe(h), "enum");
    if (!map_form) r_.give_back(h);
    const auto level = r_.take_level();
    if (!level) return false;
    std::string_view name;
    if (!r_.read_name(name)) return false;
    const auto index = schema::find_variant<E>(name);
    if (!index) {
      return r_.fail_semantic("unknown variant `" + base::utf8_lossy(name) + "`, expected " +
                              schema::expected_variants_text<E>());
    }
    return schema::with_alternative<E>(*index, [&](auto id) -> bool {
      using S = typename decltype(id)::type;
      S& alt = out.value.template emplace<S>();
      if constexpr (schema::body_shape_of<S>() == schema::BodyShape::Unit) {
        return !(map_form && rest == Rest::Skip) || r_.skip_value();
      } else if constexpr (schema::Newtype<S>) {
        return enumeration(alt.*S::newtype, rest);
      } else {
        return body<E>(alt, rest);
      }
    });
  }

  // A struct variant's body: by the kind of its first item.
  template <class E, class S>
  bool body(S& out, Rest rest) {
    Header h;
    if (!r_.peek_header(h)) return false;
    if (h.is(HeaderKind::Map)) return fields_from_map(out);
    if (h.is(HeaderKind::Array)) return fields_from_array<E>(out, rest);
    return refuse_body(body_expectation<E, S>());
  }

  // Named fields from a map (struct variant bodies and records alike).
  template <class S>
  bool fields_from_map(S& out) {
    Header h;
    if (!r_.read_header_skipping_tags(h)) return false;
    if (!h.is(HeaderKind::Map)) return r_.fail_type(describe(h), "map");
    const auto level = r_.take_level();
    if (!level) return false;
    static_assert(schema::field_count<S> <= 32);
    std::uint32_t filled = 0;
    const bool walked = r_.for_each_item(h, [&] {
      std::string_view key;
      if (!r_.read_name(key)) return false;
      const std::size_t index = find_field<S>(key);
      if (index == schema::field_count<S>) return r_.skip_value();
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((filled & bit) != 0)
        return r_.fail_semantic("duplicate field `" + std::string(schema::field_names<S>[index]) + "`");
      if (!with_field<S>(index, [&](const auto& fd) { return value(out.*fd.member); })) return false;
      filled |= bit;
      return true;
    });
    if (!walked) return false;
    const std::string_view missing =
        schema::first_missing_field<S>([&](std::size_t i) { return (filled & (std::uint32_t{1} << i)) != 0; });
    if (!missing.empty()) return r_.fail_semantic("missing field `" + std::string(missing) + "`");
    return true;
  }

  // Fields by position; every one must be there, optional or not.
  template <class E, class S>
  bool fields_from_array(S& out, Rest rest) {
    Header h;
    if (!r_.read_header(h)) return false;
    const auto level = r_.take_level();
    if (!level) return false;
    constexpr std::size_t n = schema::field_count<S>;
    std::uint64_t k = 0;
    bool ok = true;
    schema::for_each_field<S>([&](const auto& fd) {
      if (!ok) return;
      bool present = k < h.arg;
      if (h.indefinite) {
        bool end = false;
        if (!r_.read_break(end)) {
          ok = false;
          return;
        }
        present = !end;
      }
      if (!present) {
        ok = r_.fail_semantic("invalid length " + std::to_string(k) + ", expected " + body_expectation<E, S>() +
                              " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
        return;
      }
      ok = value(out.*fd.member);
      ++k;
    });
    if (!ok) return false;
    return rest == Rest::LeaveUnread || skip_rest(h, n);
  }

  // Anything but a map or an array where a body should be: read as far as the
  // refusal says, then refused.
  bool refuse_body(const std::string& expected) {
    Header h;
    if (!r_.read_header(h)) return false;
    switch (h.kind) {
      case HeaderKind::Bytes:
        return r_.consume_string(h) && r_.fail_type("byte array", expected);
      case HeaderKind::Text: {
        std::string text;
        if (!r_.read_string(h, [&](std::string_view piece) {
              text.append(piece);
              return true;
            }))
          return false;
        return r_.fail_type("string " + quote_text(text), expected);
      }
      case HeaderKind::Negative:
        if (h.arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return r_.fail_type(describe(h) + " as i128", expected);
        return r_.fail_type(describe(h), expected);
      case HeaderKind::Simple:
        if (h.is_absent()) return r_.fail_type("Option value", expected);
        if (h.is_bool()) return r_.fail_type(describe(h), expected);
        return r_.fail_type("simple", "known simple value");
      case HeaderKind::Break:
        return r_.fail_type("break", "non-break");
      case HeaderKind::Tag: {
        std::optional<CborReader::BigNumber> big;
        if (!r_.read_small_bignum(h, big)) return false;
        if (big && big->negative)
          return r_.fail_type(describe_integer(-1 - static_cast<base::i128>(big->magnitude)) + " as i128", expected);
        if (big) return r_.fail_type("integer `" + base::u128_to_string(big->magnitude) + "` as u128", expected);
        Header next;
        if (!r_.peek_header(next)) return false;
        if (!r_.take_level()) return false;
        return r_.fail_type("enum", expected);
      }
      case HeaderKind::Unsigned:
      case HeaderKind::Float:
      case HeaderKind::Array:
      case HeaderKind::Map:
        break;
    }
    return r_.fail_type(describe(h), expected);
  }

  // After the last wanted element of `array`: the rest of it, up to its end.
  bool skip_rest(const Header& array, std::uint64_t read) {
    if (array.indefinite) {
      for (;;) {
        bool end = false;
        if (!r_.read_break(end)) return false;
        if (end) return true;
        if (!r_.skip_value()) return false;
      }
    }
    for (std::uint64_t i = read; i < array.arg; ++i)
      if (!r_.skip_value()) return false;
    return true;
  }

  template <class T>
  bool list(std::vector<T>& out) {
    out.clear();
    Header h;
    if (!r_.read_header_skipping_tags(h)) return false;
    if (h.is(HeaderKind::Bytes)) {
      // Read as a list of small integers, which no element type accepts.
      int first = -1;
      if (!r_.consume_string(h, &first)) return false;
      return first < 0 || r_.fail_type(describe_integer(first), element_expectation<T>());
    }
    if (!h.is(HeaderKind::Array)) return r_.fail_type(describe(h), "array");
    const auto level = r_.take_level();
    if (!level) return false;
    if (!h.indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.arg, list_reserve_bytes / sizeof(T))));
    return r_.for_each_item(h, [&] { return value(out.emplace_back()); });
  }

  // An env pair: an array of name and value.
  bool pair(EnvPair& out) {
    Header h;
    if (!r_.read_header_skipping_tags(h)) return false;
    if (h.is(HeaderKind::Bytes)) {
      int first = -1;
      if (!r_.consume_string(h, &first)) return false;
      if (first < 0) return r_.fail_semantic("invalid length 0, expected a tuple of size 2");
      return r_.fail_type(describe_integer(first), "a string");
    }
    if (!h.is(HeaderKind::Array)) return r_.fail_type(describe(h), "array");
    const auto level = r_.take_level();
    if (!level) return false;
    std::string* const members[] = {&out.first, &out.second};
    for (std::uint64_t k = 0; k < 2; ++k) {
      bool present = k < h.arg;
      if (h.indefinite) {
        bool end = false;
        if (!r_.read_break(end)) return false;
        present = !end;
      }
      if (!present) return r_.fail_semantic("invalid length " + std::to_string(k) + ", expected a tuple of size 2");
      if (!r_.read_text(*members[k])) return false;
    }
    return skip_rest(h, 2);
  }

  bool meta(Meta& out) {
    out.clear();
    Header h;
    if (!r_.read_header_skipping_tags(h)) return false;
    if (!h.is(HeaderKind::Map)) return r_.fail_type(describe(h), "map");
    const auto level = r_.take_level();
    if (!level) return false;
    std::string key;
    std::string val;
    return r_.for_each_item(h, [&] {
      if (!r_.read_text(key) || !r_.read_text(val)) return false;
      // A repeated key keeps its last value.
      out.insert_or_assign(std::move(key), std::move(val));
      return true;
    });
  }

  CborReader r_;
};

}  // namespace

expected<ControlMsg, error::ProtoError> decode_control(std::span<const std::uint8_t> payload) {
  Decoder decoder(payload);
  ControlMsg msg;
  if (!decoder.message(msg)) return unexpected(error::ProtoError::cbor(decoder.error().to_string()));
  return msg;
}

}  // namespace quorl::proto::control
