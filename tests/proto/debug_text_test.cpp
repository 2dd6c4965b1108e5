/*
 * Checks the schema tables of the control types (variant order, unit variants, field names and
 * lookup by name), kind and alternative access on ControlMsg, and the debug text that the
 * GoogleTest printers show. Debug text writes units as bare names, records as Name { field: value
 * } in declaration order, wrappers as Name(inner), optionals as Some(...) or None, lists in
 * brackets, pairs in parentheses and maps in braces ordered by key. quote_text puts texts in
 * double quotes and escapes every character that would not be visible or would break the line.
 */
#include "proto/debug_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_print.hpp"
#include "fixtures.hpp"

namespace quorl::proto::control {
namespace {

using M = ControlMsg;

// The table index is the protocol order, so each name's position is checked, and find_variant must
// return that same index.
TEST(ControlMsg, VariantTableFollowsTheProtocolOrder) {
  const std::vector<std::string_view> want = {
      "Hello",          "HelloOk",           "HelloErr",          "List",           "ListOk",
      "ListAll",        "ListAllOk",         "New",               "NewOk",          "Attach",
      "AttachOk",       "Detach",            "Kill",              "KillOk",         "MetaSet",
      "MetaGet",        "MetaOk",            "Resize",            "SetHistoryEnabled", "SetHistoryEnabledOk",
      "GetHistoryEnabled", "HistoryEnabled", "PrepareHandoff",    "PrepareHandoffOk", "Event",
      "Err",            "GetHealth",         "Health"};
  const auto& table = schema::variants<ControlMsg>;
  // Checked first so that indexing want below cannot go out of range.
  ASSERT_EQ(table.size(), want.size());
  std::vector<std::string_view> units;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, want[i]) << i;
    EXPECT_EQ(schema::find_variant<ControlMsg>(want[i]), i);
    if (table[i].shape == schema::BodyShape::Unit) units.push_back(table[i].name);
  }
  // Unit shape decides which variants encode as a bare name.
  EXPECT_EQ(units, (std::vector<std::string_view>{"List", "ListAll", "Detach", "KillOk", "GetHistoryEnabled",
                                                  "PrepareHandoff", "GetHealth"}));
  // Event (index 24) wraps one SessionEvent rather than having named fields.
  EXPECT_EQ(table[24].shape, schema::BodyShape::Newtype);
  EXPECT_EQ(std::vector<std::string_view>(table[9].fields.begin(), table[9].fields.end()),
            (std::vector<std::string_view>{"id", "create", "cols", "rows"}));
  // Lookup is exact and case-sensitive: "list" finds nothing.
  EXPECT_EQ(schema::find_variant<ControlMsg>("list"), std::nullopt);

  EXPECT_EQ(schema::variants<SessionState>[1].name, "Exited");
  EXPECT_EQ(schema::variants<SessionEvent>[1].name, "PasswordInput");
  // SessionInfo has nine fields, which matches the A9 map head in the encoding tests.
  EXPECT_EQ(schema::field_names<SessionInfo>.size(), 9u);
  EXPECT_EQ(schema::field_names<SessionInfo>[8], "exited_at_ms");
  EXPECT_EQ(schema::field_names<SessionSpec>[3], "argv");
}

// kind, variant_name and get_if must all agree on the active alternative, and equality compares
// both the alternative and its fields.
TEST(ControlMsg, KindAndAlternativeAccess) {
  ControlMsg msg = M::Resize{.cols = 80, .rows = 24};
  EXPECT_EQ(msg.kind(), M::Kind::Resize);
  EXPECT_EQ(variant_name(msg), "Resize");
  ASSERT_NE(msg.get_if<M::Resize>(), nullptr);
  EXPECT_EQ(msg.get_if<M::Resize>()->cols, 80);
  EXPECT_EQ(msg.get_if<M::Kill>(), nullptr);
  EXPECT_NE(msg, ControlMsg(M::Resize{.cols = 80, .rows = 25}));
  // Two unit alternatives with no fields are still unequal.
  EXPECT_NE(ControlMsg(M::List{}), ControlMsg(M::ListAll{}));
  // with_alternative calls the lambda with the type at index 16, and that type's own kind gives
  // the name.
  const std::string name = schema::with_alternative<ControlMsg>(
      16, []<class Alt>(std::type_identity<Alt>) { return std::string(to_string(Alt::kind)); });
  EXPECT_EQ(name, "MetaOk");
}

// Optional parts show as None or Some, even when the value inside is empty.
TEST(DebugText, MessagesWithTheirFieldsInDeclarationOrder) {
  SessionSpec bare_spec;
  bare_spec.id = "s2";
  // An engaged empty argv prints as Some([]), not None.
  bare_spec.argv.emplace();
  struct Case {
    ControlMsg msg;
    std::string want;
  };
  const Case cases[] = {
      {M::HelloOk{.version = 1}, "HelloOk { version: 1 }"},
      {M::Resize{.cols = 80, .rows = 24}, "Resize { cols: 80, rows: 24 }"},
      {M::KillOk{}, "KillOk"},
      {M::Event{SessionEvent::PasswordInput{.id = "s1", .active = true}},
       R"(Event(PasswordInput { id: "s1", active: true }))"},
      {M::MetaOk{.meta = {{"a", "1"}, {"b", "x\ny"}}}, R"(MetaOk { meta: {"a": "1", "b": "x\ny"} })"},
      {M::ListOk{.sessions = {fixtures::ended_session()}},
       R"(ListOk { sessions: [SessionInfo { id: "s1", name: None, cwd: Some("/tmp"), state: Exited { code: -1 }, )"
       R"(created_at_ms: 1700000000000, attached_clients: 0, pid: 4242, meta: {}, exited_at_ms: Some(1700000005000) }] })"},
      {M::New{.spec = fixtures::bash_spec()},
       R"(New { spec: SessionSpec { id: "s2", name: None, cwd: None, argv: Some(["bash", "-l"]), )"
       R"(env: [("LANG", "C")], cols: 80, rows: 24 } })"},
      // Edge cases.
      {M::ListOk{}, "ListOk { sessions: [] }"},
      {M::MetaOk{}, "MetaOk { meta: {} }"},
      {M::Event{SessionEvent::Exited{.id = "s1", .code = 0}}, R"(Event(Exited { id: "s1", code: 0 }))"},
      {M::Attach{.id = "s1", .create = std::nullopt, .cols = 80, .rows = 24},
       R"(Attach { id: "s1", create: None, cols: 80, rows: 24 })"},
      {M::Attach{.id = "s2", .create = bare_spec, .cols = 1, .rows = 2},
       R"(Attach { id: "s2", create: Some(SessionSpec { id: "s2", name: None, cwd: None, argv: Some([]), env: [], )"
       R"(cols: 0, rows: 0 }), cols: 1, rows: 2 })"},
      {M::Err{.code = "no-such-session", .msg = "no session \"x\""},
       R"(Err { code: "no-such-session", msg: "no session \"x\"" })"},
      {M::Hello{.version = 4294967295}, "Hello { version: 4294967295 }"},
      {M::MetaSet{.id = "s", .key = "k", .value = ""}, R"(MetaSet { id: "s", key: "k", value: "" })"},
      {M::Health{.user_lookup_ok = false}, "Health { user_lookup_ok: false }"},
      {M::GetHealth{}, "GetHealth"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.msg), c.want);
  }
  // Debug text is meant to be joined into larger messages, so it carries no leading or trailing
  // space or newline.
  EXPECT_EQ("unexpected daemon reply: " + debug_text(M::HelloOk{.version = 1}),
            "unexpected daemon reply: HelloOk { version: 1 }");
}

// Standalone records print with no enclosing message, and a default SessionState is Running.
TEST(DebugText, RecordsOnTheirOwn) {
  EXPECT_EQ(debug_text(SessionState{}), "Running");
  EXPECT_EQ(debug_text(SessionState::Exited{.code = -1}), "Exited { code: -1 }");
  EXPECT_EQ(debug_text(SessionState::Exited{.code = -2147483648}), "Exited { code: -2147483648 }");
  EXPECT_EQ(debug_text(SessionEvent::Exited{.id = "s1", .code = 0}), R"(Exited { id: "s1", code: 0 })");
  SessionSpec spec = fixtures::bash_spec();
  spec.argv.reset();
  EXPECT_EQ(debug_text(spec),
            R"(SessionSpec { id: "s2", name: None, cwd: None, argv: None, env: [("LANG", "C")], cols: 80, rows: 24 })");
  SessionInfo info = fixtures::ended_session();
  info.state = SessionState::Running{};
  info.exited_at_ms.reset();
  // Assigned as b then aa, but printed as aa then b, in key order.
  info.meta = {{"b", "2"}, {"aa", "1"}};
  EXPECT_EQ(debug_text(info),
            R"(SessionInfo { id: "s1", name: None, cwd: Some("/tmp"), state: Running, created_at_ms: 1700000000000, )"
            R"(attached_clients: 0, pid: 4242, meta: {"aa": "1", "b": "2"}, exited_at_ms: None })");
}

TEST(DebugText, QuotingOfTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, with 'quotes'", R"("plain text, with 'quotes'")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},             // other controls
      {"\xC2\x85", R"("\u{85}")"},                             // C1 control
      {"e\xCC\x81", R"("e\u{301}")"},                          // combining acute (Mn)
      {"\xE0\xA4\x83", R"("\u{903}")"},                        // spacing mark (Mc)
      {"\xE2\x83\x9D", R"("\u{20dd}")"},                       // enclosing circle (Me)
      {"\xC2\xAD\xE2\x80\x8B", R"("\u{ad}\u{200b}")"},         // format (Cf)
      {"a b\xC2\xA0" "c\xE3\x80\x80", R"("a b\u{a0}c\u{3000}")"}, // separators other than space
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},   // line and paragraph separators
      {"\xEE\x80\x80\xF4\x8F\xBF\xBF", R"("\u{e000}\u{10ffff}")"},  // private use, unassigned
      {"\xCD\xB8", R"("\u{378}")"},                            // unassigned
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x82\xAC",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      // Bytes that are not UTF-8 stay visible and the text stays one line.
      {"a\xFF" "b", R"("a\xffb")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    // Printed through GoogleTest so that control bytes in the trace are shown escaped.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(quote_text(c.text), c.want);
  }
}

}  // namespace
}  // namespace quorl::proto::control
