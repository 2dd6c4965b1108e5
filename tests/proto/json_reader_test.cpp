/*
 * Tests sessions_from_json, which reads a JSON array of SessionInfo records. Each record is either
 * an object with named members in any order or an array of nine values in declaration order.
 * Accepted inputs are compared with records built from base_info. Refused inputs are checked for
 * the exact message and for the line and column where reading stopped. Further tests check that
 * text from the compact and pretty writers reads back unchanged, that nesting depth is bounded,
 * and that every cut or randomly corrupted ledger gives an error whose position lies inside the
 * text.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control_print.hpp"
#include "fixtures.hpp"
#include "proto/json.hpp"

namespace quorl::proto::control {
namespace {

using namespace std::string_literals;

using Members = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// The members of a valid record in the object form, in declaration order.
Members base_members() {
  // This order is also the array form's order. exited_at_ms comes last, so a record built from
  // these ends in null}, which is where missing-member errors stop.
  return {{"id", R"("s1")"},         {"name", "null"},          {"cwd", R"("/tmp")"},
          {"state", R"("Running")"}, {"created_at_ms", "1"},    {"attached_clients", "0"},
          {"pid", "2"},              {"meta", "{}"},            {"exited_at_ms", "null"}};
}

std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A size above one means a member is already written, so a comma goes before every member but
    // the first.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

// A one-record document whose member `key` holds `value` (added when missing).
std::string with(const std::string& key, const std::string& value) {
  // The value is pasted in raw, so a case can add a second member by putting a comma and another
  // key inside it, as the duplicate-name case does.
  Members m = base_members();
  auto it = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == key; });
  if (it == m.end()) m.emplace_back(key, value);
  else it->second = value;
  return "[" + object(m) + "]";
}

// The remaining members keep their base order.
std::string without(std::initializer_list<std::string> keys) {
  Members m = base_members();
  std::erase_if(m, [&](const auto& p) { return std::find(keys.begin(), keys.end(), p.first) != keys.end(); });
  return "[" + object(m) + "]";
}

// The record that base_members() describes.
SessionInfo base_info() {
  // Fields not set here keep SessionInfo's defaults. Tests compare this record with one naming
  // state Running, attached_clients 0, empty meta and null name and exited_at_ms, so those must be
  // the defaults.
  SessionInfo info;
  info.id = "s1";
  info.cwd = "/tmp";
  info.created_at_ms = 1;
  info.pid = 2;
  return info;
}

// Copies the base record and lets the lambda change only the fields a case is about.
SessionInfo base_with(auto&& change) {
  SessionInfo info = base_info();
  change(info);
  return info;
}

TEST(JsonReader, AcceptedForms) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<SessionInfo> want;
  };
  // Nine values in declaration order, equal to base_info.
  const std::string array_form = R"(["s1",null,"/tmp","Running",1,0,2,{},null])";
  const Case cases[] = {
      {"empty list", "[]", {}},
      {"white space around", " \n\t[\r\n ]\n ", {}},
      {"object form", with("pid", "2"), {base_info()}},
      {"members in any order, unknown ones skipped",
       R"([{"meta":{},"future":[1,2],"pid":2,"attached_clients":0,"created_at_ms":1,"state":"Running",)"
       R"("x":{"y":[true,false,null,-0,1.5e-3,1e-400,"s\u0000",{"a":[{}]}]},"cwd":"/tmp","x":1,"id":"s1"}])",
       {base_info()}},
      {"optional members left out", without({"name", "cwd", "exited_at_ms"}),
       {base_with([](SessionInfo& i) { i.cwd.reset(); })}},
      {"array form", "[" + array_form + "]", {base_info()}},
      {"state Running as an object", with("state", R"({"Running":null})"), {base_info()}},
      {"state Exited as an object", with("state", R"( { "Exited" : { "code" : 0 } } )"),
       {base_with([](SessionInfo& i) { i.state = SessionState::Exited{.code = 0}; })}},
      {"state Exited with its code in an array", with("state", R"({"Exited":[0]})"),
       {base_with([](SessionInfo& i) { i.state = SessionState::Exited{.code = 0}; })}},
      {"unknown member inside Exited", with("state", R"({"Exited":{"why":[1],"code":-7}})"),
       {base_with([](SessionInfo& i) { i.state = SessionState::Exited{.code = -7}; })}},
      {"meta keeps the last of a repeated key", with("meta", R"({"k":"1","a":"","k":"2"})"),
       {base_with([](SessionInfo& i) { i.meta = {{"a", ""}, {"k", "2"}}; })}},
      {"escapes", with("name", R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000")"),
       {base_with([](SessionInfo& i) { i.name = "\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t\0"s; })}},
      {"widest integers",
       R"([["s1",null,null,{"Exited":{"code":-2147483648}},18446744073709551615,4294967295,4294967295,{},0]])",
       {base_with([](SessionInfo& i) {
         i.cwd.reset();
         // The lowest i32, given in the input as the integer -2147483648.
         i.state = SessionState::Exited{.code = -2147483648};
         // The largest u64; attached_clients and pid take the largest u32.
         i.created_at_ms = 18446744073709551615u;
         i.attached_clients = 4294967295u;
         i.pid = 4294967295u;
         i.exited_at_ms = 0;
       })}},
      {"two records with one id are both read", "[" + array_form + ",\n" + array_form + "]",
       {base_info(), base_info()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sessions_from_json(c.input);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
  // The array form with every value present.
  const auto full = sessions_from_json(R"([["s1","n","/",{"Exited":[3]},1,0,2,{"k":"v"},5]])");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, std::vector<SessionInfo>{base_with([](SessionInfo& i) {
              i.name = "n";
              i.cwd = "/";
              // In the array form, Exited carries its code by position, as [3].
              i.state = SessionState::Exited{.code = 3};
              i.meta = {{"k", "v"}};
              i.exited_at_ms = 5;
            })});
}

// Expected failure: the message, and where the reader stops: just after the
// first occurrence of `after` in the input (not checked when empty).
struct Refused {
  std::string name;
  std::string input;
  std::string message;
  std::string after;
};

// Worked example: in [{"id":"a","id":"b"}] with after set to "a","id", the match starts at offset
// 7 and is 8 characters long. So stop is 15 and the column is 16, one past the last character
// read, counted from 1.
void expect_refused(const Refused& c) {
  SCOPED_TRACE(c.name + ": " + c.input);
  const auto got = sessions_from_json(c.input);
  // If reading succeeds, the failure message shows how many records were read.
  ASSERT_FALSE(got) << "read " << got->size() << " records";
  EXPECT_EQ(got.error().message, c.message);
  if (c.after.empty()) return;
  const auto at = c.input.find(c.after);
  ASSERT_NE(at, std::string::npos);
  const std::size_t stop = at + c.after.size();
  const std::string before = c.input.substr(0, stop);
  // line_start is the offset just past the last newline before stop, or 0 on the first line.
  const std::size_t line_start = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
  EXPECT_EQ(got.error().line, 1 + std::count(before.begin(), before.end(), '\n'));
  EXPECT_EQ(got.error().column, stop - line_start + 1);
}

TEST(JsonReader, RecordErrors) {
  const std::string nine = R"("s1",null,"/tmp","Running",1,0,2,{},null)";
  // When several members are missing, the one named is the first in declaration order: id before
  // state, and state before pid. Missing-member errors stop just after the record's closing brace.
  const Refused cases[] = {
      {"duplicate id", R"([{"id":"a","id":"b"}])", "duplicate field `id`", R"("a","id")"},
      {"duplicate optional member", with("meta", R"({},"name":null)"), "duplicate field `name`", R"({},"name")"},
      {"duplicate code", with("state", R"({"Exited":{"code":0,"code":1}})"), "duplicate field `code`",
       R"(0,"code")"},
      {"missing meta", without({"meta"}), "missing field `meta`", "null}"},
      {"missing id and state name id", without({"state", "id"}), "missing field `id`", "null}"},
      {"missing state and pid name state", without({"pid", "state"}), "missing field `state`", "null}"},
      {"missing created_at_ms", without({"created_at_ms"}), "missing field `created_at_ms`", "null}"},
      {"missing attached_clients", without({"attached_clients"}), "missing field `attached_clients`", "null}"},
      {"missing pid", without({"pid"}), "missing field `pid`", "null}"},
      {"missing code", with("state", R"({"Exited":{}})"), "missing field `code`", R"("Exited":{})"},
      {"array of eight", R"([["s1",null,"/tmp","Running",1,0,2,{}]])",
       "invalid length 8, expected struct SessionInfo with 9 elements", "{}]"},
      {"empty array record", "[[]]", "invalid length 0, expected struct SessionInfo with 9 elements", "[[]"},
      {"array of ten", "[[" + nine + ",\"extra\"]]", "trailing characters", "{},null,"},
      {"array of nine and a comma", "[[" + nine + ", ]]", "trailing comma", "null, "},
      {"empty Exited array", with("state", R"({"Exited":[]})"),
       "invalid length 0, expected struct variant SessionState::Exited with 1 element", "[]"},
      {"Exited array of two", with("state", R"({"Exited":[0,1]})"), "trailing characters", "[0,"},
      {"bare Exited", with("state", R"("Exited")"), "invalid type: unit variant, expected struct variant",
       R"("Exited")"},
      {"unknown state name", with("state", R"("Stopped")"), "unknown variant `Stopped`, expected `Running` or `Exited`",
       R"("Stopped")"},
      {"unknown state object", with("state", R"({"Stopped":{"code":1}})"),
       "unknown variant `Stopped`, expected `Running` or `Exited`", R"("Stopped")"},
      {"state names are case-sensitive", with("state", R"("running")"),
       "unknown variant `running`, expected `Running` or `Exited`", R"("running")"},
      {"unknown state name shown on one line", with("state", R"("a\nb")"),
       "unknown variant `a\\nb`, expected `Running` or `Exited`", R"("a\nb")"},
      {"state of another type", with("state", "5"), "invalid type: integer `5`, expected enum SessionState", ":5"},
      {"state null", with("state", "null"), "invalid type: null, expected enum SessionState", R"("state":null)"},
      {"state array", with("state", "[0]"), "invalid type: sequence, expected enum SessionState", R"("state":)"},
      {"Exited of another type", with("state", R"({"Exited":5})"),
       "invalid type: integer `5`, expected struct variant SessionState::Exited", ":5"},
      {"Exited null", with("state", R"({"Exited":null})"),
       "invalid type: null, expected struct variant SessionState::Exited", R"("Exited":null)"},
      {"Running with a value", with("state", R"({"Running":1})"), "invalid type: integer `1`, expected unit",
       R"("Running":1)"},
      {"empty state object", with("state", "{}"), "expected value", R"("state":{)"},
      {"state object with two variants", with("state", R"({"Running":null,"Exited":[1]})"), "expected value",
       R"("Running":null)"},
      {"name of another type", with("name", "5"), "invalid type: integer `5`, expected a string", ":5"},
      {"name as an array", with("name", "[]"), "invalid type: sequence, expected a string", R"("name":)"},
      {"meta value not a string", with("meta", R"({"a":1})"), "invalid type: integer `1`, expected a string",
       R"("a":1)"},
      {"meta as an array", with("meta", "[]"), "invalid type: sequence, expected a map", R"("meta":)"},
      {"meta null", with("meta", "null"), "invalid type: null, expected a map", R"("meta":null)"},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST(JsonReader, IntegerWidths) {
  // An integer that is out of the field's range gives "invalid value". Any number with a fraction,
  // an exponent or a minus zero is read as floating point and gives "invalid type". So is an
  // integer beyond 64 bits, which the message shows rounded to a double.
  const Refused cases[] = {
      {"pid above u32", with("pid", "4294967296"), "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"negative pid", with("pid", "-1"), "invalid value: integer `-1`, expected u32", "-1"},
      {"attached_clients above u32", with("attached_clients", "4294967296"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"fraction", with("pid", "1.5"), "invalid type: floating point `1.5`, expected u32", "1.5"},
      {"exponent", with("pid", "1e3"), "invalid type: floating point `1000.0`, expected u32", "1e3"},
      {"negative zero", with("pid", "-0"), "invalid type: floating point `-0.0`, expected u32", "-0"},
      {"number as a string", with("pid", R"("2")"), R"(invalid type: string "2", expected u32)", R"("2")"},
      {"null pid", with("pid", "null"), "invalid type: null, expected u32", R"("pid":null)"},
      {"boolean pid", with("pid", "true"), "invalid type: boolean `true`, expected u32", ":true"},
      {"pid as an array", with("pid", "[2]"), "invalid type: sequence, expected u32", R"("pid":)"},
      {"negative created_at_ms", with("created_at_ms", "-1"), "invalid value: integer `-1`, expected u64", "-1"},
      {"created_at_ms above u64", with("created_at_ms", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64", "18446744073709551616"},
      {"exited_at_ms of another type", with("exited_at_ms", R"("x")"), R"(invalid type: string "x", expected u64)",
       R"("x")"},
      {"negative exited_at_ms", with("exited_at_ms", "-5"), "invalid value: integer `-5`, expected u64", "-5"},
      {"code above i32", with("state", R"({"Exited":{"code":2147483648}})"),
       "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {"code below i32", with("state", R"({"Exited":[-2147483649]})"),
       "invalid value: integer `-2147483649`, expected i32", "-2147483649"},
      {"code below i64", with("state", R"({"Exited":[-9223372036854775809]})"),
       "invalid type: floating point `-9223372036854776000.0`, expected i32", "-9223372036854775809"},
  };
  for (const auto& c : cases) expect_refused(c);
  // The widest accepted values are in AcceptedForms.
}

TEST(JsonReader, DocumentAndSyntaxErrors) {
  // A valid record in the object form, for the list-level cases.
  const std::string rec = object(base_members());
  // Cases whose after string is empty have only their message checked.
  const Refused cases[] = {
      {"empty input", "", "EOF while parsing a value", ""},
      {"only white space", "  \n ", "EOF while parsing a value", "  \n "},
      {"object at the top", "{}", "invalid type: map, expected a sequence", ""},
      {"string at the top", R"("x")", R"(invalid type: string "x", expected a sequence)", R"("x")"},
      {"text after the array", "[] x", "trailing characters", "[] "},
      {"second array", "[]\n[]", "trailing characters", "[]\n"},
      {"number element", "[5]", "invalid type: integer `5`, expected struct SessionInfo", "[5"},
      {"null element", "[null]", "invalid type: null, expected struct SessionInfo", "[null"},
      {"open list", "[", "EOF while parsing a list", "["},
      {"open record", "[{", "EOF while parsing an object", "[{"},
      {"after a key", R"([{"id")", "EOF while parsing an object", R"("id")"},
      {"after a colon", R"([{"id":)", "EOF while parsing a value", ":"},
      {"open string", R"([{"id":"s)", "EOF while parsing a string", R"("s)"},
      {"open escape", R"([{"id":"\)", "EOF while parsing a string", R"(\)"},
      {"after a member", R"([{"id":"s")", "EOF while parsing an object", R"("s")"},
      {"missing colon", R"([{"id" "s"}])", "expected `:`", R"("id" )"},
      {"missing comma in object", R"([{"id":"s" "pid":1}])", "expected `,` or `}`", R"("s" )"},
      {"trailing comma in object", R"([{"id":"s",}])", "trailing comma", R"("s",)"},
      {"bare key", "[{id:1}]", "key must be a string", "[{"},
      {"trailing comma in list", "[" + rec + ",]", "trailing comma", "null},"},
      {"missing comma in list", "[" + rec + " " + rec + "]", "expected `,` or `]`", "} "},
      {"raw control character", "[{\"id\":\"a\x01\"}]", "control character (\\u0000-\\u001F) found while parsing a string",
       "\"a"},
      {"invalid UTF-8", "[{\"id\":\"a\xFF\"}]", "invalid unicode code point", "\"a"},
      {"truncated UTF-8", "[{\"id\":\"a\xC3\"}]", "invalid unicode code point", "\"a"},
      {"unknown escape", R"([{"id":"\q"}])", "invalid escape", R"(\)"},
      {"bad hex digit", R"([{"id":"\u12G4"}])", "invalid escape", R"(\u12)"},
      {"lone trailing surrogate", R"([{"id":"\udc00"}])", "lone leading surrogate in hex escape", R"(\udc00)"},
      {"leading surrogate alone", R"([{"id":"\ud800x"}])", "unexpected end of hex escape", R"(\ud800)"},
      {"leading surrogate and a letter", R"([{"id":"\ud800\u0041"}])", "lone leading surrogate in hex escape",
       R"(\u0041)"},
      {"misspelt null", R"([{"x":nul}])", "expected ident", "nul"},
      {"cut true", R"([{"x":tru)", "EOF while parsing a value", "tru"},
      {"leading zero", R"([{"x":01}])", "invalid number", ":0"},
      {"dot without digits", R"([{"x":1.}])", "invalid number", "1."},
      {"minus alone", R"([{"x":-}])", "invalid number", "-"},
      {"exponent without digits", R"([{"x":1e+}])", "invalid number", "1e+"},
      {"cut exponent", R"([{"x":1e)", "EOF while parsing a value", "1e"},
      {"huge number", R"([{"x":1e999}])", "number out of range", "1e999"},
      {"large float", with("pid", "1e300"), "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u32",
       "1e300"},
      {"small float", with("pid", "1e-7"), "invalid type: floating point `0.0000001`, expected u32", "1e-7"},
      {"huge integer", "[{\"x\":1" + std::string(400, '0') + "}]", "number out of range", std::string(400, '0')},
      {"plus sign", R"([{"x":+1}])", "expected value", ":"},
      {"single quotes", "[{\"x\":'a'}]", "expected value", ":"},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST(JsonReader, ErrorTextCarriesThePosition) {
  // A ledger with a negative pid: the reader stops after "-1" on line 9.
  const std::vector<SessionInfo> running = {fixtures::running_session()};
  std::string ledger = sessions_to_json_pretty(running);
  ledger.replace(ledger.find("4242"), 4, "-1");
  const auto got = sessions_from_json(ledger);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "invalid value: integer `-1`, expected u32 at line 9 column 14");

  std::string no_meta = ledger;
  no_meta.replace(no_meta.find("-1,\n    \"meta\": {},"), 19, "2,");
  const auto missing = sessions_from_json(no_meta);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `meta` at line 11 column 4");

  // An error at the very first character reports column 1.
  EXPECT_EQ(sessions_from_json("{}").error().to_string(), "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(sessions_from_json("").error().to_string(), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(sessions_from_json(R"([{"id":"a","id":"b"}])").error().to_string(),
            "duplicate field `id` at line 1 column 16");
}

TEST(JsonReader, NestingIsBounded) {
  // A corrupted ledger must fail, not exhaust the stack.
  for (const std::size_t depth : {100u, 200u, 100000u}) {
    SCOPED_TRACE(depth);
    // The nested arrays sit inside member x of one record. Depth 100 must read, while 200 and
    // 100000 must stop with the limit; the test splits the cases at 120.
    const std::string deep = with("x", std::string(depth, '[') + std::string(depth, ']'));
    const auto got = sessions_from_json(deep);
    if (depth < 120) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "recursion limit exceeded");
    }
  }
  std::string objects;
  // The objects never close, so the depth limit must be reached before the reader could report the
  // missing ends.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  const auto got = sessions_from_json(with("x", objects));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "recursion limit exceeded");
}

std::vector<SessionInfo> round_trip_records() {
  SessionInfo bare;  // every optional value absent, every number zero
  SessionInfo full;
  // Quotes and a backslash must be escaped by the writer and unescaped by the reader.
  full.id = "01HZX3Q9V0\"quoted\"\\";
  // Tab, newline, an embedded NUL, other control bytes and multi-byte UTF-8 in one value. The s
  // suffix keeps the NUL, where a plain literal would end the string there.
  full.name = "tab\there\nnul\0\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80 /"s;
  full.cwd = "/home/u/\xE2\x80\xA8" "dir";
  full.state = SessionState::Exited{.code = -2147483648};
  full.created_at_ms = 18446744073709551615u;
  full.attached_clients = 4294967295u;
  full.pid = 4294967295u;
  // An empty key and value, keys given out of order, and values holding control characters.
  full.meta = {{"", ""}, {"b", "2"}, {"aa", "1\r\n"}, {"\xC3\xA9", "\x01"}};
  full.exited_at_ms = 0;
  SessionInfo exited_max = fixtures::ended_session();
  exited_max.state = SessionState::Exited{.code = 2147483647};
  // bare appears twice, so two equal records must both come back.
  return {bare, full, exited_max, bare};
}

TEST(JsonRoundTrip, ReadingWhatWasWrittenGivesTheSameRecords) {
  const std::vector<SessionInfo> records = round_trip_records();
  // n runs from 0 to all four records, so the empty ledger is included; each prefix is written
  // both compact and pretty.
  for (std::size_t n = 0; n <= records.size(); ++n) {
    const std::span<const SessionInfo> some(records.data(), n);
    for (const std::string& text : {sessions_to_json_compact(some), sessions_to_json_pretty(some)}) {
      SCOPED_TRACE(text);
      const auto back = sessions_from_json(text);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, std::vector<SessionInfo>(some.begin(), some.end()));
    }
  }
}

TEST(JsonRoundTrip, EveryCutOfALedgerFailsAtItsEnd) {
  const std::vector<SessionInfo> records = round_trip_records();
  const std::string ledger = sessions_to_json_pretty(records);
  // Every proper prefix, from the empty string up to one character short, must fail with an EOF
  // message placed at the end of the cut.
  for (std::size_t len = 0; len < ledger.size(); ++len) {
    const std::string cut = ledger.substr(0, len);
    const auto got = sessions_from_json(cut);
    ASSERT_FALSE(got) << len;
    EXPECT_EQ(got.error().message.rfind("EOF while parsing", 0), 0u) << len << ": " << got.error().message;
    const auto last_nl = cut.rfind('\n');
    EXPECT_EQ(got.error().line, 1 + std::count(cut.begin(), cut.end(), '\n')) << len;
    // Example: a cut of length 10 whose last newline is at offset 6 ends three characters into the
    // next line, so the column is 10 - 6 = 4.
    EXPECT_EQ(got.error().column, last_nl == std::string::npos ? len + 1 : len - last_nl) << len;
  }
}

TEST(JsonReader, AnyBytesGiveAResultOrAnError) {
  // Corrupted ledgers: every failure is a value with a position inside the text.
  const std::vector<SessionInfo> records = round_trip_records();
  const std::string ledger = sessions_to_json_pretty(records);
  // A fixed seed makes every run try the same texts, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  // Structural characters, number and literal letters, a newline, a raw control byte, and single
  // bytes that are not valid UTF-8 on their own.
  const std::string alphabet = "[]{}\",:\\-0123456789.eE+ntrufalsu\n \x01\xC3\xA9\xFF";
  auto check = [](const std::string& text) {
    const auto got = sessions_from_json(text);
    if (got) return;
    // Only bounds are checked: the line must fall within the text's lines and the column at most
    // one past its length.
    const auto lines = 1 + std::count(text.begin(), text.end(), '\n');
    EXPECT_GE(got.error().line, 1u);
    EXPECT_LE(got.error().line, static_cast<std::uint64_t>(lines));
    EXPECT_GE(got.error().column, 1u);
    EXPECT_LE(got.error().column, text.size() + 1);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = ledger;
    // One to four edits, each a replacement, a deletion of up to eight characters, or an
    // insertion.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        case 2: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
      // rng() % text.size() needs a non-empty text, so an emptied text starts again as an open
      // list.
      if (text.empty()) text = "[";
    }
    check(text);
  }
  for (int round = 0; round < 2000; ++round) {
    // Short random texts after an opening bracket reach parser states that edits of a well-formed
    // ledger may not reach.
    std::string text(rng() % 64, '\0');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    check("[" + text);
  }
}

}  // namespace
}  // namespace quorl::proto::control
