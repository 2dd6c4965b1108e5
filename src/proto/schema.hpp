// The generic description of protocol values that every codec walks: records
// list their fields as (name, member) pairs, enumerations are a std::variant of
// one struct per variant whose position is the variant's index. CBOR, JSON and
// the debug text all read these, so names and orders are written down once.
// Knows nothing of the concrete messages.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorl::proto::schema {

// One named field of record or struct variant S.
template <class S, class T>
struct Field {
  using owner_type = S;
  using value_type = T;
  std::string_view name;
  T S::*member;
};

template <class S, class T>
constexpr Field<S, T> field(std::string_view name, T S::*member) noexcept {
  return {name, member};
}

// A record or a variant struct: `static constexpr auto fields()` returns a tuple
// of Field in declaration order (empty for a unit variant).
template <class S>
concept HasFields = requires { S::fields(); };

// A record: named fields plus `type_name` ("SessionInfo").
template <class S>
concept Record = HasFields<S> && requires { S::type_name; };

// An enumeration: `Variant value`, a `Kind` enum whose values are the variant
// indices, `type_name`, and a `to_string(Kind)` giving each variant's name.
template <class E>
concept Enumeration = requires(const E& e) {
  typename E::Kind;
  typename E::Variant;
  E::type_name;
  e.value;
  { to_string(typename E::Kind{}) } -> std::convertible_to<std::string_view>;
};

// A variant struct that wraps one unnamed value (`ControlMsg::Event`): it names
// that member as `static constexpr auto newtype = &S::member`.
template <class S>
concept Newtype = requires { S::newtype; };

template <HasFields S>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(S::fields())>;

// Calls f(field) for each field of S, in declaration order.
template <HasFields S, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, S::fields());
}

template <HasFields S>
inline constexpr std::array<std::string_view, field_count<S>> field_names = [] {
  std::array<std::string_view, field_count<S>> names{};
  std::size_t i = 0;
  for_each_field<S>([&](const auto& fd) { names[i++] = fd.name; });
  return names;
}();

enum class BodyShape : std::uint8_t {
  Unit,     // no fields: written as the bare name
  Struct,   // named fields
  Newtype,  // one unnamed value
};

template <class S>
constexpr BodyShape body_shape_of() noexcept {
  if constexpr (Newtype<S>) return BodyShape::Newtype;
  else if constexpr (field_count<S> == 0) return BodyShape::Unit;
  else return BodyShape::Struct;
}

// One row of an enumeration's variant table.
struct VariantInfo {
  std::string_view name;
  BodyShape shape;
  std::span<const std::string_view> fields;  // empty for Unit and Newtype
};

template <Enumeration E>
inline constexpr std::size_t variant_count = std::variant_size_v<typename E::Variant>;

template <Enumeration E, std::size_t I>
using Alternative = std::variant_alternative_t<I, typename E::Variant>;

// The variant table of E, in index order.
template <Enumeration E>
inline constexpr auto variants = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<VariantInfo, sizeof...(I)>{VariantInfo{
      to_string(Alternative<E, I>::kind),
      body_shape_of<Alternative<E, I>>(),
      std::span<const std::string_view>(field_names<Alternative<E, I>>),
  }...};
}(std::make_index_sequence<variant_count<E>>{});

// True when every alternative's `kind` equals its position, so Kind, the
// variant order and the names cannot drift apart.
template <Enumeration E>
constexpr bool kinds_match_positions() noexcept {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((static_cast<std::size_t>(Alternative<E, I>::kind) == I) && ...);
  }(std::make_index_sequence<variant_count<E>>{});
}

// The index of the variant named `name` (compared byte for byte).
template <Enumeration E>
constexpr std::optional<std::size_t> find_variant(std::string_view name) noexcept {
  for (std::size_t i = 0; i < variants<E>.size(); ++i)
    if (variants<E>[i].name == name) return i;
  return std::nullopt;
}

// Calls f(std::type_identity<Alt>{}) for the alternative at `index` (< variant_count):
// lets a decoder go from a looked-up name to the struct it must fill.
template <Enumeration E, class F>
constexpr decltype(auto) with_alternative(std::size_t index, F&& f) {
  using R = decltype(f(std::type_identity<Alternative<E, 0>>{}));
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
    using Fn = R (*)(F&);
    constexpr Fn table[] = {+[](F& g) -> R { return g(std::type_identity<Alternative<E, I>>{}); }...};
    return table[index](f);
  }(std::make_index_sequence<variant_count<E>>{});
}

// Shapes of field values the codecs distinguish.
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;

template <class T>
inline constexpr bool is_map = false;
template <class K, class V, class C, class A>
inline constexpr bool is_map<std::map<K, V, C, A>> = true;

template <class T, class V>
inline constexpr bool is_alternative_of = false;
template <class T, class... Ts>
inline constexpr bool is_alternative_of<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> + ...) == 1;

template <class>
inline constexpr bool always_false = false;

// The variant names of E as the readers' errors list them: "`A`", "`A` or `B`",
// or "one of `A`, `B`, `C`", in index order.
template <Enumeration E>
std::string expected_variants_text() {
  const auto& table = variants<E>;
  std::string out = table.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i != 0) out += table.size() == 2 ? " or " : ", ";
    out += '`';
    out += table[i].name;
    out += '`';
  }
  return out;
}

// The first field of S, in declaration order, that is required (not optional)
// and for which is_seen(index) is false; empty when there is none. Readers name
// it in "missing field `{}`".
template <HasFields S, class IsSeen>
constexpr std::string_view first_missing_field(IsSeen&& is_seen) {
  std::string_view missing;
  std::size_t i = 0;
  for_each_field<S>([&](const auto& fd) {
    using V = typename std::remove_cvref_t<decltype(fd)>::value_type;
    if (missing.empty() && !is_optional<V> && !is_seen(i)) missing = fd.name;
    ++i;
  });
  return missing;
}

}  // namespace quorl::proto::schema
