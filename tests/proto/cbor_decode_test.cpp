/*
 * Checks decode_control against hand-written CBOR payloads in the text notation that cbor_bytes
 * turns into bytes, comparing results as exact strings. outcome() folds every result into one
 * string: either the decoded message's debug text or the CBOR error message, after checking that
 * the error prints as that message behind a fixed prefix. The tests round-trip one message of
 * every variant, then walk tables of accepted shapes and of refused inputs with their exact error
 * texts. Last come the limits: name length against the decode scratch length, long byte-string
 * bodies, the nesting level budget, and stack use on a thread with a small stack.
 */
#include "proto/cbor_decode.hpp"

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor_text.hpp"
#include "control_print.hpp"
#include "fixtures.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/cbor_reader.hpp"

namespace quorl::proto::control {
namespace {

using Bytes = std::vector<std::uint8_t>;
using M = ControlMsg;
using cbor::testing::cbor_bytes;

// Expected text whenever the payload ends before an item is complete; empty input, cut heads,
// short strings and missing bodies all give it.
const std::string io_text = R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";
// The unknown-variant cases compare against this list word for word, names and order included.
const std::string all_variants =
    "one of `Hello`, `HelloOk`, `HelloErr`, `List`, `ListOk`, `ListAll`, `ListAllOk`, `New`, `NewOk`, `Attach`, "
    "`AttachOk`, `Detach`, `Kill`, `KillOk`, `MetaSet`, `MetaGet`, `MetaOk`, `Resize`, `SetHistoryEnabled`, "
    "`SetHistoryEnabledOk`, `GetHistoryEnabled`, `HistoryEnabled`, `PrepareHandoff`, `PrepareHandoffOk`, `Event`, "
    "`Err`, `GetHealth`, `Health`";

// The error text of a refusal without a byte offset. The argument is inserted as is, so quotes and
// backslashes in it must already be escaped the way the error prints them, as in the text-body
// case.
std::string semantic(const std::string& quoted_message) { return "Semantic(None, \"" + quoted_message + "\")"; }

// The CborDecodeError text of a refused payload, or "decoded: <debug text>".
std::string outcome(const Bytes& payload) {
  auto r = decode_control(payload);
  if (r) return "decoded: " + debug_text(*r);
  // Errors of any other kind return a text that no case expects, so the comparison fails and shows
  // what came back.
  const auto* cbor = r.error().get_if<error::ProtoError::Cbor>();
  if (cbor == nullptr) return "not a cbor error: " + r.error().to_string();
  // Every refusal thereby also checks that the error's full text is the fixed prefix followed by
  // the same message.
  EXPECT_EQ(r.error().to_string(), "proto: cbor error: " + cbor->message);
  return cbor->message;
}

// A running session as the minimal map gives it.
SessionInfo s1_running() {
  // Fields not set here keep their SessionInfo defaults, so cases comparing against this value
  // also check what the decoder leaves for absent optional keys.
  SessionInfo i;
  i.id = "s1";
  i.created_at_ms = 1;
  i.pid = 4242;
  return i;
}
// The required keys of a SessionInfo, in a shuffled order (5 entries).
constexpr const char* s1_required = "'pid' 19 10 92 'meta' A0 'created_at_ms' 01 'id' 's1' 'attached_clients' 00";

// Takes the record by value and returns the changed copy, so variants can be derived without
// touching the original.
SessionInfo with_state(SessionInfo i, SessionState s) {
  i.state = s;
  return i;
}

TEST(DecodeControl, RoundTripsEveryVariant) {
  SessionInfo full = fixtures::ended_session();
  // Built with an explicit length of 11 because the text holds a NUL byte, where the plain
  // char-pointer constructor would stop.
  full.name = std::string("n\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11);
  // The limits of each integer width, to catch any narrowing or sign change on the way through.
  full.state = SessionState::Exited{.code = std::numeric_limits<std::int32_t>::min()};
  full.created_at_ms = std::numeric_limits<std::uint64_t>::max();
  full.attached_clients = std::numeric_limits<std::uint32_t>::max();
  full.pid = std::numeric_limits<std::uint32_t>::max();
  // Includes an empty key and a value with a newline.
  full.meta = {{"aa", "1"}, {"b", "x\ny"}, {"", ""}};
  full.exited_at_ms = 0;
  SessionInfo running = s1_running();
  running.state = SessionState::Exited{.code = std::numeric_limits<std::int32_t>::max()};
  SessionSpec bare;
  // An empty id and an explicitly empty argv, as opposed to an argv left unset.
  bare.id = "";
  bare.argv = std::vector<std::string>{};
  SessionSpec rich = fixtures::bash_spec();
  rich.name = "w\xC3\xBCrde";
  rich.cwd = "/";
  // A repeated name and an empty name, as edge cases for the env encoding.
  rich.env = {{"A", ""}, {"A", "2"}, {"", "="}};
  // cols at the u16 maximum and rows at zero.
  rich.cols = 65535;
  rich.rows = 0;
  M::Attach attach_plain;
  attach_plain.id = "s1";
  attach_plain.cols = 80;
  attach_plain.rows = 24;
  M::Attach attach_create = attach_plain;
  // Differs from attach_plain only by the optional create spec.
  attach_create.create = rich;

  // One message per variant, several with edge values. Each is traced by its debug text, so a
  // failure names the message.
  const std::vector<ControlMsg> msgs = {
      M::Hello{.version = 1},
      M::Hello{.version = std::numeric_limits<std::uint32_t>::max()},
      M::HelloOk{.version = 0},
      M::HelloErr{.reason = "protocol version mismatch: client 2, daemon 1"},
      M::List{},
      M::ListOk{},
      M::ListOk{.sessions = {full, running, s1_running()}},
      M::ListAll{},
      M::ListAllOk{.sessions = {full}},
      M::New{.spec = bare},
      M::New{.spec = rich},
      M::NewOk{.info = full},
      attach_plain,
      attach_create,
      M::AttachOk{.info = running},
      M::Detach{},
      M::Kill{.id = std::string("a\0b", 3)},
      M::KillOk{},
      M::MetaSet{.id = "s1", .key = "k\xE2\x82\xAC", .value = ""},
      M::MetaGet{.id = "s1"},
      M::MetaOk{},
      M::MetaOk{.meta = {{"b", "2"}, {"aa", "1"}}},
      M::Resize{.cols = 0, .rows = 65535},
      M::SetHistoryEnabled{.enabled = true},
      M::SetHistoryEnabledOk{.enabled = false},
      M::GetHistoryEnabled{},
      M::HistoryEnabled{.enabled = true},
      M::PrepareHandoff{},
      M::PrepareHandoffOk{.path = "/run/q/handoff.sock"},
      M::Event{SessionEvent::Exited{.id = "s1", .code = std::numeric_limits<std::int32_t>::min()}},
      M::Event{SessionEvent::PasswordInput{.id = "s\xF0\x9F\x98\x80", .active = true}},
      M::Err{.code = "no-such-session", .msg = "no session \"x\"\n"},
      M::GetHealth{},
      M::Health{.user_lookup_ok = true},
  };
  // Distinct kinds seen. Its size is compared with the variant count at the end, which fails when
  // some variant has no message in the list.
  std::set<M::Kind> kinds;
  for (const auto& msg : msgs) {
    SCOPED_TRACE(debug_text(msg));
    kinds.insert(msg.kind());
    // A failed encode stops the test, since there is nothing to decode.
    auto bytes = encode_control(msg);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = decode_control(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, msg);
  }
  EXPECT_EQ(kinds.size(), schema::variant_count<ControlMsg>);
}

TEST(DecodeControl, AcceptsEveryShapeTheProtocolAllows) {
  // name labels the trace, input is in cbor_bytes notation, and want is the message the input must
  // decode to.
  struct Case {
    const char* name;
    std::string input;
    ControlMsg want;
  };
  // These differ from s1_running only by state.
  SessionInfo exited137 = with_state(s1_running(), SessionState::Exited{.code = 137});
  SessionInfo exited1 = with_state(s1_running(), SessionState::Exited{.code = 1});
  SessionInfo named = s1_running();
  named.name = "web";
  SessionInfo meta2 = s1_running();
  meta2.meta = {{"a", "2"}, {"b", "x"}};
  SessionSpec spec;
  spec.id = "s2";
  spec.cols = 80;
  spec.rows = 24;
  SessionSpec spec_argv_empty = spec;
  spec_argv_empty.argv = std::vector<std::string>{};
  SessionSpec spec_env = spec;
  spec_env.env = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
  M::Attach attach;
  attach.id = "s1";
  attach.cols = 120;
  attach.rows = 40;
  M::Attach attach_spec = attach;
  attach_spec.create = spec;
  // A four-entry SessionSpec map with an empty env array. 18 50 is the unsigned 80 with a one-byte
  // argument and 18 18 is 24, matching spec.cols and spec.rows.
  const std::string spec_map = "A4 'id' 's2' 'env' 80 'cols' 18 50 'rows' 18 18";
  // The state entry plus the five required entries, hence A6.
  const std::string info_min = std::string("A6 ") + s1_required + " 'state' 'Running'";
  // Builds a SessionInfo map from the five required entries plus extra_entries, whose count the
  // caller supplies. The head is A followed by the decimal total, so the total must stay at 9 or
  // below to form a one-byte map head; extra_count 4 gives A9.
  auto info_with = [](const std::string& extra_entries, int extra_count) {
    return "A" + std::to_string(5 + extra_count) + " " + s1_required + " " + extra_entries;
  };
  // Wraps a SessionInfo map as the info field of a NewOk message.
  auto new_ok = [](const std::string& info) { return "A1 'NewOk' A1 'info' " + info; };

  // Each case names the allowance it checks. Tags, heads longer than needed, trailing bytes,
  // unknown keys and indefinite forms are each accepted where a message is expected.
  const std::vector<Case> cases = {
      // The envelope.
      {"unit variant as bare text", "'List'", M::List{}},
      {"unit variant as byte-string key", "A1 b'List' F6", M::List{}},
      {"value after a unit name is never read", "A1 'List' FF", M::List{}},
      {"payload may end after a unit name", "A1 'KillOk'", M::KillOk{}},
      {"byte-string names", "A1 b'Hello' A1 b'version' 01", M::Hello{.version = 1}},
      {"tags anywhere a value or name is read", "C6 D8 20 A1 C1 'Hello' A1 DA 00 01 00 00 'version' C0 01",
       M::Hello{.version = 1}},
      {"bytes after the message are ignored", "A1 'Hello' A1 'version' 01 FF 1C 00", M::Hello{.version = 1}},
      {"bare name with its body as the next item", "'Hello' A1 'version' 05", M::Hello{.version = 5}},
      {"heads that are not the shortest",
       "B8 01 7A 00 00 00 05 48 65 6C 6C 6F B9 00 01 'version' 1B 00 00 00 00 00 00 00 2A", M::Hello{.version = 42}},
      // Map bodies.
      {"entries in any order", "A1 'Resize' A2 'rows' 18 18 'cols' 18 50", M::Resize{.cols = 80, .rows = 24}},
      {"unknown keys skipped whole, repeatedly", "A1 'Hello' A3 'x' 81 A1 'k' 9F 'v' FF 'version' 01 'x' F6",
       M::Hello{.version = 1}},
      {"indefinite map ends at its break", "A1 'Hello' BF 'version' 01 FF", M::Hello{.version = 1}},
      {"optional field left out", "A1 'Attach' A3 'id' 's1' 'cols' 18 78 'rows' 18 28", attach},
      {"optional field null", "A1 'Attach' A4 'id' 's1' 'create' F6 'cols' 18 78 'rows' 18 28", attach},
      {"optional field undefined", "A1 'Attach' A4 'create' F7 'id' 's1' 'cols' 18 78 'rows' 18 28", attach},
      {"optional field present", "A1 'Attach' A4 'id' 's1' 'create' " + spec_map + " 'cols' 18 78 'rows' 18 28",
       attach_spec},
      // Array bodies.
      {"array body", "A1 'Resize' 82 18 50 18 18", M::Resize{.cols = 80, .rows = 24}},
      {"extra elements stay unread", "A1 'Resize' 83 18 50 18 18 07", M::Resize{.cols = 80, .rows = 24}},
      {"indefinite array with break", "A1 'Resize' 9F 18 50 18 18 FF", M::Resize{.cols = 80, .rows = 24}},
      {"indefinite array, payload ends after the last field", "A1 'Resize' 9F 18 50 18 18",
       M::Resize{.cols = 80, .rows = 24}},
      {"declared count far above the fields", "A1 'Resize' 9B 00 00 00 00 3B 9A CA 00 18 50 18 18",
       M::Resize{.cols = 80, .rows = 24}},
      {"optional element null", "A1 'Attach' 84 's1' F6 18 78 18 28", attach},
      {"optional element undefined", "A1 'Attach' 84 's1' F7 18 78 18 28", attach},
      // Events.
      {"event, map body", "A1 'Event' A1 'PasswordInput' A2 'id' 's1' 'active' F5",
       M::Event{SessionEvent::PasswordInput{.id = "s1", .active = true}}},
      {"event, array body", "A1 'Event' A1 'Exited' 82 's1' 03", M::Event{SessionEvent::Exited{.id = "s1", .code = 3}}},
      {"event, array body with an extra element", "A1 'Event' A1 'Exited' 83 's1' 00 F6",
       M::Event{SessionEvent::Exited{.id = "s1", .code = 0}}},
      {"event named by bare text", "A1 'Event' 'Exited' A2 'id' 's1' 'code' 20",
       M::Event{SessionEvent::Exited{.id = "s1", .code = -1}}},
      // Records.
      {"record with optionals left out, any order", new_ok(info_min), M::NewOk{.info = s1_running()}},
      {"record with optionals null",
       new_ok(info_with("'state' 'Running' 'name' F6 'cwd' F6 'exited_at_ms' F7", 4)), M::NewOk{.info = s1_running()}},
      {"record after tags", "A1 'NewOk' A1 'info' C1 C2 " + info_min, M::NewOk{.info = s1_running()}},
      {"record skips an unknown nested value",
       new_ok(info_with("'state' 'Running' 'extra' 82 A1 'a' 81 F6 BF 'b' 9F FF FF 'name' 'web'", 3)),
       M::NewOk{.info = named}},
      {"state as map to map", new_ok(info_with("'state' A1 'Exited' A1 'code' 18 89", 1)),
       M::NewOk{.info = exited137}},
      {"state as map to array", new_ok(info_with("'state' A1 'Exited' 81 01", 1)), M::NewOk{.info = exited1}},
      {"state as bare text and map body", new_ok(info_with("'state' 'Exited' A1 'code' 01", 1)),
       M::NewOk{.info = exited1}},
      // What the reader does where an item would be left half read inside a record.
      {"state map naming Running: its value is skipped",
       new_ok(info_with("'state' A1 'Running' 82 'pid' 05 'name' 'web'", 2)), M::NewOk{.info = named}},
      {"state array with extra elements: skipped to its end",
       new_ok(info_with("'state' A1 'Exited' 83 01 'pid' 02 'name' 'web'", 2)),
       M::NewOk{.info = with_state(named, SessionState::Exited{.code = 1})}},
      {"state indefinite array: skipped to its break",
       new_ok(info_with("'state' A1 'Exited' 9F 01 'pid' FF 'name' 'web'", 2)),
       M::NewOk{.info = with_state(named, SessionState::Exited{.code = 1})}},
      {"env pair of three: skipped to its end",
       "A1 'New' A1 'spec' A4 'id' 's2' 'env' 83 83 'A' '1' 'x' 9F 'B' '2' 'y' 'z' FF 82 'C' '3' 'cols' 18 50 'rows' 18 18",
       M::New{.spec = spec_env}},
      // Lists, maps, texts.
      {"empty list", "A1 'ListOk' A1 'sessions' 80", M::ListOk{}},
      {"empty byte string as list", "A1 'ListOk' A1 'sessions' 40", M::ListOk{}},
      {"indefinite list", "A1 'ListAllOk' A1 'sessions' 9F " + info_min + " " + info_min + " FF",
       M::ListAllOk{.sessions = {s1_running(), s1_running()}}},
      {"metadata: last of a repeated key wins, order by bytes", "A1 'MetaOk' A1 'meta' A3 'b' 'x' 'a' '1' 'a' '2'",
       M::MetaOk{.meta = meta2.meta}},
      {"metadata map as indefinite map in an array body", "A1 'MetaOk' 81 BF 'a' '2' 'b' 'x' FF",
       M::MetaOk{.meta = meta2.meta}},
      {"argv null", "A1 'New' A1 'spec' A5 'id' 's2' 'argv' F6 'env' 80 'cols' 18 50 'rows' 18 18",
       M::New{.spec = spec}},
      {"argv empty array", "A1 'New' A1 'spec' A5 'id' 's2' 'argv' 80 'env' 80 'cols' 18 50 'rows' 18 18",
       M::New{.spec = spec_argv_empty}},
      {"env as empty byte string", "A1 'New' A1 'spec' A4 'id' 's2' 'env' 40 'cols' 18 50 'rows' 18 18",
       M::New{.spec = spec}},
      {"indefinite text with nested chunks", "A1 'HelloErr' A1 'reason' 7F 'ab' 7F 'c' 60 FF 'd' FF",
       M::HelloErr{.reason = "abcd"}},
      {"tag before a boolean", "A1 'Health' A1 'user_lookup_ok' C1 F5", M::Health{.user_lookup_ok = true}},
      {"big number with leading zeros", "A1 'Hello' A1 'version' C2 43 00 00 07", M::Hello{.version = 7}},
      {"big number in chunks", "A1 'Hello' A1 'version' C2 5F 41 01 40 41 00 FF", M::Hello{.version = 256}},
      {"negative big number", "A1 'Event' A1 'Exited' 82 's1' C3 41 05",
       M::Event{SessionEvent::Exited{.id = "s1", .code = -6}}},
  };
  // Comparing debug texts shows both messages readably when a case fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(cbor_bytes(c.input)), "decoded: " + debug_text(c.want));
  }
}

TEST(DecodeControl, RefusesWithExactTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The expected-type ending that every refused Hello body shares.
  const std::string hello_body = "struct variant ControlMsg::Hello";
  // The three required SessionInfo entries other than id and pid.
  const std::string info_tail = "'created_at_ms' 01 'attached_clients' 00 'meta' A0";
  auto new_ok = [](const std::string& info) { return "A1 'NewOk' A1 'info' " + info; };
  auto info_with = [](const std::string& extra_entries, int extra_count) {
    return "A" + std::to_string(5 + extra_count) + " " + s1_required + " " + extra_entries;
  };
  // Wraps a SessionSpec map as the spec field of a New message.
  auto new_spec = [](const std::string& spec) { return "A1 'New' A1 'spec' " + spec; };

  // Byte offsets in errors count from the start of the payload. In the case of bad UTF-8 in a
  // skipped text, the bytes are A1 at 0, the name Hello at 1 to 6, A2 at 7 and the key x at 8 and
  // 9, so Syntax(10) points at the head of the bad text. With integer for a boolean, the value 01
  // sits at 28; adding a tag before it moves the offset to 29, the byte after the tag.
  const std::vector<Case> cases = {
      // The envelope and names.
      {"empty payload", "", io_text},
      {"two-entry map", "A2 'List' F6 'KillOk' F6", semantic("invalid type: map, expected enum")},
      {"empty map", "A0", semantic("invalid type: map, expected enum")},
      {"indefinite map of one entry", "BF 'List' F6 FF", semantic("invalid type: map, expected enum")},
      {"array", "81 'List'", semantic("invalid type: sequence, expected enum")},
      {"bare byte string", "b'List'", semantic("invalid type: bytes, expected enum")},
      {"integer", "03", semantic("invalid type: integer `3`, expected enum")},
      {"null", "F6", semantic("invalid type: null, expected enum")},
      {"integer as map key", "A1 03 F6", semantic("invalid type: integer `3`, expected str or bytes")},
      {"indefinite text name", "7F 'List' FF", semantic("invalid type: string, expected str or bytes")},
      {"unknown name", "'list'", semantic("unknown variant `list`, expected " + all_variants)},
      {"unknown name is quoted", "'a\nb'", semantic("unknown variant `a\\nb`, expected " + all_variants)},
      {"unknown byte-string name, lossy", "A1 44 4C 69 FF 74 F6",
       semantic("unknown variant `Li\xEF\xBF\xBDt`, expected " + all_variants)},
      {"name not UTF-8", "A1 62 C3 28 F6", "Syntax(1)"},
      {"payload ends inside the name", "A1 65 48 65", io_text},
      {"bare name with no body", "'Hello'", io_text},
      {"event named by bare text with no body", "A1 'Event' 'Exited'", io_text},
      {"event of an unknown variant", "A1 'Event' A1 'Closed' F6",
       semantic("unknown variant `Closed`, expected `Exited` or `PasswordInput`")},
      {"event as array", "A1 'Event' 82 's1' 00", semantic("invalid type: sequence, expected enum")},
      // What stands where a body should be.
      {"tag before a body", "A1 'Hello' C6 A1 'version' 01", semantic("invalid type: enum, expected " + hello_body)},
      {"text body", "A1 'Hello' 'up'", semantic("invalid type: string \\\"up\\\", expected " + hello_body)},
      {"text body, not UTF-8", "A1 'Hello' 61 FF", "Syntax(7)"},
      {"null body", "A1 'Hello' F6", semantic("invalid type: Option value, expected " + hello_body)},
      {"undefined body", "A1 'Hello' F7", semantic("invalid type: Option value, expected " + hello_body)},
      {"break body", "A1 'Hello' FF", semantic("invalid type: break, expected non-break")},
      {"unknown simple body", "A1 'Hello' F0", semantic("invalid type: simple, expected known simple value")},
      {"boolean body", "A1 'Hello' F4", semantic("invalid type: boolean `false`, expected " + hello_body)},
      {"integer body", "A1 'Hello' 05", semantic("invalid type: integer `5`, expected " + hello_body)},
      {"negative body", "A1 'Hello' 3B 7F FF FF FF FF FF FF FF",
       semantic("invalid type: integer `-9223372036854775808`, expected " + hello_body)},
      {"negative body below 64 bits", "A1 'Hello' 3B 80 00 00 00 00 00 00 00",
       semantic("invalid type: integer `-9223372036854775809` as i128, expected " + hello_body)},
      {"half float body", "A1 'Hello' F9 3C 00", semantic("invalid type: floating point `1.0`, expected " + hello_body)},
      {"subnormal half body", "A1 'Hello' F9 00 01",
       semantic("invalid type: floating point `0.00000005960464477539063`, expected " + hello_body)},
      {"single float body", "A1 'Hello' FA 3F C0 00 00",
       semantic("invalid type: floating point `1.5`, expected " + hello_body)},
      {"double body without exponent", "A1 'Hello' FB 54 B2 49 AD 25 94 C3 7D",
       semantic("invalid type: floating point `1" + std::string(100, '0') + ".0`, expected " + hello_body)},
      {"infinite body", "A1 'Hello' FB FF F0 00 00 00 00 00 00",
       semantic("invalid type: floating point `-inf`, expected " + hello_body)},
      {"NaN body", "A1 'Hello' F9 7E 00", semantic("invalid type: floating point `NaN`, expected " + hello_body)},
      {"big number body", "A1 'Hello' C2 41 05", semantic("invalid type: integer `5` as u128, expected " + hello_body)},
      {"negative big number body", "A1 'Hello' C3 50 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
       semantic("invalid type: integer `-170141183460469231731687303715884105728` as i128, expected " + hello_body)},
      {"negative big number body too large", "A1 'Hello' C3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       semantic("integer too large")},
      {"big number tag on a text body", "A1 'Hello' C2 'x'", semantic("invalid type: enum, expected " + hello_body)},
      {"tag at the end of the payload", "A1 'Hello' C6", io_text},
      {"empty byte-string body", "A1 'Hello' 40", semantic("invalid type: byte array, expected " + hello_body)},
      {"byte-string body shorter than declared", "A1 'Hello' 58 64 00 01 02 03 04 05 06 07 08 09", io_text},
      {"indefinite byte-string body", "A1 'Hello' 5F 41 00 5F 41 01 40 FF FF",
       semantic("invalid type: byte array, expected " + hello_body)},
      {"text chunk in a byte-string body", "A1 'Hello' 5F 41 00 61 61 FF", "Syntax(10)"},
      {"byte-string body of an event", "A1 'Event' A1 'Exited' 41 00",
       semantic("invalid type: byte array, expected struct variant SessionEvent::Exited")},
      // Map bodies.
      {"integer key", "A1 'Hello' A1 00 01", semantic("invalid type: integer `0`, expected str or bytes")},
      {"break where a key is due", "A1 'Hello' A1 FF", semantic("invalid type: break, expected str or bytes")},
      {"map ends early", "A1 'Hello' A2 'version' 01", io_text},
      {"duplicate field, equal values", "A1 'Hello' A2 'version' 01 'version' 01",
       semantic("duplicate field `version`")},
      {"value error before duplicate", "A1 'Hello' A2 'version' 'x' 'version' 01",
       semantic("invalid type: string, expected integer")},
      {"missing field", "A1 'Attach' A0", semantic("missing field `id`")},
      {"first missing field in order", "A1 'MetaSet' A1 'id' 's1'", semantic("missing field `key`")},
      {"missing field after others", "A1 'Resize' A1 'rows' 01", semantic("missing field `cols`")},
      {"optional field given twice", "A1 'Attach' A2 'create' F6 'create' F6", semantic("duplicate field `create`")},
      {"unknown simple value in a skipped entry", "A1 'Hello' A2 'x' F0 'version' 01",
       semantic("invalid type: simple, expected known simple value")},
      {"break in a skipped map", "A1 'Hello' A2 'x' BF 'k' FF FF 'version' 01",
       semantic("invalid type: break, expected non-break")},
      {"bad UTF-8 in a skipped text", "A1 'Hello' A2 'x' 62 C3 28 'version' 01", "Syntax(10)"},
      // Array bodies.
      {"one element short", "A1 'Resize' 81 18 50",
       semantic("invalid length 1, expected struct variant ControlMsg::Resize with 2 elements")},
      {"empty array", "A1 'Resize' 80",
       semantic("invalid length 0, expected struct variant ControlMsg::Resize with 2 elements")},
      {"early break", "A1 'Resize' 9F 18 50 FF",
       semantic("invalid length 1, expected struct variant ControlMsg::Resize with 2 elements")},
      {"optional element still required", "A1 'Attach' 81 's1'",
       semantic("invalid length 1, expected struct variant ControlMsg::Attach with 4 elements")},
      {"one-field body", "A1 'Kill' 80", semantic("invalid length 0, expected struct variant ControlMsg::Kill with 1 element")},
      {"element out of range", "A1 'Resize' 82 1A 00 01 00 00 18 18",
       semantic("invalid value: integer `65536`, expected u16")},
      {"state array body", "A1 'NewOk' A1 'info' A6 'id' 's1' 'state' A1 'Exited' 80 " + info_tail,
       semantic("invalid length 0, expected struct variant SessionState::Exited with 1 element")},
      // Field values.
      {"u16 too large", "A1 'Resize' A2 'cols' 1A 00 01 11 70 'rows' 01",
       semantic("invalid value: integer `70000`, expected u16")},
      {"u16 negative", "A1 'Resize' A2 'cols' 20 'rows' 01", semantic("unexpected negative integer")},
      {"record field twice", new_ok(info_with("'state' 'Running' 'pid' 01", 2)), semantic("duplicate field `pid`")},
      {"i32 too small", "A1 'Event' A1 'Exited' A2 'id' 's1' 'code' 3A 80 00 00 00",
       semantic("invalid value: integer `-2147483649`, expected i32")},
      {"i32 beyond 64 bits", "A1 'Event' A1 'Exited' 82 's1' 3B 80 00 00 00 00 00 00 00",
       semantic("integer too large")},
      {"u64 beyond 64 bits", new_ok("A6 'id' 's1' 'state' 'Running' 'created_at_ms' C2 49 01 00 00 00 00 00 00 00 00"),
       semantic("integer too large")},
      {"big number of 17 bytes", "A1 'Hello' A1 'version' C2 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       semantic("bigint too large")},
      {"big number tag on a text", "A1 'Hello' A1 'version' C2 'x'", semantic("invalid type: string, expected bytes")},
      {"negative big number in an unsigned field", "A1 'Hello' A1 'version' C3 41 00",
       semantic("unexpected negative integer")},
      {"text for an integer", "A1 'Hello' A1 'version' 'one'", semantic("invalid type: string, expected integer")},
      {"integer for a boolean", "A1 'SetHistoryEnabled' A1 'enabled' 01", "Semantic(Some(28), \"expected bool\")"},
      {"tagged integer for a boolean", "A1 'SetHistoryEnabled' A1 'enabled' C1 01",
       "Semantic(Some(29), \"expected bool\")"},
      {"integer for a text", "A1 'Kill' A1 'id' 01", semantic("invalid type: integer `1`, expected string")},
      {"byte string for a text", "A1 'Kill' A1 'id' 41 61", semantic("invalid type: bytes, expected string")},
      {"text not UTF-8", "A1 'Kill' A1 'id' 62 C3 28", "Syntax(10)"},
      {"chunk of another kind", "A1 'Kill' A1 'id' 7F 'a' 41 62 FF", "Syntax(13)"},
      {"character split between chunks", "A1 'Kill' A1 'id' 7F 61 C3 61 A9 FF", "Syntax(11)"},
      {"declared text length beyond the payload", "A1 'Kill' A1 'id' 7B 7F FF FF FF FF FF FF FF", io_text},
      {"tag then null for an optional record", "A1 'Attach' A1 'create' C6 F6",
       semantic("invalid type: null, expected map")},
      // Records.
      {"record as array", new_ok("89 's1' F6 F6 'Running' 01 00 05 A0 F6"),
       semantic("invalid type: sequence, expected map")},
      {"record missing meta", new_ok("A5 'id' 's1' 'state' 'Running' 'created_at_ms' 01 'attached_clients' 00 'pid' 01"),
       semantic("missing field `meta`")},
      {"record missing id and state", new_ok("A3 " + info_tail), semantic("missing field `id`")},
      {"record field twice, null first", new_ok(info_with("'state' 'Running' 'name' F6 'name' 'x'", 3)),
       semantic("duplicate field `name`")},
      {"pid beyond u32", new_ok("A2 'id' 's1' 'pid' 1B 00 00 00 01 00 00 00 00"),
       semantic("invalid value: integer `4294967296`, expected u32")},
      {"negative pid", new_ok("A1 'pid' 20"), semantic("unexpected negative integer")},
      {"spec cols beyond u16", new_spec("A1 'cols' 1A 00 01 00 00"),
       semantic("invalid value: integer `65536`, expected u16")},
      {"spec without env", new_spec("A3 'id' 's2' 'cols' 01 'rows' 01"), semantic("missing field `env`")},
      {"state name in lower case", new_ok(info_with("'state' 'running'", 1)),
       semantic("unknown variant `running`, expected `Running` or `Exited`")},
      {"state as two-entry map", new_ok(info_with("'state' A2 'Running' F6 'Exited' F6", 1)),
       semantic("invalid type: map, expected enum")},
      {"state as integer", new_ok(info_with("'state' 00", 1)), semantic("invalid type: integer `0`, expected enum")},
      {"bare Exited takes the next key as its body", new_ok(info_with("'state' 'Exited' 'pid' 01", 1)),
       semantic("invalid type: string \\\"pid\\\", expected struct variant SessionState::Exited")},
      {"state map naming Running with an unskippable value", new_ok(info_with("'state' A1 'Running' F0", 1)),
       semantic("invalid type: simple, expected known simple value")},
      {"metadata key as byte string", "A1 'MetaOk' A1 'meta' A1 41 61 'x'",
       semantic("invalid type: bytes, expected string")},
      {"metadata value as integer", "A1 'MetaOk' A1 'meta' A1 'a' 01",
       semantic("invalid type: integer `1`, expected string")},
      {"metadata as array", "A1 'MetaOk' A1 'meta' 80", semantic("invalid type: sequence, expected map")},
      // Lists and pairs.
      {"byte string as a list of records", "A1 'ListOk' A1 'sessions' 41 05",
       semantic("invalid type: integer `5`, expected struct SessionInfo")},
      {"text as a list", "A1 'ListOk' A1 'sessions' 'x'", semantic("invalid type: string, expected array")},
      {"list declaring 10^9 elements holding one",
       "A1 'ListOk' A1 'sessions' 9A 3B 9A CA 00 A6 'id' 's1' 'state' 'Running' 'pid' 01 " + info_tail, io_text},
      {"chunk of another kind in a byte-string list", "A1 'ListOk' A1 'sessions' 5F 41 05 01 FF", "Syntax(21)"},
      {"byte string as argv", new_spec("A1 'argv' 41 78"), semantic("invalid type: integer `120`, expected a string")},
      {"env pair with only a name", new_spec("A1 'env' 81 81 'LANG'"),
       semantic("invalid length 1, expected a tuple of size 2")},
      {"env pair, early break", new_spec("A1 'env' 81 9F 'LANG' FF"),
       semantic("invalid length 1, expected a tuple of size 2")},
      {"env pair as one text", new_spec("A1 'env' 81 'LANG=C'"), semantic("invalid type: string, expected array")},
      {"env pair as empty byte string", new_spec("A1 'env' 81 40"),
       semantic("invalid length 0, expected a tuple of size 2")},
      {"env pair as byte string", new_spec("A1 'env' 81 41 41"), semantic("invalid type: integer `65`, expected a string")},
      // Malformed CBOR.
      {"reserved additional information", "1C", "Syntax(0)"},
      {"reserved simple encoding", "FC", "Syntax(0)"},
      {"indefinite integer", "A1 'Hello' A1 'version' 1F", "Syntax(16)"},
      {"indefinite tag", "DF 'List'", "Syntax(0)"},
      {"head argument cut off", "A1 'Hello' A1 'version' 1A 00 01", io_text},
  };
  // Compares the exact text, so any change in an error message's wording, offset or kind fails the
  // matching case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(cbor_bytes(c.input)), c.want);
  }
}

// Bytes of a text or byte string of `len` copies of `fill`, with its head.
std::string long_string(char kind, std::size_t len, char fill) {
  // kind 'b' selects a byte string and any other character a text string; the fill bytes follow
  // the head unchanged.
  cbor::CborWriter w;
  w.head(kind == 'b' ? cbor::Major::Bytes : cbor::Major::Text, len);
  std::string out(w.bytes().begin(), w.bytes().end());
  return out + std::string(len, fill);
}

// Copies each char of s as one byte.
Bytes raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Turns cbor_bytes notation into a std::string so it can be joined with long_string pieces before
// raw() converts the whole back to bytes.
std::string dsl(const char* spec) {
  const Bytes b = cbor_bytes(spec);
  return std::string(b.begin(), b.end());
}

TEST(DecodeControl, NamesUpToTheScratchLength) {
  // The literal 4096 used below must equal decode_scratch_len for these cases to match this text.
  const std::string unknown_4096 =
      semantic("unknown variant `" + std::string(cbor::decode_scratch_len, 'a') + "`, expected " + all_variants);
  // A text name and a byte-string map key at the limit both reach the unknown-variant check.
  EXPECT_EQ(outcome(raw(long_string('t', 4096, 'a'))), unknown_4096);
  EXPECT_EQ(outcome(raw("\xA1" + long_string('b', 4096, 'a') + "\xF6")), unknown_4096);
  // One byte past the limit, the name is no longer read as a name, and the error becomes a type
  // error for text or bytes.
  EXPECT_EQ(outcome(raw(long_string('t', 4097, 'a'))), semantic("invalid type: string, expected str or bytes"));
  EXPECT_EQ(outcome(raw("\xA1" + long_string('b', 4097, 'a') + "\xF6")),
            semantic("invalid type: bytes, expected str or bytes"));
  // An unknown key of exactly the limit is skipped with its value.
  EXPECT_EQ(outcome(raw(dsl("A1 'Hello' A2") + long_string('t', 4096, 'k') + dsl("81 01 'version' 02"))),
            "decoded: Hello { version: 2 }");
}

TEST(DecodeControl, ByteStringBodiesAreReadWholeThenRefused) {
  const std::string refused = semantic("invalid type: byte array, expected struct variant ControlMsg::Hello");
  // At, one past and far past the 4096 limit, so the refusal does not depend on the scratch
  // length.
  for (std::size_t len : {std::size_t{4096}, std::size_t{4097}, std::size_t{100'000}}) {
    SCOPED_TRACE(len);
    const std::string body = long_string('b', len, 'z');
    EXPECT_EQ(outcome(raw(dsl("A1 'Hello'") + body)), refused);
    // Dropping the last byte turns the refusal into the end-of-input error, which shows the whole
    // string is read before its type is refused.
    EXPECT_EQ(outcome(raw(dsl("A1 'Hello'") + body.substr(0, body.size() - 1))), io_text);
  }
}

// Hello whose body holds an unknown key with `depth` arrays nested in one
// another: the envelope and the body hold two levels of the 256.
Bytes hello_with_nested_arrays(std::size_t depth) {
  // A two-entry map whose first key x holds the nested arrays, with version 1 as the second entry.
  Bytes out = cbor_bytes("A1 'Hello' A2 'x'");
  // Each 0x81 opens an array of one element, and the innermost array holds the single byte 0x00.
  out.insert(out.end(), depth, 0x81);
  out.push_back(0x00);
  const Bytes tail = cbor_bytes("'version' 01");
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(DecodeControl, NestingIsBoundedByTheLevelBudget) {
  EXPECT_EQ(outcome(hello_with_nested_arrays(200)), "decoded: Hello { version: 1 }");
  // 2 + 254 = 256 levels fit and decode; 2 + 255 do not.
  EXPECT_EQ(outcome(hello_with_nested_arrays(254)), "decoded: Hello { version: 1 }");
  EXPECT_EQ(outcome(hello_with_nested_arrays(255)), "RecursionLimitExceeded");
  EXPECT_EQ(outcome(hello_with_nested_arrays(300)), "RecursionLimitExceeded");
  // Tags nest like arrays when skipped, but are only dropped before a value.
  Bytes tags = cbor_bytes("A1 'Hello' A2 'x'");
  // 255 tags on the skipped value of x are refused just as 255 arrays are.
  tags.insert(tags.end(), 255, 0xC6);
  tags.push_back(0x00);
  EXPECT_EQ(outcome(tags), "RecursionLimitExceeded");
  Bytes many_tags = cbor_bytes("A1 'Hello' A1 'version'");
  // 100000 tags directly before the read value still decode.
  many_tags.insert(many_tags.end(), 100'000, 0xC6);
  many_tags.push_back(0x07);
  EXPECT_EQ(outcome(many_tags), "decoded: Hello { version: 7 }");
  // Nested indefinite text chunks hold no level and use no stack.
  Bytes chunks = cbor_bytes("A1 'Kill' A1 'id'");
  // 100000 indefinite text heads, one chunk holding z, then 100000 breaks to close them all; the
  // decoded id is just z.
  chunks.insert(chunks.end(), 100'000, 0x7F);
  chunks.push_back(0x61);
  chunks.push_back('z');
  chunks.insert(chunks.end(), 100'000, 0xFF);
  EXPECT_EQ(outcome(chunks), "decoded: Kill { id: \"z\" }");
}

// Runs `fn` on a thread whose stack is only `stack_bytes` long.
template <class F>
void run_on_small_stack(std::size_t stack_bytes, F fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // pthread_attr_setstacksize fails for sizes below the platform minimum, which the assertion
  // reports.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer pthread_create needs; it recovers
  // fn through the void pointer.
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // fn lives in this frame and the join below waits for the thread to end, so the pointer stays
  // valid while fn runs.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST(DecodeControl, DeepestInputsFitASmallThreadStack) {
  // A record inside a list inside a body holds four levels before the
  // skipped value: the deepest typed path the messages have.
  Bytes in_record = cbor_bytes("A1 'ListOk' A1 'sessions' 81 A7 'x'");
  // 252 one-element arrays under the key x, closed by 0x00; with the four levels above them this
  // makes 4 + 252 = 256.
  in_record.insert(in_record.end(), 252, 0x81);
  in_record.push_back(0x00);
  // The five required entries and the state bring the record to the seven entries its A7 head
  // declares.
  const Bytes rest = cbor_bytes(std::string(s1_required) + " 'state' 'Running'");
  in_record.insert(in_record.end(), rest.begin(), rest.end());
  Bytes too_deep = in_record;
  // The 252 arrays and their closing 0x00 are the 253 bytes just before rest, so this index is
  // where the arrays begin. One more 0x81 there makes 253 arrays, one level past the budget.
  too_deep.insert(too_deep.begin() + static_cast<std::ptrdiff_t>(in_record.size() - rest.size() - 253), 0x81);

  // Results are collected on the small thread and compared only after the join.
  std::vector<std::string> got;
  // Far below the 8 MiB of a default thread, sanitizers included.
  run_on_small_stack(256 * 1024, [&] {
    // The 254 and 255 array inputs repeat the budget boundary, this time on the small stack.
    got.push_back(outcome(hello_with_nested_arrays(254)));
    got.push_back(outcome(hello_with_nested_arrays(255)));
    got.push_back(outcome(in_record));
    got.push_back(outcome(too_deep));
  });
  // All four results must exist before they are indexed.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "decoded: Hello { version: 1 }");
  EXPECT_EQ(got[1], "RecursionLimitExceeded");
  EXPECT_EQ(got[2], "decoded: ListOk { sessions: [" + debug_text(s1_running()) + "] }");
  EXPECT_EQ(got[3], "RecursionLimitExceeded");
}

}  // namespace
}  // namespace quorl::proto::control
