/*
 * Turns a control message into CBOR by walking its schema depth-first and writing each piece
 * straight into one CborWriter. value() picks the form by the C++ type; enumerations go through
 * variant(), records and struct bodies through fields(), and every std::string through text(),
 * which is the only step that can fail. The name of the latest field written is kept so a UTF-8
 * failure can say where it happened.
 */
#include "proto/cbor_encode.hpp"

#include <string>
#include <string_view>
#include <type_traits>

#include "base/utf8.hpp"
#include "proto/cbor_writer.hpp"

namespace quorl::proto::control {

namespace {

// Walks a value depth-first. Each step returns false after the first failure,
// which is kept in error_ and ends the walk.
class Encoder {
 public:
  template <class T>
  bool value(const T& v) {
    // bool is tested before the integer branches because it is itself an unsigned integral type
    // and would otherwise be written as 0 or 1.
    if constexpr (std::is_same_v<T, bool>) {
      w_.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      w_.unsigned_int(v);
    } else if constexpr (std::is_integral_v<T>) {
      w_.signed_int(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text(v);
    } else if constexpr (schema::is_optional<T>) {
      if (!v) {
        w_.null();
        return true;
      }
      return value(*v);
    } else if constexpr (schema::is_vector<T>) {
      w_.array_head(v.size());
      for (const auto& e : v)
        if (!value(e)) return false;
    } else if constexpr (schema::is_pair<T>) {
      w_.array_head(2);
      return value(v.first) && value(v.second);
    } else if constexpr (schema::is_map<T>) {
      // std::map iterates in byte-wise key order, the order the protocol wants.
      w_.map_head(v.size());
      for (const auto& [key, val] : v)
        if (!value(key) || !value(val)) return false;
    } else if constexpr (schema::Record<T>) {
      return fields(v);
    } else if constexpr (schema::Enumeration<T>) {
      // The active alternative decides the name and the body shape; visit returns variant()'s
      // result so a failure deep in the body ends the walk.
      return std::visit([&](const auto& alt) { return variant(alt); }, v.value);
    } else {
      static_assert(schema::always_false<T>, "no CBOR form for this field type");
    }
    return true;
  }

  std::vector<std::uint8_t> take() { return w_.take(); }
  const std::string& error() const { return error_; }

 private:
  template <class S>
  bool variant(const S& alt) {
    const std::string_view name = to_string(S::kind);
    // A unit variant is the bare name with no map around it; every other variant is a one-entry
    // map whose value is either the wrapped value (newtype) or the map of fields.
    if constexpr (schema::body_shape_of<S>() == schema::BodyShape::Unit) {
      w_.text(name);
      return true;
    } else {
      w_.map_head(1);
      w_.text(name);
      if constexpr (schema::Newtype<S>) return value(alt.*S::newtype);
      else return fields(alt);
    }
  }

  template <class S>
  bool fields(const S& s) {
    // The head counts every field, absent optionals included, since those are written as null
    // rather than left out.
    w_.map_head(schema::field_count<S>);
    bool ok = true;
    schema::for_each_field<S>([&](const auto& fd) {
      // for_each_field cannot stop early, so after a failure the remaining fields are passed over
      // without writing anything.
      if (!ok) return;
      w_.text(fd.name);
      field_ = fd.name;
      ok = value(s.*fd.member);
    });
    return ok;
  }

  bool text(const std::string& s) {
    if (!base::is_valid_utf8(s)) {
      error_ = "invalid UTF-8 in text of field `" + std::string(field_) + "`";
      return false;
    }
    w_.text(s);
    return true;
  }

  cbor::CborWriter w_;
  std::string_view field_;  // innermost field being written, for the error
  std::string error_;
};

}  // namespace

expected<std::vector<std::uint8_t>, error::ProtoError> encode_control(const ControlMsg& msg) {
  Encoder enc;
  // On failure the partly written bytes are dropped with the encoder; only the error text leaves.
  if (!enc.value(msg)) return unexpected(error::ProtoError::cbor(enc.error()));
  return enc.take();
}

}  // namespace quorl::proto::control
