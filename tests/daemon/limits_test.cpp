// The bounds on what clients and programs choose: the terminal size clamp, the
// caps on a record's parts, the cost that the records' budget counts (checked
// against the real encoders), making room by dropping exited records, and
// bringing an older daemon's ledger within the bounds.
#include "daemon/limits.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/cbor_encode.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "support/stderr_capture.hpp"

namespace quorl::daemon::limits {
namespace {

using proto::control::ControlMsg;
using proto::control::SessionSpec;
using proto::control::SessionState;

SessionInfo running(std::string id, std::uint64_t created_at_ms = 1) {
  SessionInfo r;
  r.id = std::move(id);
  r.state = SessionState::Running{};
  r.created_at_ms = created_at_ms;
  return r;
}

SessionInfo exited(std::string id, std::uint64_t exited_at_ms) {
  SessionInfo r = running(std::move(id));
  r.state = SessionState::Exited{.code = 0};
  r.exited_at_ms = exited_at_ms;
  return r;
}

// Control characters that JSON writes as \u00XX, six bytes for one.
constexpr std::string_view six_byte_escapes = "\x01\x02\x03\x04\x05\x06\x07\x0b\x0e\x0f\x10\x11\x12\x13"
                                              "\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";
static_assert(six_byte_escapes.size() == 26);

// Every field at its cap, every text made of `fill` (or, for 'a', of letters),
// every number at its widest.
SessionInfo worst_record(char fill) {
  SessionInfo r;
  r.id = std::string(id_max_bytes, fill);
  r.name = std::string(name_max_bytes, fill);
  r.cwd = std::string(cwd_max_bytes, fill);
  r.state = SessionState::Exited{.code = INT32_MIN};
  r.created_at_ms = UINT64_MAX;
  r.attached_clients = UINT32_MAX;
  r.pid = UINT32_MAX;
  r.exited_at_ms = UINT64_MAX;
  // 64 entries of 512 bytes of keys and values: 32,768 bytes, the cap.
  for (std::size_t i = 0; i < meta_max_entries; ++i) {
    const auto pick = [&](std::size_t n) { return fill == 'a' ? static_cast<char>('a' + n) : six_byte_escapes[n]; };
    std::string key = {pick(i % 26), pick(i / 26)};
    r.meta.emplace(std::move(key), std::string(meta_max_bytes / meta_max_entries - 2, fill));
  }
  return r;
}

TEST(Limits, ClampSize) {
  struct Case {
    TermSize asked, want;
  };
  const Case cases[] = {
      {{0, 0}, {1, 1}},
      {{80, 24}, {80, 24}},
      {{max_cols, max_rows}, {max_cols, max_rows}},
      {{max_cols + 1, 5}, {max_cols, 5}},
      {{7, max_rows + 1}, {7, max_rows}},
      {{65535, 65535}, {max_cols, max_rows}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked.cols) + "x" + std::to_string(c.asked.rows));
    EXPECT_EQ(clamp_size(c.asked), c.want);
  }
}

TEST(Limits, ClampLogWritesOneLineAndCountsTheRestUntilTheInterval) {
  test::StderrCapture err;
  ClampLog log;
  EXPECT_EQ(log.clamp("a", {.cols = 0, .rows = 3}), (TermSize{1, 3}));  // raised, not clamped: no line
  EXPECT_EQ(log.clamp("a", {.cols = 65535, .rows = 65535}), (TermSize{max_cols, max_rows}));
  for (int i = 0; i < 100; ++i) (void)log.clamp("b", {.cols = 9999, .rows = 10});
  EXPECT_EQ(err.stop(), "quorl-sessiond: terminal size 65535x65535 for session \"a\" clamped to 2048x1024\n");
}

TEST(Limits, RecordBytesBoundsEveryEncoding) {
  // The budget's arithmetic holds only if no encoding of a record is larger
  // than what the budget counts for it.
  std::vector<SessionInfo> records = {running("a"), exited("b", 5)};
  SessionInfo texts = running("c");
  texts.name = "a \"quoted\" \\ name";
  texts.cwd = "/tmp/\xc3\xa9t\xc3\xa9";
  texts.meta = {{"k", "v"}, {"", ""}, {"tab\there", "line\nbreak"}};
  records.push_back(texts);
  records.push_back(worst_record('\x01'));  // \u0001: six bytes for one
  records.push_back(worst_record('a'));
  for (const auto& r : records) {
    SCOPED_TRACE(r.id.substr(0, 8));
    const std::vector<SessionInfo> one = {r};
    const std::size_t bytes = record_bytes(r);
    EXPECT_LE(proto::control::sessions_to_json_pretty(one).size(), bytes + 2);
    EXPECT_LE(proto::control::sessions_to_json_compact(one).size(), bytes + 2);
    EXPECT_LE(proto::control::encode_control(ControlMsg::ListAllOk{.sessions = one})->size(), bytes + 64);
  }
  // The figure the budget's comment works with.
  EXPECT_EQ(record_bytes(worst_record('\x01')), 230'656u);

  // A whole ledger, and the largest reply of all: under half a frame.
  ledger::Ledger full;
  for (auto& r : records) full.emplace(r.id, r);
  EXPECT_LE(proto::control::sessions_to_json_pretty(ledger::snapshot_of(full)).size(), ledger_bytes(full));
  EXPECT_LT(records_budget_bytes + 64, proto::frame::max_frame_len / 2);
}

TEST(Limits, SpecCaps) {
  struct Case {
    std::string name;
    SessionSpec spec;
    std::string refusal;  // "" when accepted
  };
  const auto spec = [](std::size_t id, std::size_t name, std::size_t cwd) {
    SessionSpec s;
    s.id = std::string(id, 'i');
    if (name != 0) s.name = std::string(name, 'n');
    if (cwd != 0) s.cwd = std::string(cwd, 'c');
    return s;
  };
  const Case cases[] = {
      {"everything at its cap", spec(249, 1024, 4096), ""},
      {"id over", spec(250, 1, 1), "a session id is capped at 249 bytes (this one has 250)"},
      {"name over", spec(26, 1025, 1), "a session name is capped at 1024 bytes (this one has 1025)"},
      {"1 MB name", spec(26, 1 << 20, 1), "a session name is capped at 1024 bytes (this one has 1048576)"},
      {"cwd over", spec(26, 1, 4097), "a working directory is capped at 4096 bytes (this one has 4097)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refuse_oversized_spec(c.spec).value_or(""), c.refusal);
  }
}

TEST(Limits, MetaCaps) {
  const std::string entry_cap = "meta key is capped at 256 bytes and value at 4096 bytes";
  EXPECT_EQ(refuse_meta_entry(std::string(256, 'k'), std::string(4096, 'v')), std::nullopt);
  EXPECT_EQ(refuse_meta_entry(std::string(257, 'k'), ""), entry_cap);
  EXPECT_EQ(refuse_meta_entry("", std::string(4097, 'v')), entry_cap);

  const std::string entries_cap = "meta is capped at 64 entries per session";
  const std::string bytes_cap = "meta is capped at 32768 bytes of keys and values per session";
  Meta small;
  for (int i = 0; i < 64; ++i) small.emplace("k" + std::to_string(i), "v");
  EXPECT_EQ(refuse_meta_growth(small, "another", "v"), entries_cap);
  EXPECT_EQ(refuse_meta_growth(small, "k7", std::string(4096, 'v')), std::nullopt) << "a replaced key is no new entry";

  // Seven entries of 256 + 4,096 bytes and one of 2,304: exactly the cap.
  Meta big;
  for (const char k : std::string("abcdefg")) big.emplace(std::string(256, k), std::string(4096, 'v'));
  EXPECT_EQ(refuse_meta_growth(big, "h", std::string(2303, 'v')), std::nullopt);
  EXPECT_EQ(refuse_meta_growth(big, "h", std::string(2304, 'v')), bytes_cap);
  // Replacing counts the new value, not both.
  EXPECT_EQ(refuse_meta_growth(big, std::string(256, 'a'), std::string(4096, 'w')), std::nullopt);
}

TEST(Limits, MakeRoomDropsTheOldestExitedRecordsOnlyAsFarAsNeeded) {
  // Records of 1,000,000 bytes each: four fit the budget, five do not.
  const auto sized = [](SessionInfo r) {
    r.meta.emplace("m", "");
    r.name = std::string(1'000'000 - record_bytes(r) - 2, 'n');
    EXPECT_EQ(record_bytes(r), 1'000'000u);
    return r;
  };
  ledger::Ledger l;
  for (auto r : {sized(running("live")), sized(exited("old", 10)), sized(exited("older", 5)),
                 sized(exited("newest", 20))}) {
    l.emplace(r.id, r);
  }
  EXPECT_TRUE(has_room(l, "new", 190'000));
  EXPECT_TRUE(make_room(l, "new", 190'000));
  EXPECT_EQ(l.size(), 4u) << "it fits as things are";

  EXPECT_TRUE(make_room(l, "new", 1'000'000));
  EXPECT_FALSE(l.contains("older"));
  EXPECT_TRUE(l.contains("old") && l.contains("newest") && l.contains("live"));
  l.emplace("new", sized(running("new")));

  // The record being grown does not count against itself.
  EXPECT_TRUE(make_room(l, "live", 1'900'000));
  EXPECT_FALSE(l.contains("old"));
  EXPECT_TRUE(l.contains("newest"));

  // Live records alone leave no room: nothing is dropped.
  l.emplace("live2", sized(running("live2")));
  l.emplace("live3", sized(running("live3")));
  EXPECT_FALSE(has_room(l, "new2", 1'500'000));
  EXPECT_FALSE(make_room(l, "new2", 1'500'000));
  EXPECT_TRUE(l.contains("newest"));
}

TEST(Limits, CutToCapsKeepsWhatFitsInKeyOrder) {
  std::optional<std::string> name = std::string(1025, 'n');
  std::optional<std::string> cwd = "/ok";
  Meta meta;
  meta.emplace("a-too-long-value", std::string(4097, 'v'));
  for (int i = 0; i < 100; ++i) meta.emplace("k" + std::to_string(100 + i), "v");
  EXPECT_TRUE(cut_to_caps(name, cwd, meta));
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(cwd, "/ok");
  ASSERT_EQ(meta.size(), 64u);
  EXPECT_EQ(meta.begin()->first, "k100");
  EXPECT_EQ(meta.rbegin()->first, "k163");

  Meta fine = {{"k", "v"}};
  std::optional<std::string> none;
  EXPECT_FALSE(cut_to_caps(none, none, fine));
}

TEST(Limits, BringWithinBoundsCutsDropsAndSaysSo) {
  ledger::Ledger l;
  SessionInfo long_id = exited(std::string(256, 'x'), 50);
  l.emplace(long_id.id, long_id);
  SessionInfo crowded = running("crowded", 3);
  for (int i = 0; i < 4200; ++i) crowded.meta.emplace("k" + std::to_string(i), std::string(4096, 'v'));
  l.emplace(crowded.id, crowded);
  // 1,000 exited records of about 8 KiB each: over the 4 MiB budget.
  for (int i = 0; i < 1000; ++i) {
    SessionInfo r = exited("e" + std::to_string(1000 + i), static_cast<std::uint64_t>(100 + i));
    r.cwd = std::string(4000, 'c');
    r.name = std::string(1000, 'n');
    r.meta.emplace("m", std::string(3000, 'v'));
    l.emplace(r.id, r);
  }
  SessionInfo run = running("running", 7);
  l.emplace(run.id, run);

  test::StderrCapture err;
  EXPECT_TRUE(bring_within_bounds(l, "/state/sessions.json"));
  const std::string log = err.stop();

  EXPECT_FALSE(l.contains(long_id.id));
  ASSERT_TRUE(l.contains("crowded"));
  EXPECT_EQ(l.at("crowded").meta.size(), 7u) << "seven 4 KiB values fill the bytes cap";
  EXPECT_LE(ledger_bytes(l), records_budget_bytes);
  // The oldest ended records went; the newest and the running one stayed.
  EXPECT_FALSE(l.contains("e1000") || l.contains("e1001"));
  EXPECT_TRUE(l.contains("e1999") && l.contains("running"));
  EXPECT_GT(l.size(), 400u) << "no more than needed went";
  EXPECT_TRUE(log.starts_with("quorl-sessiond: brought ledger /state/sessions.json within bounds: 1 record(s) cut "
                              "to the caps, "))
      << log;
  // The long id is one of the drops, and the line names its cap too.
  EXPECT_TRUE(log.ends_with(" bytes in all, ids at 255 bytes)\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // Within the bounds already: nothing changes and nothing is said.
  test::StderrCapture quiet;
  EXPECT_FALSE(bring_within_bounds(l, "/state/sessions.json"));
  EXPECT_EQ(quiet.stop(), "");
}

}  // namespace
}  // namespace quorl::daemon::limits
