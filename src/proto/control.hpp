// The control protocol's vocabulary: ControlMsg (one struct per variant, held in a
// std::variant whose position is the variant index) and the records it carries.
// Plain values with ==. The field lists here are the only statement of names and
// orders; the CBOR, JSON and debug forms all walk them (see proto/schema.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/schema.hpp"

namespace quorl::proto::control {

// Declared inline constexpr, so every translation unit that includes this header sees one object
// with one value, usable in constant expressions.
inline constexpr std::uint32_t protocol_version = 1;
// The same value under the wire format's own upper-case name.
inline constexpr std::uint32_t PROTOCOL_VERSION = protocol_version;

// Metadata, ordered by the bytes of the keys (std::string's < is byte-wise).
using Meta = std::map<std::string, std::string>;
// Environment variables as (name, value), in order; names may repeat.
using EnvPair = std::pair<std::string, std::string>;
using Env = std::vector<EnvPair>;

// Implicit construction from any alternative: `ControlMsg m = ControlMsg::List{};`.
// Each enumeration (ControlMsg, SessionState, SessionEvent) is a class holding
// `Variant value`, with `kind()` giving the variant index as its Kind enum.
template <class T, class Variant>
concept AlternativeOf = schema::is_alternative_of<T, Variant>;

// The variant structs of each enumeration live in a base class so that they are
// complete (default member initializers included) before the std::variant over
// them is instantiated; SessionState::Exited and friends name them through it.
struct SessionStateAlternatives {
  // The enumerator order must match the alternatives of SessionState::Variant, because kind()
  // turns value.index() straight into this enum: Running is index 0 and Exited is index 1.
  enum class Kind : std::uint8_t { Running, Exited };

  struct Running {
    // A static constant rather than a per-object member, so it takes no storage and the defaulted
    // == does not compare it.
    static constexpr Kind kind = Kind::Running;
    static constexpr auto fields() { return std::tuple{}; }
    // There are no data members, so any two Running values compare equal.
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Exited {
    static constexpr Kind kind = Kind::Exited;
    std::int32_t code = 0;
    // The member pointer reaches `code` on any Exited without needing an object, and fields() is
    // constexpr, so the list exists at compile time.
    static constexpr auto fields() { return std::tuple{schema::field("code", &Exited::code)}; }
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  // The derived class defaults its own ==, which compares base subobjects first, so this base
  // needs one; with no data members it always returns true.
  friend bool operator==(const SessionStateAlternatives&, const SessionStateAlternatives&) = default;
};

// Inherits only the nested alternative types and Kind from a base that holds no data, so `value`
// is the whole state.
class SessionState : public SessionStateAlternatives {
 public:
  static constexpr std::string_view type_name = "SessionState";
  using Variant = std::variant<Running, Exited>;
  Variant value;

  SessionState() = default;  // Running
  // Takes the alternative by value and moves it into `value`: `SessionState s =
  // SessionState::Exited{3};` makes kind() return Kind::Exited.
  template <AlternativeOf<Variant> T>
  SessionState(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose

  // A variant left valueless by a throwing assignment has index std::variant_npos; the cast maps
  // that to no enumerator, and to_string then returns an empty view.
  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  friend bool operator==(const SessionState&, const SessionState&) = default;
};

struct SessionEventAlternatives {
  // The same order rule as SessionState's Kind applies: Exited is index 0 of SessionEvent::Variant
  // and PasswordInput is index 1.
  enum class Kind : std::uint8_t { Exited, PasswordInput };

  // This is a different type from SessionState::Exited despite the shared name, because each lives
  // in its own base; name the enclosing class whenever both are in scope.
  struct Exited {
    static constexpr Kind kind = Kind::Exited;
    std::string id;
    std::int32_t code = 0;
    static constexpr auto fields() {
      return std::tuple{schema::field("id", &Exited::id), schema::field("code", &Exited::code)};
    }
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  struct PasswordInput {
    static constexpr Kind kind = Kind::PasswordInput;
    std::string id;
    bool active = false;
    static constexpr auto fields() {
      return std::tuple{schema::field("id", &PasswordInput::id), schema::field("active", &PasswordInput::active)};
    }
    friend bool operator==(const PasswordInput&, const PasswordInput&) = default;
  };
  friend bool operator==(const SessionEventAlternatives&, const SessionEventAlternatives&) = default;
};

class SessionEvent : public SessionEventAlternatives {
 public:
  static constexpr std::string_view type_name = "SessionEvent";
  using Variant = std::variant<Exited, PasswordInput>;
  Variant value;

  // Default-constructs to Exited with an empty id and code 0, the Variant's first alternative.
  SessionEvent() = default;
  template <AlternativeOf<Variant> T>
  SessionEvent(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose

  // The same mapping as SessionState::kind(): index 1 gives Kind::PasswordInput.
  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// All nine members appear in fields(), in the order they are declared.
struct SessionInfo {
  // A static member, so the defaulted == ignores it; it names the type, not any value.
  static constexpr std::string_view type_name = "SessionInfo";
  std::string id;
  // An absent name and an empty name are different values and compare unequal under ==.
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  // A nested enumeration whose default, Running, is what a default-built SessionInfo holds.
  SessionState state;
  std::uint64_t created_at_ms = 0;
  std::uint32_t attached_clients = 0;
  std::uint32_t pid = 0;
  // Keys are unique here, unlike Env, and == compares the two maps entry by entry in key order.
  Meta meta;
  std::optional<std::uint64_t> exited_at_ms;  // absent while the session runs

  // Each field() call pairs a name with a member pointer; a member added without an entry here is
  // still compared by ==, but it is left out of this list.
  static constexpr auto fields() {
    using schema::field;
    return std::tuple{
        field("id", &SessionInfo::id),
        field("name", &SessionInfo::name),
        field("cwd", &SessionInfo::cwd),
        field("state", &SessionInfo::state),
        field("created_at_ms", &SessionInfo::created_at_ms),
        field("attached_clients", &SessionInfo::attached_clients),
        field("pid", &SessionInfo::pid),
        field("meta", &SessionInfo::meta),
        field("exited_at_ms", &SessionInfo::exited_at_ms),
    };
  }
  // Compares every data member in declaration order, whether or not fields() lists it.
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// Carried by New and, optionally, by Attach::create; all seven members are in fields(), in
// declaration order.
struct SessionSpec {
  static constexpr std::string_view type_name = "SessionSpec";
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  // Absent and empty are different values; both mean the default program.
  std::optional<std::vector<std::string>> argv;
  // A vector rather than a map, so duplicate names and their order survive; == is order-sensitive,
  // so the same pairs in another order compare unequal.
  Env env;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  static constexpr auto fields() {
    using schema::field;
    return std::tuple{
        field("id", &SessionSpec::id),
        field("name", &SessionSpec::name),
        field("cwd", &SessionSpec::cwd),
        field("argv", &SessionSpec::argv),
        field("env", &SessionSpec::env),
        field("cols", &SessionSpec::cols),
        field("rows", &SessionSpec::rows),
    };
  }
  friend bool operator==(const SessionSpec&, const SessionSpec&) = default;
};

struct ControlMsgAlternatives {
  // The variant index; to_string gives the name.
  enum class Kind : std::uint8_t {
    // Hello is index 0 and Health is index 27; each enumerator's position must equal its struct's
    // place in ControlMsg::Variant, since kind() casts index() and each struct's static kind names
    // the same slot.
    Hello,
    HelloOk,
    HelloErr,
    List,
    ListOk,
    ListAll,
    ListAllOk,
    New,
    NewOk,
    Attach,
    AttachOk,
    Detach,
    Kill,
    KillOk,
    MetaSet,
    MetaGet,
    MetaOk,
    Resize,
    SetHistoryEnabled,
    SetHistoryEnabledOk,
    GetHistoryEnabled,
    HistoryEnabled,
    PrepareHandoff,
    PrepareHandoffOk,
    Event,
    Err,
    GetHealth,
    Health,
  };

  // Unit variants differ only in their kind.
  template <Kind K>
  struct Unit {
    // K is fixed per alias, so List and ListAll are distinct types despite identical bodies; this
    // keeps them separate alternatives of the Variant, each reachable on its own by std::get_if.
    static constexpr Kind kind = K;
    static constexpr auto fields() { return std::tuple{}; }
    // Two values of one Unit type hold no data, so they always compare equal.
    friend bool operator==(const Unit&, const Unit&) = default;
  };

  struct Hello {
    static constexpr Kind kind = Kind::Hello;
    // Hello and HelloOk have the same single field but remain separate types: ControlMsg{Hello{1}}
    // and ControlMsg{HelloOk{1}} compare unequal, because std::variant's == checks the index
    // first.
    std::uint32_t version = 0;
    static constexpr auto fields() { return std::tuple{schema::field("version", &Hello::version)}; }
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct HelloOk {
    static constexpr Kind kind = Kind::HelloOk;
    std::uint32_t version = 0;
    static constexpr auto fields() { return std::tuple{schema::field("version", &HelloOk::version)}; }
    friend bool operator==(const HelloOk&, const HelloOk&) = default;
  };
  struct HelloErr {
    static constexpr Kind kind = Kind::HelloErr;
    std::string reason;
    static constexpr auto fields() { return std::tuple{schema::field("reason", &HelloErr::reason)}; }
    friend bool operator==(const HelloErr&, const HelloErr&) = default;
  };
  using List = Unit<Kind::List>;
  struct ListOk {
    static constexpr Kind kind = Kind::ListOk;
    std::vector<SessionInfo> sessions;
    static constexpr auto fields() { return std::tuple{schema::field("sessions", &ListOk::sessions)}; }
    friend bool operator==(const ListOk&, const ListOk&) = default;
  };
  using ListAll = Unit<Kind::ListAll>;
  // The same shape as ListOk; only the kind tells the two replies apart.
  struct ListAllOk {
    static constexpr Kind kind = Kind::ListAllOk;
    std::vector<SessionInfo> sessions;
    static constexpr auto fields() { return std::tuple{schema::field("sessions", &ListAllOk::sessions)}; }
    friend bool operator==(const ListAllOk&, const ListAllOk&) = default;
  };
  struct New {
    static constexpr Kind kind = Kind::New;
    // Holds a whole SessionSpec by value, so copying a New also copies its argv and env.
    SessionSpec spec;
    static constexpr auto fields() { return std::tuple{schema::field("spec", &New::spec)}; }
    friend bool operator==(const New&, const New&) = default;
  };
  struct NewOk {
    static constexpr Kind kind = Kind::NewOk;
    SessionInfo info;
    static constexpr auto fields() { return std::tuple{schema::field("info", &NewOk::info)}; }
    friend bool operator==(const NewOk&, const NewOk&) = default;
  };
  struct Attach {
    static constexpr Kind kind = Kind::Attach;
    std::string id;
    // When present this is a full SessionSpec whose own `id` is a separate member from Attach::id;
    // nothing here ties the two together.
    std::optional<SessionSpec> create;  // the session to create when `id` does not exist
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    static constexpr auto fields() {
      using schema::field;
      return std::tuple{field("id", &Attach::id), field("create", &Attach::create), field("cols", &Attach::cols),
                        field("rows", &Attach::rows)};
    }
    friend bool operator==(const Attach&, const Attach&) = default;
  };
  // AttachOk and NewOk both return one SessionInfo, and only their kinds differ.
  struct AttachOk {
    static constexpr Kind kind = Kind::AttachOk;
    SessionInfo info;
    static constexpr auto fields() { return std::tuple{schema::field("info", &AttachOk::info)}; }
    friend bool operator==(const AttachOk&, const AttachOk&) = default;
  };
  using Detach = Unit<Kind::Detach>;
  struct Kill {
    static constexpr Kind kind = Kind::Kill;
    std::string id;
    static constexpr auto fields() { return std::tuple{schema::field("id", &Kill::id)}; }
    friend bool operator==(const Kill&, const Kill&) = default;
  };
  using KillOk = Unit<Kind::KillOk>;
  // Carries one key and value per message, while MetaOk returns the whole Meta map.
  struct MetaSet {
    static constexpr Kind kind = Kind::MetaSet;
    std::string id;
    std::string key;
    std::string value;
    static constexpr auto fields() {
      using schema::field;
      return std::tuple{field("id", &MetaSet::id), field("key", &MetaSet::key), field("value", &MetaSet::value)};
    }
    friend bool operator==(const MetaSet&, const MetaSet&) = default;
  };
  struct MetaGet {
    static constexpr Kind kind = Kind::MetaGet;
    std::string id;
    static constexpr auto fields() { return std::tuple{schema::field("id", &MetaGet::id)}; }
    friend bool operator==(const MetaGet&, const MetaGet&) = default;
  };
  struct MetaOk {
    static constexpr Kind kind = Kind::MetaOk;
    Meta meta;
    static constexpr auto fields() { return std::tuple{schema::field("meta", &MetaOk::meta)}; }
    friend bool operator==(const MetaOk&, const MetaOk&) = default;
  };
  struct Resize {
    static constexpr Kind kind = Kind::Resize;
    // Unlike Attach, this message names no session id, only a size.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    static constexpr auto fields() {
      return std::tuple{schema::field("cols", &Resize::cols), schema::field("rows", &Resize::rows)};
    }
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  // SetHistoryEnabled, SetHistoryEnabledOk and HistoryEnabled each hold one bool named enabled and
  // differ only in kind.
  struct SetHistoryEnabled {
    static constexpr Kind kind = Kind::SetHistoryEnabled;
    bool enabled = false;
    static constexpr auto fields() { return std::tuple{schema::field("enabled", &SetHistoryEnabled::enabled)}; }
    friend bool operator==(const SetHistoryEnabled&, const SetHistoryEnabled&) = default;
  };
  struct SetHistoryEnabledOk {
    static constexpr Kind kind = Kind::SetHistoryEnabledOk;
    bool enabled = false;
    static constexpr auto fields() { return std::tuple{schema::field("enabled", &SetHistoryEnabledOk::enabled)}; }
    friend bool operator==(const SetHistoryEnabledOk&, const SetHistoryEnabledOk&) = default;
  };
  using GetHistoryEnabled = Unit<Kind::GetHistoryEnabled>;
  struct HistoryEnabled {
    static constexpr Kind kind = Kind::HistoryEnabled;
    bool enabled = false;
    static constexpr auto fields() { return std::tuple{schema::field("enabled", &HistoryEnabled::enabled)}; }
    friend bool operator==(const HistoryEnabled&, const HistoryEnabled&) = default;
  };
  using PrepareHandoff = Unit<Kind::PrepareHandoff>;
  struct PrepareHandoffOk {
    static constexpr Kind kind = Kind::PrepareHandoffOk;
    std::string path;  // the handoff socket
    static constexpr auto fields() { return std::tuple{schema::field("path", &PrepareHandoffOk::path)}; }
    friend bool operator==(const PrepareHandoffOk&, const PrepareHandoffOk&) = default;
  };
  // A pushed event: one unnamed value rather than named fields.
  struct Event {
    static constexpr Kind kind = Kind::Event;
    // There are two levels of variant here: a ControlMsg holding Event has kind() equal to
    // Kind::Event, while event.kind() gives SessionEvent::Kind::Exited or PasswordInput.
    SessionEvent event;
    // Points at the single payload member; fields() is empty, so a walk over named fields finds
    // nothing in Event, and the SessionEvent must be reached through this pointer.
    static constexpr auto newtype = &Event::event;
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Err {
    static constexpr Kind kind = Kind::Err;
    std::string code;  // short kebab-case code, e.g. "no-such-session"
    std::string msg;
    static constexpr auto fields() { return std::tuple{schema::field("code", &Err::code), schema::field("msg", &Err::msg)}; }
    friend bool operator==(const Err&, const Err&) = default;
  };
  using GetHealth = Unit<Kind::GetHealth>;
  struct Health {
    static constexpr Kind kind = Kind::Health;
    bool user_lookup_ok = false;
    static constexpr auto fields() { return std::tuple{schema::field("user_lookup_ok", &Health::user_lookup_ok)}; }
    friend bool operator==(const Health&, const Health&) = default;
  };
  // Needed for the same reason as in SessionStateAlternatives: ControlMsg's defaulted == compares
  // this empty base first.
  friend bool operator==(const ControlMsgAlternatives&, const ControlMsgAlternatives&) = default;
};

// Inherits the 28 alternative types and Kind, while `value` holds the message itself.
class ControlMsg : public ControlMsgAlternatives {
 public:
  static constexpr std::string_view type_name = "ControlMsg";
  using Variant = std::variant<Hello, HelloOk, HelloErr, List, ListOk, ListAll, ListAllOk, New, NewOk, Attach,
                               AttachOk, Detach, Kill, KillOk, MetaSet, MetaGet, MetaOk, Resize, SetHistoryEnabled,
                               SetHistoryEnabledOk, GetHistoryEnabled, HistoryEnabled, PrepareHandoff,
                               PrepareHandoffOk, Event, Err, GetHealth, Health>;
  Variant value;

  ControlMsg() = default;  // Hello with version 0, for decoders that fill in place
  // `ControlMsg m = ControlMsg::Kill{"a"};` stores Kill, and kind() then returns Kind::Kill, index
  // 12.
  template <AlternativeOf<Variant> T>
  ControlMsg(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  [[nodiscard]] T* get_if() noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const ControlMsg&, const ControlMsg&) = default;
};

// Returns an empty view for a Kind value outside its enumerators, such as one cast from an index
// past the end.
constexpr std::string_view to_string(SessionState::Kind k) noexcept {
  switch (k) {
    case SessionState::Kind::Running: return "Running";
    case SessionState::Kind::Exited: return "Exited";
  }
  // Reached only by values that match no case, since every case returns.
  return {};
}

constexpr std::string_view to_string(SessionEvent::Kind k) noexcept {
  switch (k) {
    case SessionEvent::Kind::Exited: return "Exited";
    case SessionEvent::Kind::PasswordInput: return "PasswordInput";
  }
  // As above, reached only by values outside the two enumerators.
  return {};
}

constexpr std::string_view to_string(ControlMsg::Kind k) noexcept {
  using K = ControlMsg::Kind;
  // Each name matches its enumerator's spelling one for one, so a ControlMsg holding Detach gives
  // "Detach".
  switch (k) {
    case K::Hello: return "Hello";
    case K::HelloOk: return "HelloOk";
    case K::HelloErr: return "HelloErr";
    case K::List: return "List";
    case K::ListOk: return "ListOk";
    case K::ListAll: return "ListAll";
    case K::ListAllOk: return "ListAllOk";
    case K::New: return "New";
    case K::NewOk: return "NewOk";
    case K::Attach: return "Attach";
    case K::AttachOk: return "AttachOk";
    case K::Detach: return "Detach";
    case K::Kill: return "Kill";
    case K::KillOk: return "KillOk";
    case K::MetaSet: return "MetaSet";
    case K::MetaGet: return "MetaGet";
    case K::MetaOk: return "MetaOk";
    case K::Resize: return "Resize";
    case K::SetHistoryEnabled: return "SetHistoryEnabled";
    case K::SetHistoryEnabledOk: return "SetHistoryEnabledOk";
    case K::GetHistoryEnabled: return "GetHistoryEnabled";
    case K::HistoryEnabled: return "HistoryEnabled";
    case K::PrepareHandoff: return "PrepareHandoff";
    case K::PrepareHandoffOk: return "PrepareHandoffOk";
    case K::Event: return "Event";
    case K::Err: return "Err";
    case K::GetHealth: return "GetHealth";
    case K::Health: return "Health";
  }
  return {};
}

// The variant's name ("HelloOk").
template <schema::Enumeration E>
constexpr std::string_view variant_name(const E& e) noexcept {
  // Overload resolution on the Kind type picks one of the three to_string functions, so a
  // SessionEvent holding Exited and a SessionState holding Exited both give "Exited".
  return to_string(e.kind());
}

// The 28 here matches both the Kind enumerators and the Variant's alternatives; adding a message
// means updating Kind, the Variant, to_string and this count together.
static_assert(schema::variant_count<ControlMsg> == 28);
static_assert(schema::variant_count<SessionState> == 2);
static_assert(schema::variant_count<SessionEvent> == 2);
static_assert(schema::kinds_match_positions<ControlMsg>());
static_assert(schema::kinds_match_positions<SessionState>());
static_assert(schema::kinds_match_positions<SessionEvent>());
// Each default holds its Variant's first alternative: Hello with version 0, SessionEvent's Exited
// with an empty id, and Running.
static_assert(std::is_default_constructible_v<ControlMsg> && std::is_default_constructible_v<SessionEvent> &&
              std::is_default_constructible_v<SessionState>);

}  // namespace quorl::proto::control
