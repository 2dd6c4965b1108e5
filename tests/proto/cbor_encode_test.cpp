/*
 * Checks that encode_control turns control messages into the exact CBOR bytes expected, byte for
 * byte, and refuses text that is not UTF-8. Each expected value is either a literal byte list or
 * is built with B and cat from raw bytes and short texts. The helper encoded fails the current
 * test on an encoding error and returns empty bytes, so later comparisons still run and report.
 * Separate cases check the shortest-form heads of CbotWriter directly, and check that byte_values
 * matches an array written one value at a time.
 */
#include "proto/cbor_encode.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_print.hpp"
#include "fixtures.hpp"
#include "proto/cbor_writer.hpp"
#include "proto/frame.hpp"

namespace quorl::proto::control {
namespace {

using Bytes = std::vector<std::uint8_t>;
using M = ControlMsg;

// Records a failure, with the error text, when encoding fails, then returns empty bytes so the
// caller's EXPECT_EQ still runs and shows the difference.
Bytes encoded(const ControlMsg& msg) {
  auto r = encode_control(msg);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : Bytes{};
}

// Builds expected bytes from pieces: raw bytes and short texts (head 0x60 + len).
struct B {
  // The encoded form of this piece, appended as it stands by cat.
  Bytes bytes;
  // Takes the values as int so literals like 0xA1 need no cast; each is truncated to one byte.
  B(std::initializer_list<int> raw) {
    for (int b : raw) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  // Only right for texts of 0 to 23 bytes: at 24 the head would become 0x78, which is the
  // one-byte-length form with no length byte following.
  B(const char* short_text) {
    const std::string s = short_text;
    bytes.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
};
// Joins the pieces in order; for example cat({{0xA1}, "id"}) gives A1 62 69 64.
Bytes cat(std::initializer_list<B> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

// A message without fields encodes as its name alone as a CBOR text; every other message encodes
// as a map of one entry, from the name to the body.
TEST(EncodeControl, BareNamesForEmptyMessagesOneEntryMapsForTheOthers) {
  struct Case {
    const char* name;
    ControlMsg msg;
    Bytes want;
  };
  // Resize shows integers of 24 and above taking a one-byte argument (80 becomes 18 50), an absent
  // create encodes as null F6, and Event nests a second one-entry map for the inner event.
  const Case cases[] = {
      {"Hello", M::Hello{.version = 1},
       {0xA1, 0x65, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0xA1, 0x67, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x01}},
      {"List", M::List{}, {0x64, 0x4C, 0x69, 0x73, 0x74}},
      {"KillOk", M::KillOk{}, {0x66, 0x4B, 0x69, 0x6C, 0x6C, 0x4F, 0x6B}},
      {"Resize", M::Resize{.cols = 80, .rows = 24},
       {0xA1, 0x66, 0x52, 0x65, 0x73, 0x69, 0x7A, 0x65, 0xA2, 0x64, 0x63, 0x6F, 0x6C, 0x73, 0x18, 0x50,
        0x64, 0x72, 0x6F, 0x77, 0x73, 0x18, 0x18}},
      {"Health", M::Health{.user_lookup_ok = true},
       {0xA1, 0x66, 0x48, 0x65, 0x61, 0x6C, 0x74, 0x68, 0xA1, 0x6E, 0x75, 0x73, 0x65, 0x72, 0x5F, 0x6C,
        0x6F, 0x6F, 0x6B, 0x75, 0x70, 0x5F, 0x6F, 0x6B, 0xF5}},
      {"Attach without create", M::Attach{.id = "s1", .create = std::nullopt, .cols = 80, .rows = 24},
       {0xA1, 0x66, 0x41, 0x74, 0x74, 0x61, 0x63, 0x68, 0xA4, 0x62, 0x69, 0x64, 0x62, 0x73, 0x31, 0x66,
        0x63, 0x72, 0x65, 0x61, 0x74, 0x65, 0xF6, 0x64, 0x63, 0x6F, 0x6C, 0x73, 0x18, 0x50, 0x64, 0x72,
        0x6F, 0x77, 0x73, 0x18, 0x18}},
      {"Event Exited 0", M::Event{SessionEvent::Exited{.id = "s1", .code = 0}},
       {0xA1, 0x65, 0x45, 0x76, 0x65, 0x6E, 0x74, 0xA1, 0x66, 0x45, 0x78, 0x69, 0x74, 0x65, 0x64, 0xA2,
        0x62, 0x69, 0x64, 0x62, 0x73, 0x31, 0x64, 0x63, 0x6F, 0x64, 0x65, 0x00}},
      {"MetaOk", M::MetaOk{.meta = {{"a", "1"}, {"b", "2"}}},
       {0xA1, 0x66, 0x4D, 0x65, 0x74, 0x61, 0x4F, 0x6B, 0xA1, 0x64, 0x6D, 0x65, 0x74, 0x61, 0xA2, 0x61,
        0x61, 0x61, 0x31, 0x61, 0x62, 0x61, 0x32}},
  };
  // The trace names the failing case, since the tables differ only in bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.msg), c.want);
  }

  // Exit codes -1 and 137 change only the tail.
  Bytes exited = encoded(M::Event{SessionEvent::Exited{.id = "s1", .code = -1}});
  // -1 is the negative integer with argument 0, one byte like code 0, so the length stays 28 and
  // only the last byte changes.
  ASSERT_EQ(exited.size(), 28u);
  EXPECT_EQ(exited.back(), 0x20);
  // 137 is above 23, so it needs the head 0x18 plus one byte, making the message one byte longer.
  exited = encoded(M::Event{SessionEvent::Exited{.id = "s1", .code = 137}});
  ASSERT_EQ(exited.size(), 29u);
  EXPECT_EQ(Bytes(exited.end() - 2, exited.end()), (Bytes{0x18, 0x89}));

  // Hello as a whole control frame.
  const Bytes payload = encoded(M::Hello{.version = protocol_version});
  // The frame head is built from the Control type and the payload length alone; the payload bytes
  // themselves are not part of it.
  const auto head = frame::encode_head(frame::FrameType::Control, payload.size());
  EXPECT_EQ(Bytes(head.begin(), head.end()), (Bytes{0x12, 0x00, 0x00, 0x00, 0x01}));
}

// Record fields are written in declaration order, and an absent optional is written as null rather
// than being left out, so every record keeps a fixed number of entries.
TEST(EncodeControl, RecordsInFieldOrderWithNullForAbsent) {
  // Starts from the ended fixture and clears the exit data so both session states appear in one
  // list.
  SessionInfo running = fixtures::ended_session();
  running.state = SessionState::Running{};
  running.exited_at_ms.reset();
  // Keys are assigned out of order on purpose: the encoding must still put "aa" before "b", which
  // is the order of the key texts and not of their encoded bytes (62 61 61 comes after 61 62).
  running.meta = {{"b", "2"}, {"aa", "1"}};
  running.attached_clients = 1;
  // Each session is a 9-entry map (A9), and the array head 82 counts the two sessions.
  EXPECT_EQ(encoded(M::ListOk{.sessions = {fixtures::ended_session(), running}}),
            cat({{0xA1}, "ListOk", {0xA1}, "sessions", {0x82},
                 // the ended session
                 {0xA9}, "id", "s1", "name", {0xF6}, "cwd", "/tmp", "state", {0xA1}, "Exited", {0xA1}, "code",
                 {0x20}, "created_at_ms", {0x1B, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00},
                 "attached_clients", {0x00}, "pid", {0x19, 0x10, 0x92}, "meta", {0xA0}, "exited_at_ms",
                 {0x1B, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x7B, 0x88},
                 // the running one: bare "Running", meta with "aa" before "b", null end time
                 {0xA9}, "id", "s1", "name", {0xF6}, "cwd", "/tmp", "state", "Running", "created_at_ms",
                 {0x1B, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}, "attached_clients", {0x01}, "pid",
                 {0x19, 0x10, 0x92}, "meta", {0xA2}, "aa", "1", "b", "2", "exited_at_ms", {0xF6}}));

  // env is an array of pairs, and each pair is a two-element array: 81 holds one pair and 82 opens
  // it.
  EXPECT_EQ(encoded(M::New{.spec = fixtures::bash_spec()}),
            cat({{0xA1}, "New", {0xA1}, "spec", {0xA7}, "id", "s2", "name", {0xF6}, "cwd", {0xF6}, "argv", {0x82},
                 "bash", "-l", "env", {0x81, 0x82}, "LANG", "C", "cols", {0x18, 0x50}, "rows", {0x18, 0x18}}));

  // argv absent, argv empty and env empty are three different encodings.
  SessionSpec spec;
  // Only id is set, so name, cwd and argv stay absent (F6), env is an empty array (80) and cols
  // and rows are 0.
  spec.id = "s";
  const Bytes no_argv = cat({{0xA1}, "New", {0xA1}, "spec", {0xA7}, "id", "s", "name", {0xF6}, "cwd", {0xF6},
                             "argv", {0xF6}, "env", {0x80}, "cols", {0x00}, "rows", {0x00}});
  EXPECT_EQ(encoded(M::New{.spec = spec}), no_argv);
  // An engaged but empty argv encodes as 80 rather than F6, which tells it apart from an absent
  // argv.
  spec.argv.emplace();
  EXPECT_EQ(encoded(M::New{.spec = spec}),
            cat({{0xA1}, "New", {0xA1}, "spec", {0xA7}, "id", "s", "name", {0xF6}, "cwd", {0xF6}, "argv", {0x80},
                 "env", {0x80}, "cols", {0x00}, "rows", {0x00}}));

  // create embeds the whole spec map in place. 0xFFFF needs the two-byte form 19 FF FF, and the
  // outer cols and rows follow the inner ones without being merged.
  EXPECT_EQ(encoded(M::Attach{.id = "s", .create = spec, .cols = 0xFFFF, .rows = 0}),
            cat({{0xA1}, "Attach", {0xA4}, "id", "s", "create", {0xA7}, "id", "s", "name", {0xF6}, "cwd", {0xF6},
                 "argv", {0x80}, "env", {0x80}, "cols", {0x00}, "rows", {0x00}, "cols", {0x19, 0xFF, 0xFF}, "rows",
                 {0x00}}));
  // Empty collections still write their heads: an array of 0 (80) and a map of 0 (A0).
  EXPECT_EQ(encoded(M::ListAllOk{}), cat({{0xA1}, "ListAllOk", {0xA1}, "sessions", {0x80}}));
  EXPECT_EQ(encoded(M::MetaOk{}), cat({{0xA1}, "MetaOk", {0xA1}, "meta", {0xA0}}));
  EXPECT_EQ(encoded(M::Event{SessionEvent::PasswordInput{.id = "s1", .active = false}}),
            cat({{0xA1}, "Event", {0xA1}, "PasswordInput", {0xA2}, "id", "s1", "active", {0xF4}}));
  // An empty id is the bare head 60. The smallest int32 is -1 - 0x7FFFFFFF, so its argument
  // 7FFFFFFF takes the four-byte form 3A.
  EXPECT_EQ(encoded(M::Event{SessionEvent::Exited{.id = "", .code = std::numeric_limits<std::int32_t>::min()}}),
            cat({{0xA1}, "Event", {0xA1}, "Exited", {0xA2}, "id", "", "code", {0x3A, 0x7F, 0xFF, 0xFF, 0xFF}}));
}

// Builds a default value of every alternative from the schema table and checks that the encoding
// starts with the table's name. Unit names start at byte 0; other names start at byte 1, after the
// one-entry map head.
TEST(EncodeControl, EveryVariantIsNamedByItsTableEntry) {
  for (std::size_t i = 0; i < schema::variant_count<ControlMsg>; ++i) {
    const schema::VariantInfo& row = schema::variants<ControlMsg>[i];
    SCOPED_TRACE(std::string(row.name));
    const ControlMsg msg = schema::with_alternative<ControlMsg>(i, []<class Alt>(std::type_identity<Alt>) {
      return ControlMsg(Alt{});
    });
    const Bytes got = encoded(msg);
    const std::size_t name_at = row.shape == schema::BodyShape::Unit ? 0 : 1;
    // Guarantees that the indexes read below lie inside the buffer before any of them is used.
    ASSERT_GT(got.size(), name_at + row.name.size());
    if (name_at == 1) {
      EXPECT_EQ(got[0], 0xA1);
    }
    // This assumes names shorter than 24 bytes, so the name's head is 0x60 plus its length.
    EXPECT_EQ(got[name_at], 0x60 + row.name.size());
    EXPECT_EQ(std::string(got.begin() + name_at + 1, got.begin() + name_at + 1 + row.name.size()), row.name);
    if (row.shape == schema::BodyShape::Unit) {
      EXPECT_EQ(got.size(), 1 + row.name.size());
    } else if (row.shape == schema::BodyShape::Struct) {
      // A Struct body is a map with one entry per table field, written just after the name;
      // Newtype bodies are not checked here.
      EXPECT_EQ(got[name_at + 1 + row.name.size()], 0xA0 + row.fields.size());
    }
  }
}

// A text length of 0 to 23 fits in the head byte itself; up to 255 it takes 78 plus 1 byte, up to
// 65535 it takes 79 plus 2, and above that 7A plus 4.
TEST(EncodeControl, TextAndIntegerHeadsUseTheShortestForm) {
  struct Case {
    std::size_t text_len;
    Bytes head;
  };
  const Case cases[] = {
      {0, {0x60}}, {23, {0x77}}, {24, {0x78, 0x18}}, {255, {0x78, 0xFF}}, {256, {0x79, 0x01, 0x00}},
      {65'536, {0x7A, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_len);
    const Bytes got = encoded(M::Kill{.id = std::string(c.text_len, 'x')});
    // Kill has one text field, so the head of id follows these fixed bytes directly.
    const Bytes prefix = cat({{0xA1}, "Kill", {0xA1}, "id"});
    // The size check also rules out padding or extra bytes after the text.
    ASSERT_EQ(got.size(), prefix.size() + c.head.size() + c.text_len);
    EXPECT_EQ(Bytes(got.begin() + prefix.size(), got.begin() + prefix.size() + c.head.size()), c.head);
  }

  struct IntCase {
    std::int64_t v;
    Bytes want;
  };
  // Negative values encode -1 - v: for example -25 becomes argument 24, so 38 18; and the smallest
  // int64 has argument 7FFF FFFF FFFF FFFF.
  const IntCase ints[] = {
      {0, {0x00}},
      {23, {0x17}},
      {24, {0x18, 0x18}},
      {255, {0x18, 0xFF}},
      {256, {0x19, 0x01, 0x00}},
      {65'535, {0x19, 0xFF, 0xFF}},
      {65'536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {4'294'967'295, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4'294'967'296, {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {-1, {0x20}},
      {-24, {0x37}},
      {-25, {0x38, 0x18}},
      {-2'147'483'648, {0x3A, 0x7F, 0xFF, 0xFF, 0xFF}},
      {std::numeric_limits<std::int64_t>::min(), {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.v);
    cbor::CborWriter w;
    w.signed_int(c.v);
    EXPECT_EQ(w.bytes(), c.want);
  }
  cbor::CborWriter w;
  // The largest uint64 fills the eight-byte form 1B, and it cannot be reached through signed_int.
  w.unsigned_int(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w.bytes(), (Bytes{0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// An array of byte values is the array of their unsigned integers, whatever
// was written before it.
TEST(EncodeScalars, ByteValuesAreAnArrayOfTheirIntegers) {
  // Covers an empty array, the 23/24 and 255 value boundaries, 30 elements (past the inline array
  // length) of 27 each (two bytes per value), and 300 elements, which needs the two-byte length
  // head.
  const Bytes cases[] = {{}, {0, 23, 24, 255}, Bytes(30, 0x1B), Bytes(300, 7)};
  for (const Bytes& values : cases) {
    SCOPED_TRACE(values.size());
    cbor::CborWriter one_by_one;
    // A text goes first in both writers so that byte_values has to append after existing output.
    one_by_one.text("replay");
    one_by_one.array_head(values.size());
    for (const std::uint8_t v : values) one_by_one.unsigned_int(v);
    cbor::CborWriter at_once;
    at_once.text("replay");
    at_once.byte_values(values);
    EXPECT_EQ(at_once.bytes(), one_by_one.bytes());
  }
}

// Each invalid string makes the whole encoding fail with a Cbor error that names the field
// containing the text, even when that text is deep inside a spec, a pair or a map key.
TEST(EncodeControl, TextThatIsNotUtf8IsRefused) {
  SessionSpec bad_cwd = fixtures::bash_spec();
  // A lone E9 byte begins a multi-byte sequence with nothing after it.
  bad_cwd.cwd = "/home/caf\xE9";  // Latin-1 path
  SessionSpec bad_env = fixtures::bash_spec();
  // C0 AF is an overlong two-byte form, so it is refused even though each byte could begin or
  // continue a sequence.
  bad_env.env.emplace_back("X", "\xC0\xAF");
  struct Case {
    const char* name;
    ControlMsg msg;
    std::string want;
  };
  const Case cases[] = {
      {"nested record", M::New{.spec = bad_cwd}, "proto: cbor error: invalid UTF-8 in text of field `cwd`"},
      {"env pair", M::Attach{.id = "s2", .create = bad_env, .cols = 1, .rows = 1},
       "proto: cbor error: invalid UTF-8 in text of field `env`"},
      {"meta key", M::MetaOk{.meta = {{"ok", "1"}, {"\xFF", "2"}}},
       "proto: cbor error: invalid UTF-8 in text of field `meta`"},
      {"message field", M::Err{.code = "spawn-failed", .msg = "no such file: /tmp/\xED\xA0\x80"},
       "proto: cbor error: invalid UTF-8 in text of field `msg`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_control(c.msg);
    ASSERT_FALSE(r);
    // The failure must be the Cbor alternative of ProtoError, not only carry matching text.
    EXPECT_NE(r.error().get_if<error::ProtoError::Cbor>(), nullptr);
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  // Any valid UTF-8 goes through, NUL and non-characters included.
  EXPECT_TRUE(encode_control(M::Kill{.id = std::string("a\0\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 9)}));
}

}  // namespace
}  // namespace quorl::proto::control
