/*
 * Checks the two JSON renderings of a list of SessionInfo records, indented and compact, against
 * exact strings. Fields come in a fixed order, and absent optionals are written as null. The
 * Running state is written as a bare string, while Exited becomes an object keyed by the variant
 * name. Records come from the shared fixtures; written_name cuts one field's text out of the
 * compact output so escaping can be checked on its own. Other cases cover empty lists, invalid
 * UTF-8 becoming replacement characters that survive sessions_from_json, and meta keys sorted by
 * byte order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_print.hpp"
#include "fixtures.hpp"
#include "proto/json.hpp"

namespace quorl::proto::control {
namespace {

// Sets an exit code and one meta entry on the ended fixture, so the nested state and meta objects
// both appear non-empty in the expected layouts.
SessionInfo ended_s1_with_meta() {
  SessionInfo info = fixtures::ended_session();
  info.state = SessionState::Exited{.code = 0};
  info.meta = {{"a", "1"}};
  return info;
}

TEST(JsonWriter, IndentedLedgerLayout) {
  // One record as an element of the top-level array: two spaces for the braces, two more per
  // nesting level, and an empty meta kept as {} on one line.
  const std::string running =
      "  {\n"
      "    \"id\": \"s1\",\n"
      "    \"name\": null,\n"
      "    \"cwd\": \"/tmp\",\n"
      "    \"state\": \"Running\",\n"
      "    \"created_at_ms\": 1700000000000,\n"
      "    \"attached_clients\": 1,\n"
      "    \"pid\": 4242,\n"
      "    \"meta\": {},\n"
      "    \"exited_at_ms\": null\n"
      "  }";
  // Nested objects open on the member's line and close at that member's indent, e.g. state's
  // closing brace at four spaces followed by the comma.
  const std::string ended =
      "  {\n"
      "    \"id\": \"s1\",\n"
      "    \"name\": null,\n"
      "    \"cwd\": \"/tmp\",\n"
      "    \"state\": {\n"
      "      \"Exited\": {\n"
      "        \"code\": 0\n"
      "      }\n"
      "    },\n"
      "    \"created_at_ms\": 1700000000000,\n"
      "    \"attached_clients\": 0,\n"
      "    \"pid\": 4242,\n"
      "    \"meta\": {\n"
      "      \"a\": \"1\"\n"
      "    },\n"
      "    \"exited_at_ms\": 1700000005000\n"
      "  }";
  const std::vector<SessionInfo> one = {fixtures::running_session()};
  // The brackets sit on their own lines and the last record has no trailing comma.
  EXPECT_EQ(sessions_to_json_pretty(one), "[\n" + running + "\n]");
  const std::vector<SessionInfo> two = {fixtures::running_session(), ended_s1_with_meta()};
  // Records are joined by ",\n", so the second record follows the first's closing brace directly.
  EXPECT_EQ(sessions_to_json_pretty(two), "[\n" + running + ",\n" + ended + "\n]");
}

TEST(JsonWriter, CompactLayout) {
  const std::vector<SessionInfo> ended = {ended_s1_with_meta()};
  EXPECT_EQ(sessions_to_json_compact(ended),
            R"([{"id":"s1","name":null,"cwd":"/tmp","state":{"Exited":{"code":0}},"created_at_ms":1700000000000,)"
            R"("attached_clients":0,"pid":4242,"meta":{"a":"1"},"exited_at_ms":1700000005000}])");

  // Pushes each field to the edge of its range (exit code at int32 minimum, created_at_ms at
  // uint64 maximum, pid at uint32 maximum). These must print as exact decimals with no exponent or
  // rounding, and the reset cwd prints as null.
  SessionInfo other = fixtures::running_session();
  other.id = "s2";
  other.name = "build";
  other.cwd.reset();
  other.state = SessionState::Exited{.code = -2147483648};
  other.created_at_ms = 18446744073709551615u;
  other.pid = 4294967295u;
  const std::vector<SessionInfo> two = {fixtures::running_session(), other};
  EXPECT_EQ(sessions_to_json_compact(two),
            R"([{"id":"s1","name":null,"cwd":"/tmp","state":"Running","created_at_ms":1700000000000,)"
            R"("attached_clients":1,"pid":4242,"meta":{},"exited_at_ms":null},)"
            R"({"id":"s2","name":"build","cwd":null,"state":{"Exited":{"code":-2147483648}},)"
            R"("created_at_ms":18446744073709551615,"attached_clients":1,"pid":4294967295,"meta":{},)"
            R"("exited_at_ms":null}])");
}

// Both layouts write an empty list as "[]", with no line breaks even in the indented form.
TEST(JsonWriter, EmptyList) {
  EXPECT_EQ(sessions_to_json_pretty({}), "[]");
  EXPECT_EQ(sessions_to_json_compact({}), "[]");
}

// Writes one record whose name is `name` and returns the text written for it.
std::string written_name(const std::string& name) {
  SessionInfo info = fixtures::running_session();
  info.name = name;
  const std::vector<SessionInfo> list = {info};
  const std::string json = sessions_to_json_compact(list);
  // The fixture's id "s1" and cwd "/tmp" fix the text around the name, so the name's JSON lies
  // between these two markers.
  const std::string before = R"([{"id":"s1","name":)";
  const std::string after = R"(,"cwd":"/tmp",)";
  const auto end = json.find(after);
  EXPECT_EQ(json.substr(0, before.size()), before);
  // When the closing marker is absent, the whole output is returned so the failing comparison
  // shows it.
  if (end == std::string::npos) return json;
  // For the name x the output begins [{"id":"s1","name":"x","cwd", and the result is "x" with its
  // quotes.
  return json.substr(before.size(), end - before.size());
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\x1F", R"("\u001f")"},
      {std::string("\0\x01\x1B", 3), R"("\u0000\u0001\u001b")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},       // é as its two UTF-8 bytes
      {"/usr/local/bin", R"("/usr/local/bin")"},  // the solidus stays
      {"\x7F", "\"\x7F\""},                       // DEL stays
      {"\xC2\x85\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC2\x85\xE2\x80\xA8\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(written_name(c.text), c.want);
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  // Texts from outside the protocol may hold any bytes; the output must stay JSON.
  EXPECT_EQ(written_name("a\xFF" "b\xC3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  SessionInfo info = fixtures::running_session();
  // Each byte of the rejected sequences gets its own replacement: the key's two bad bytes give
  // two, and the value's three give three, as the expected Meta shows.
  info.meta = {{"k\xE0\x80", "\xED\xA0\x80"}};  // an overlong prefix, a surrogate
  const std::vector<SessionInfo> list = {info};
  // Reading the indented output back proves it is still valid JSON and that keys are cleaned as
  // well as values.
  const auto back = sessions_from_json(sessions_to_json_pretty(list));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->at(0).meta, (Meta{{"k\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

TEST(JsonWriter, MetaInByteOrderOfKeys) {
  SessionInfo info = fixtures::running_session();
  // Entries come out sorted by the raw bytes of their keys whatever the insertion order. "B"
  // (0x42) comes before "aa" and "b", and the key whose first byte is 0xC3 comes last.
  info.meta = {{"b", "2"}, {"aa", "1"}, {"\xC3\xA9", "3"}, {"B", "0"}};
  const std::vector<SessionInfo> list = {info};
  const std::string json = sessions_to_json_compact(list);
  EXPECT_NE(json.find(R"("meta":{"B":"0","aa":"1","b":"2","é":"3"})"), std::string::npos) << json;
}

}  // namespace
}  // namespace quorl::proto::control
