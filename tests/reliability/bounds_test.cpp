// What a buggy script or a hostile program's output used to do to the built
// daemon, each of which left it unusable for every client: a terminal size of
// 65,535 x 65,535, metadata, names and directories without limit, a ledger
// too large for a frame, a screen whose replay is larger than a frame, and
// connections that each sent most of a 16 MiB frame. The daemon now clamps,
// refuses, trims, degrades or answers "reply-too-large", and gives memory back.
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/spawn.hpp"
#include "daemon/limits.hpp"
#include "daemon/outq.hpp"
#include "daemon_process.hpp"
#include "reliability.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;
using daemon::limits::max_cols;
using daemon::limits::max_rows;

constexpr std::size_t mib = 1 << 20;

// The built client against this daemon: its exit status and standard output.
struct Cli {
  int status;
  std::string out;
  std::string err;
};

Cli run_cli(const DaemonProcess& d, std::vector<std::string> args) {
  std::vector<std::string> argv = {QUORL_SESSION_BIN, "--runtime-dir", d.runtime_dir().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::run_captured(QUORL_SESSION_BIN, argv);
  if (!run) {
    ADD_FAILURE() << run.error().to_string();
    return {-1, "", ""};
  }
  const int status = WIFEXITED(run->status.wait_status) ? WEXITSTATUS(run->status.wait_status) : -1;
  return {status, run->stdout_bytes, run->stderr_bytes};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A program that prints its terminal's size (as `stty size` does) at start and
// after every change.
std::vector<std::string> size_reporter() {
  return {"/bin/sh", "-c", "trap 'stty size' WINCH; stty size; while :; do sleep 1; done"};
}

TEST(Bounds, TerminalSizesAreClampedForNewAttachAndResize) {
  DaemonProcess d;
  const std::string id = unique_prefix("huge") + "s";
  auto c = d.client();
  // New at the largest size a u16 holds.
  ASSERT_TRUE(create(c, argv_spec(id, size_reporter(), 65535, 65535)));
  const std::string clamped = std::to_string(max_rows) + " " + std::to_string(max_cols);

  Transcript t;
  c.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 65535, .rows = 65535});
  EXPECT_TRUE(read_until(c, t, [&](const Transcript& s) { return seen_anywhere(s, clamped); })) << t.shape();
  // A real size, then the largest again: the program sees each, the second clamped.
  c.send(ControlMsg::Resize{.cols = 100, .rows = 50});
  EXPECT_TRUE(read_until(c, t, [&](const Transcript& s) { return output_contains(s, "50 100"); })) << t.shape();
  c.send(ControlMsg::Resize{.cols = 65535, .rows = 65535});
  EXPECT_TRUE(read_until(c, t, [&](const Transcript& s) {
    const auto out = s.output();
    const auto small = out.find("50 100");
    return small != std::string::npos && out.find(clamped, small) != std::string::npos;
  })) << t.shape();

  EXPECT_TRUE(d.alive());
  EXPECT_LT(d.peak_rss_kib(), 300 * 1024u) << "peak resident KiB";
  EXPECT_NE(d.log().find("quorl-sessiond: terminal size 65535x65535 for session \"" + id + "\" clamped to " +
                         std::to_string(max_cols) + "x" + std::to_string(max_rows)),
            std::string::npos)
      << d.log();
  EXPECT_EQ(code_of(request_attached(c, ControlMsg::GetHealth{})), "Health");
}

TEST(Bounds, MetadataPastItsCapsIsRefusedWhileListingKeepsWorking) {
  DaemonProcess d;
  const std::string id = unique_prefix("meta") + "s";
  auto c = d.client();
  ASSERT_TRUE(create(c, argv_spec(id, {"/bin/sleep", "1000"})));
  // 1,200 distinct 4 KiB values, as the script that broke `ls` did.
  std::size_t accepted = 0;
  std::map<std::string, std::size_t> refusals;
  for (int i = 0; i < 1200; ++i) {
    const auto reply =
        c.request(ControlMsg::MetaSet{.id = id, .key = "key" + std::to_string(1000 + i), .value = std::string(4096, 'v')});
    if (reply.kind() == ControlMsg::Kind::MetaOk) {
      ++accepted;
    } else if (const auto* e = reply.get_if<ControlMsg::Err>()) {
      ++refusals[e->code + ": " + e->msg];
    }
  }
  EXPECT_EQ(accepted, 7u);
  EXPECT_EQ(refusals, (std::map<std::string, std::size_t>{
                          {"meta-too-large: meta is capped at 32768 bytes of keys and values per session", 1193}}));
  // Small entries stop at the number of entries instead.
  const std::string small_id = unique_prefix("meta") + "small";
  ASSERT_TRUE(create(c, argv_spec(small_id, {"/bin/sleep", "1000"})));
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(code_of(c.request(ControlMsg::MetaSet{.id = small_id, .key = "k" + std::to_string(i), .value = "v"})),
              "MetaOk");
  }
  EXPECT_EQ(c.request(ControlMsg::MetaSet{.id = small_id, .key = "one-more", .value = "v"}),
            ControlMsg(ControlMsg::Err{.code = "meta-too-large", .msg = "meta is capped at 64 entries per session"}));

  for (const auto& args : {std::vector<std::string>{"ls"}, {"ls", "--all"}, {"ls", "--all", "--json"}, {"meta", "get", id}}) {
    SCOPED_TRACE(args.back());
    const Cli run = run_cli(d, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(args[0] == "meta" ? "key1000=" : id), std::string::npos) << run.out.substr(0, 500);
  }
  EXPECT_TRUE(eventually([&] {
    const auto records = ledger_file(d.state_dir());
    return records && records->size() == 2;
  }));
  EXPECT_LT(std::filesystem::file_size(d.state_dir() / "sessions.json"), 64 * 1024u);
}

TEST(Bounds, OversizedNamesAndWorkingDirectoriesAreRefused) {
  DaemonProcess d;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"a 2,000-byte name", {"new", "--name", std::string(2000, 'n'), "--argv", "/bin/sleep", "--argv", "1000"},
       "quorl-session: daemon error [spawn-failed]: a session name is capped at 1024 bytes (this one has 2000)\n"},
      {"a 5,001-byte directory", {"new", "--cwd", "/" + std::string(5000, 'c'), "--argv", "/bin/sleep"},
       "quorl-session: daemon error [spawn-failed]: a working directory is capped at 4096 bytes (this one has "
       "5001)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Cli run = run_cli(d, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message);
  }
  // A megabyte, past what a command line can carry, straight over the socket.
  auto client = d.client();
  auto spec = argv_spec("mb-name", {"/bin/sleep", "1000"});
  spec.name = std::string(mib, 'n');
  EXPECT_EQ(client.request(ControlMsg::New{.spec = spec}),
            ControlMsg(ControlMsg::Err{.code = "spawn-failed",
                                       .msg = "a session name is capped at 1024 bytes (this one has 1048576)"}));
  EXPECT_EQ(client.request(ControlMsg::ListAll{}), ControlMsg(ControlMsg::ListAllOk{}));
  EXPECT_TRUE(d.zombies().empty());
}

TEST(Bounds, AnOlderDaemonsOversizedLedgerLoadsAndIsTrimmed) {
  DaemonProcess d;
  EXPECT_EQ(d.sigkill(), "signal 9");
  // What an older daemon could leave: one session with 4,200 values of 4 KiB
  // (17 MB alone), one with a 1 MB name, and 1,000 ended sessions of 5 KB.
  const std::uint64_t now = daemon::ledger::now_unix_ms();
  std::vector<SessionInfo> records;
  SessionInfo crowded;
  crowded.id = "crowded";
  crowded.state = SessionState::Exited{.code = 0};
  crowded.exited_at_ms = now - 1000;
  for (int i = 0; i < 4200; ++i) crowded.meta.emplace("k" + std::to_string(10000 + i), std::string(4096, 'v'));
  records.push_back(crowded);
  SessionInfo named = crowded;
  named.id = "named";
  named.meta.clear();
  named.name = std::string(mib, 'n');
  records.push_back(named);
  for (int i = 0; i < 1000; ++i) {
    SessionInfo r;
    r.id = "ended-" + std::to_string(1000 + i);
    r.state = SessionState::Exited{.code = 0};
    r.cwd = std::string(4000, 'c');
    r.meta = {{"note", std::string(1000, 'x')}};
    r.exited_at_ms = now - 600'000 + static_cast<std::uint64_t>(i);  // the higher, the newer
    records.push_back(r);
  }
  {
    std::ofstream out(d.state_dir() / "sessions.json", std::ios::binary);
    out << proto::control::sessions_to_json_pretty(records);
  }
  ASSERT_GT(std::filesystem::file_size(d.state_dir() / "sessions.json"), 20 * mib);

  d.start();
  EXPECT_NE(d.log().find("quorl-sessiond: brought ledger " + (d.state_dir() / "sessions.json").string() +
                         " within bounds: 2 record(s) cut to the caps, "),
            std::string::npos)
      << d.log();
  const Cli all = run_cli(d, {"ls", "--all", "--json"});
  ASSERT_EQ(all.status, 0) << all.err << "the daemon's log:\n" << d.log();
  auto listed = proto::control::sessions_from_json(all.out.substr(0, all.out.size() - 1));
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, SessionInfo> by_id;
  for (auto& r : *listed) by_id.emplace(r.id, r);
  // The oldest ended sessions made room; the newest stayed, and so did the
  // two cut down to the caps (they ended last).
  EXPECT_FALSE(by_id.contains("ended-1000"));
  EXPECT_TRUE(by_id.contains("ended-1999"));
  ASSERT_TRUE(by_id.contains("crowded") && by_id.contains("named"));
  EXPECT_EQ(by_id.at("crowded").meta.size(), 7u);
  EXPECT_EQ(by_id.at("named").name, std::nullopt);
  // Rewritten at once, within the budget.
  EXPECT_LE(std::filesystem::file_size(d.state_dir() / "sessions.json"), daemon::limits::records_budget_bytes);
}

// Cells of `cols` x `rows` whose hyperlinks alternate between two links of
// `link_bytes`, the text of each row being "r<row>:" and letters, the last row
// ending in `marker`.
std::string hyperlink_screen(int cols, int rows, std::size_t link_bytes, const std::string& marker) {
  const std::string links[2] = {"\x1b]8;;http://a/" + std::string(link_bytes, 'a') + "\x1b\\",
                                "\x1b]8;;http://b/" + std::string(link_bytes, 'b') + "\x1b\\"};
  std::string out;
  for (int r = 0; r < rows; ++r) {
    std::string text = "r" + std::to_string(r) + ":";
    while (static_cast<int>(text.size()) < cols) text += static_cast<char>('a' + text.size() % 26);
    if (r == rows - 1) text.replace(text.size() - marker.size(), marker.size(), marker);
    for (int c = 0; c < cols; ++c) {
      out += links[c % 2];
      out += text[static_cast<std::size_t>(c)];
    }
  }
  return out + "\x1b]8;;\x1b\\";
}

// How long a screen of megabytes may take to be fed, or its replay to come: a
// hang guard, which grows in the sanitizer trees as every wait does.
constexpr auto large_screen_limit = 60s;

// Creates a session that shows `file` and then waits, and waits until the
// file has been written: the program is `sleep` then.
SessionInfo show_file(DaemonProcess& d, const std::string& id, const std::string& file, std::uint16_t cols,
                      std::uint16_t rows) {
  auto c = d.client();
  const auto info = create(c, argv_spec(id, {"/bin/sh", "-c", "cat " + file + "; exec sleep 1000"}, cols, rows));
  EXPECT_TRUE(info.has_value());
  if (!info) return {};
  EXPECT_TRUE(eventually(
      [&] { return read_text_file("/proc/" + std::to_string(info->pid) + "/comm") == "sleep\n"; },
      large_screen_limit));
  return *info;
}

// The transcript of the first attach whose replay `done` accepts (the last
// bytes the program wrote may still be on their way); nullopt after the deadline.
// A replay that is slow to come is waited for, not asked for again: rendering
// these screens takes long under the sanitizers, and each attach is logged.
std::optional<Transcript> attach_until(DaemonProcess& d, const std::string& id, std::uint16_t cols, std::uint16_t rows,
                                       const std::function<bool(const Transcript&)>& done) {
  std::optional<Transcript> got;
  eventually(
      [&] {
        auto c = d.client();
        c.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = cols, .rows = rows});
        Transcript t;
        if (!read_until(c, t, [](const Transcript& s) { return s.count(FrameType::Replay) == 1; }, large_screen_limit)) {
          return false;
        }
        if (!done(t)) return false;
        got = std::move(t);
        return true;
      },
      large_screen_limit);
  return got;
}

// The screen: 400 x 100 cells, each with a 2 KB hyperlink that differs
// from its neighbour's, about 80 MB of replay in full.
TEST(Bounds, AScreenOfHyperlinksAttachesAndShowsItsText) {
  // Written before the daemon starts, which would leave after 30 idle seconds.
  TempDir files;
  const std::string file = (files.path() / "links").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << hyperlink_screen(400, 100, 2000, "END-OF-SCREEN");
  }
  DaemonProcess d;
  const std::string id = unique_prefix("links") + "s";
  show_file(d, id, file, 400, 100);
  const auto t = attach_until(d, id, 400, 100, [](const Transcript& s) { return seen_anywhere(s, "END-OF-SCREEN"); });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->items.front().control.has_value());
  EXPECT_EQ(code_of(*t->items.front().control), "AttachOk");
  const std::string replay = t->screen_and_output();
  EXPECT_LE(replay.size(), daemon::outq::frame_payload_limit_bytes);
  EXPECT_EQ(replay.find("\x1b]8;"), std::string::npos) << "hyperlinks go first";
  // Every row's text, in order.
  const std::string text = plain_text(replay);
  std::size_t at = 0;
  for (int r = 0; r < 100; ++r) {
    const std::string head = "\nr" + std::to_string(r) + ":";
    at = r == 0 ? text.find(head.substr(1)) : text.find(head, at);
    ASSERT_NE(at, std::string::npos) << "row " << r << " in " << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }
  EXPECT_TRUE(d.alive());
  EXPECT_EQ(d.log(), "");
}

// A screen whose text alone is over what a frame may carry: 560 x 480 cells of
// a letter and fifteen four-byte combining marks, 61 bytes each. The attach is
// answered, the log says why, and the connection goes on.
TEST(Bounds, AReplayThatCannotFitEvenAsTextIsAnsweredReplyTooLarge) {
  TempDir files;
  const std::string file = (files.path() / "marks").string();
  {
    std::string cell = "a";
    for (int i = 0; i < 15; ++i) cell += "\xf3\xa0\x84\x80";  // U+E0100, a variation selector
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 560 * 480; ++i) out << cell;
  }
  DaemonProcess d;
  const std::string id = unique_prefix("marks") + "s";
  show_file(d, id, file, 560, 480);
  const auto t = attach_until(d, id, 560, 480, [](const Transcript& s) {
    for (const auto& c : s.controls()) {
      if (code_of(c) == "reply-too-large") return true;
    }
    return false;
  });
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->items.size(), 3u) << t->shape();
  EXPECT_EQ(code_of(*t->items[0].control), "AttachOk");
  const auto* refusal = t->items[1].control->get_if<ControlMsg::Err>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_TRUE(refusal->msg.starts_with("the replay is ")) << refusal->msg;
  EXPECT_TRUE(refusal->msg.ends_with(" bytes even as plain text, over the 15728640-byte limit of one frame"))
      << refusal->msg;
  EXPECT_EQ(t->items[2].type, FrameType::Replay);
  EXPECT_TRUE(t->items[2].payload.empty());
  EXPECT_EQ(count_of(d.log(), "quorl-sessiond: replay too large for " + id + ": " + refusal->msg +
                                  "; answered reply-too-large\n"),
            1u)
      << d.log().substr(0, 2000);
  EXPECT_TRUE(d.alive());
}

// Sixty connections that each send most of a 16 MiB frame and close, ten at a
// time: the frame buffers go back to the system, and the idle daemon returns
// to about its starting size.
TEST(Bounds, HalfSentLargestFramesGiveTheirMemoryBack) {
  DaemonProcess d;
  const std::size_t start_kib = d.rss_kib();
  const auto head = proto::frame::encode_head(FrameType::Control, proto::frame::max_frame_len - 1);
  const std::vector<std::uint8_t> most(15 * mib, 0xa5);
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 10; ++i) {
      senders.emplace_back([&] {
        auto c = DaemonTestClient::connect(d.socket());
        send_quietly(c.fd(), head);
        send_quietly(c.fd(), most);
      });
    }
    for (auto& s : senders) s.join();
  }
  EXPECT_TRUE(d.alive());
  EXPECT_TRUE(eventually([&] { return d.rss_kib() <= start_kib + 64 * 1024; }, 30s))
      << "started at " << start_kib << " KiB, now " << d.rss_kib() << " KiB";
  EXPECT_TRUE(d.answers());
}

}  // namespace
}  // namespace quorl::test
