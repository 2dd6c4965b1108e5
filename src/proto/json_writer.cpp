// Writing session records as JSON: one walk over the record schema, with the
// layout (compact or indented) decided only where containers open, separate
// and close.
#include <charconv>
#include <span>
#include <string>
#include <type_traits>

#include "base/json_string.hpp"
#include "proto/json.hpp"

namespace quorl::proto::control {

namespace {

enum class Layout : std::uint8_t { Compact, Indented };

// Builds JSON text into out_ in one pass; depth_ and first_ track the innermost open container, so
// each open must be matched by one close before take().
class JsonWriter {
 public:
  explicit JsonWriter(Layout layout) : layout_(layout) {}

  template <class T>
  void value(const T& v) {
    // Tested before the integral branch because bool is also an integral type and would otherwise
    // print as 0 or 1.
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      // 24 bytes hold any 64-bit value with its sign (at most 20 chars), so to_chars cannot run
      // out of room and res.ptr marks the end of the digits.
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, res.ptr);
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (schema::is_optional<T>) {
      if (v) value(*v);
      else out_ += "null";
    } else if constexpr (schema::is_vector<T>) {
      list(std::span(v));
    } else if constexpr (schema::is_map<T>) {
      // std::map iterates in byte-wise key order, the order wanted here.
      open('{');
      for (const auto& [key, val] : v) {
        member(key);
        value(val);
      }
      // An empty map passes false, so even indented output stays "{}" with no line break inside.
      close('}', !v.empty());
    } else if constexpr (schema::Record<T>) {
      fields(v);
    } else if constexpr (schema::Enumeration<T>) {
      // Dispatches on the active alternative struct, whose static kind gives the written name.
      std::visit([&](const auto& alt) { variant(alt); }, v.value);
    } else {
      static_assert(schema::always_false<T>, "no JSON form for this field type");
    }
  }

  template <class E>
  void list(std::span<const E> elements) {
    open('[');
    for (const auto& e : elements) {
      // Writes the separator and indent before the value, so a comma never trails the last
      // element.
      element();
      value(e);
    }
    close(']', !elements.empty());
  }

  std::string take() { return std::move(out_); }

 private:
  // A unit variant is its bare name; others are {"Name": body}.
  template <class S>
  void variant(const S& alt) {
    const std::string_view name = to_string(S::kind);
    if constexpr (schema::body_shape_of<S>() == schema::BodyShape::Unit) {
      text(name);
    } else {
      open('{');
      member(name);
      if constexpr (schema::Newtype<S>) value(alt.*S::newtype);
      else fields(alt);
      // Always true, since the member for the name was just written.
      close('}', true);
    }
  }

  template <class S>
  void fields(const S& s) {
    open('{');
    schema::for_each_field<S>([&](const auto& fd) {
      member(fd.name);
      value(s.*fd.member);
    });
    close('}', schema::field_count<S> > 0);
  }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    // Resetting first_ keeps a comma off the container's first element.
    first_ = true;
  }

  // Starts the next element of the innermost container.
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
    if (layout_ == Layout::Indented) {
      out_ += '\n';
      // Two spaces per level: an element at depth 2 gets four.
      out_.append(2 * depth_, ' ');
    }
  }

  void member(std::string_view key) {
    element();
    text(key);
    out_ += layout_ == Layout::Indented ? ": " : ":";
  }

  void close(char bracket, bool had_elements) {
    // Depth drops before the newline, so the closing bracket lines up with the line that opened
    // it.
    --depth_;
    if (had_elements && layout_ == Layout::Indented) {
      out_ += '\n';
      out_.append(2 * depth_, ' ');
    }
    out_ += bracket;
    // The closed container counts as an element of its parent, so a following sibling gets a
    // comma.
    first_ = false;
  }

  void text(std::string_view s) { base::append_json_string(out_, s); }

  Layout layout_;
  std::string out_;
  std::size_t depth_ = 0;
  bool first_ = true;  // no element written yet in the innermost open container
};

// A record with one field a = 1 comes out compact as [{"a":1}]; an empty span gives [] in both
// layouts.
std::string write_sessions(std::span<const SessionInfo> sessions, Layout layout) {
  JsonWriter w(layout);
  w.list(sessions);
  return w.take();
}

}  // namespace

std::string sessions_to_json_compact(std::span<const SessionInfo> sessions) {
  return write_sessions(sessions, Layout::Compact);
}

std::string sessions_to_json_pretty(std::span<const SessionInfo> sessions) {
  return write_sessions(sessions, Layout::Indented);
}

}  // namespace quorl::proto::control
