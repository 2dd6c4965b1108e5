// Clients that read slowly, not at all, or come and go in the middle of a
// session's output, and clients that type more than a session reads.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include "daemon_process.hpp"
#include "reliability.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

// The client's output frames after its replay, checked line by line as they
// come: a counting program's numbers must follow each other without a gap.
class CountingReader {
 public:
  explicit CountingReader(DaemonTestClient client) : client_(std::move(client)) {}

  // Reads until the stream ends or `stop` is set.
  void run(const std::atomic<bool>& stop) {
    bool replay_seen = false;
    bool first_line = true;
    std::string pending;
    while (!stop.load()) {
      auto frame = client_.read_frame();
      if (!frame) {
        const auto* io = frame.error().io_error();
        if (io != nullptr && (io->kind() == base::IoErrorKind::WouldBlock || io->kind() == base::IoErrorKind::TimedOut)) {
          continue;
        }
        ended_ = true;
        return;
      }
      if (frame->type == FrameType::Replay) replay_seen = true;
      if (frame->type != FrameType::Output || !replay_seen) continue;
      pending.append(frame->payload.begin(), frame->payload.end());
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::exchange(first_line, false)) continue;  // began before this client did
        take(line);
      }
      pending.erase(0, start);
    }
  }

  [[nodiscard]] std::uint64_t lines() const { return lines_.load(); }
  [[nodiscard]] bool ended() const { return ended_.load(); }
  [[nodiscard]] std::string fault() {
    std::lock_guard lock(mutex_);
    return fault_;
  }

 private:
  void take(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!fault_.empty()) return;
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
      fault_ = "not a number: \"" + line + "\"";
      return;
    }
    const auto n = std::stoull(line);
    if (last_ && n != *last_ + 1) fault_ = "after " + std::to_string(*last_) + " came " + line;
    last_ = n;
    ++lines_;
  }

  DaemonTestClient client_;
  std::mutex mutex_;
  std::string fault_;
  std::optional<std::uint64_t> last_;
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<bool> ended_{false};  // set by the reading thread, read by the test
};

// A connection that has sent Attach and read its AttachOk.
DaemonTestClient attached(DaemonProcess& d, const std::string& id) {
  auto c = d.client();
  c.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
  const auto ok = c.read_control();
  EXPECT_EQ(ok.kind(), ControlMsg::Kind::AttachOk) << proto::control::debug_text(ok);
  return c;
}

// Whether the daemon has shut its end of the connection, without reading
// anything of what it still holds for us.
bool peer_has_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST(Readers, SlowAndStalledReadersAreCutWhileAFastOneKeepsReceiving) {
  // A reader that stopped reading was cut only when its writer's 30-second
  // write limit ran out: its connection and queued output stayed until then.
  DaemonProcess d;
  const std::string id = unique_prefix("flood") + "s";
  auto control = d.client();
  ASSERT_TRUE(create(control, argv_spec(id, counting_program(2000, "0.005"))));
  const auto rss_before = d.rss_kib();

  std::atomic<bool> stop{false};
  CountingReader fast(attached(d, id));
  std::thread fast_thread([&] { fast.run(stop); });
  ASSERT_TRUE(eventually([&] { return fast.lines() > 10'000; }, 20s)) << fast.fault();

  // 50 KB/s: 5,000 bytes every 100 ms.
  auto slow = attached(d, id);
  std::atomic<bool> slow_closed{false};
  std::thread slow_thread([&] {
    std::vector<char> buf(5000);
    for (;;) {
      const ssize_t n = ::recv(slow.fd(), buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      std::this_thread::sleep_for(100ms);  // the reader's pace
    }
    slow_closed = true;
  });
  auto stalled = attached(d, id);

  // Both are cut well within the 30 s a blocked write may take; the fast one
  // keeps counting through it all.
  EXPECT_TRUE(eventually([&] { return slow_closed.load(); }, 20s)) << "the slow reader was not cut";
  EXPECT_TRUE(eventually([&] { return peer_has_closed(stalled.fd()); }, 20s)) << "the stalled reader was not cut";
  const auto lines_at_cut = fast.lines();
  EXPECT_TRUE(eventually([&] { return fast.lines() > lines_at_cut + 50'000; }, 20s));
  EXPECT_FALSE(fast.ended());
  EXPECT_EQ(fast.fault(), "");

  // Memory: the scrollback, two queues at their limits and a little more.
  const auto grown_kib = d.peak_rss_kib() - rss_before;
  EXPECT_LT(grown_kib, 96u * 1024) << "KiB grown";

  EXPECT_EQ(control.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  EXPECT_TRUE(eventually([&] { return fast.ended(); }, 20s)) << "the fast reader hears the end";
  stop = true;
  fast_thread.join();
  slow_thread.join();
  EXPECT_EQ(fast.fault(), "");
  // Each cut is told in the log, never a silent close.
  const std::regex cut("quorl-sessiond: client [0-9]+ cut off for " + id + ": it fell too far behind the output\n");
  const std::string log = d.log();
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), cut), std::sregex_iterator()), 2) << log;
  EXPECT_EQ(std::regex_replace(log, cut, ""), "") << log;
}

TEST(Readers, AttachingMidStreamShowsNoGapAndNoDuplicate) {
  // A few lines at a time, each batch read at once; and batches of many lines,
  // each of which takes the daemon several reads.
  const struct {
    const char* name;
    int batch;
  } cases[] = {{"short writes", 50}, {"bulk writes", 2000}};
  DaemonProcess d;
  auto control = d.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = unique_prefix("count") + "s" + std::to_string(c.batch);
    ASSERT_TRUE(create(control, argv_spec(id, counting_program(c.batch, "0.005"))));
    {
      // Until the screen is full: before that a replay draws the blank rows
      // below the cursor, which the plain text below cannot tell from lines.
      auto first = d.client();
      first.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
      Transcript t;
      ASSERT_TRUE(read_until(first, t, [](const Transcript& s) { return std::ranges::count(s.output(), '\n') > 30; }))
          << t.shape();
    }
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto client = d.client();
      client.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
      Transcript t;
      // The replay, then live output with a few more complete lines.
      std::size_t replay_lines = 0;
      ASSERT_TRUE(read_until(client, t, [&](const Transcript& s) {
        if (s.count(FrameType::Replay) == 0) return false;
        const auto replay =
            plain_text(s.screen_and_output().substr(0, s.screen_and_output().size() - s.output().size()));
        replay_lines = std::ranges::count(replay, '\n');
        return std::ranges::count(s.output(), '\n') >= 3;
      })) << t.shape();
      const std::string text = plain_text(t.screen_and_output());
      const auto counted = check_counting(text);
      EXPECT_EQ(counted.fault, std::nullopt)
          << "replay and output:\n" << text.substr(text.size() > 600 ? text.size() - 600 : 0);
      // The check crossed from the replay into the live output.
      EXPECT_GT(counted.lines + 1, replay_lines);
    }
    EXPECT_EQ(control.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  }
}

TEST(Readers, AThousandAttachAndCloseCyclesLeaveNoClientCounted) {
  DaemonProcess d;
  const std::string id = unique_prefix("cycle") + "s";
  {
    auto control = d.client();
    ASSERT_TRUE(create(control, argv_spec(id, {"/bin/sh", "-c", "echo up; exec sleep 1000"})));
  }
  const Shape baseline_with_session = d.settled_shape();
  constexpr int threads = 4;
  constexpr int cycles_each = 250;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < cycles_each; ++i) {
        auto c = d.client();
        c.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
        const auto ok = c.read_control();
        const auto* info = ok.get_if<ControlMsg::AttachOk>();
        EXPECT_NE(info, nullptr) << proto::control::debug_text(ok);
        if (info == nullptr) return;
        EXPECT_GE(info->info.attached_clients, 1u);
        // Every other client leaves before its replay has come.
        if ((i + w) % 2 == 0) {
          EXPECT_EQ(c.read_frame()->type, FrameType::Replay);
        }
      }
    });
  }
  for (auto& w : workers) w.join();

  auto control = d.client();
  const auto clients_listed = [&] {
    const auto listed = control.request(ControlMsg::List{});
    const auto* ok = listed.get_if<ControlMsg::ListOk>();
    return ok != nullptr && ok->sessions.size() == 1 ? ok->sessions[0].attached_clients : 999u;
  };
  EXPECT_TRUE(eventually([&] { return clients_listed() == 0; })) << clients_listed();
  EXPECT_TRUE(eventually([&] {
    const auto records = ledger_file(d.state_dir());
    return records && records->size() == 1 && (*records)[0].attached_clients == 0;
  })) << read_text_file(d.state_dir() / "sessions.json");
  control.close();
  EXPECT_TRUE(d.returns_to(baseline_with_session));
  EXPECT_EQ(d.log(), "");
}

TEST(Readers, InputBeyondTheBacklogWarnsOncePerConnectionAndTheDaemonAnswers) {
  DaemonProcess d;
  const std::string id = unique_prefix("typing") + "s";
  auto control = d.client();
  // A raw terminal whose program never reads.
  ASSERT_TRUE(create(control, sh_spec(id, "stty raw -echo; echo ready; exec sleep 1000")));
  const auto rss_before = d.rss_kib();
  constexpr int typists = 2;
  constexpr int mib_each = 20;
  std::latch ready(typists);
  std::vector<std::thread> workers;
  for (int w = 0; w < typists; ++w) {
    workers.emplace_back([&] {
      auto c = d.client();
      c.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
      Transcript t;
      EXPECT_TRUE(read_until(c, t, [](const Transcript& s) { return seen_anywhere(s, "ready"); })) << t.shape();
      ready.count_down();
      ready.wait();
      const std::string mib(1 << 20, 'x');
      for (int i = 0; i < mib_each; ++i) send_input(c, mib);
      // Requests are handled in order: this answer comes after every input frame.
      EXPECT_EQ(request_attached(c, ControlMsg::GetHistoryEnabled{}), ControlMsg(ControlMsg::HistoryEnabled{}));
    });
  }
  // Meanwhile another connection is served as usual.
  ready.wait();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(control.request(ControlMsg::List{}).kind(), ControlMsg::Kind::ListOk);
  for (auto& w : workers) w.join();

  const std::string line = "quorl-sessiond: dropping input for session " + id + ": backlog cap reached" +
                           std::string(26, ' ') + "(child not reading its stdin)\n";
  EXPECT_EQ(d.log(), line + line);
  EXPECT_LT(d.peak_rss_kib() - rss_before, 48u * 1024) << "KiB grown";
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
}

// Every resize reflows the scrollback, which takes milliseconds when it is
// full; a client sending them faster than that kept the session busy for
// hours, its input unanswered and `kill` timing out.
TEST(Readers, AFloodOfResizesEndsAtTheLastSizeAndLeavesTheSessionResponsive) {
  DaemonProcess d;
  const std::string id = unique_prefix("reflow") + "s";
  auto control = d.client();
  ASSERT_TRUE(create(control, sh_spec(id, "seq 1 50000; echo filled; exec sh")));
  auto c = d.client();
  c.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
  Transcript t;
  ASSERT_TRUE(read_until(c, t, [](const Transcript& s) { return seen_anywhere(s, "filled"); }, 60s)) << t.shape();
  // Minutes of reflowing, one after the other.
  for (int i = 0; i < 20'000; ++i) {
    c.send(ControlMsg::Resize{.cols = static_cast<std::uint16_t>(i % 2 == 0 ? 40 : 200), .rows = 24});
  }
  c.send(ControlMsg::Resize{.cols = 77, .rows = 21});
  // Typed input goes to the program at once, ahead of resizes the session
  // thread has yet to apply: asked again until the last size has arrived.
  bool sized = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!sized && std::chrono::steady_clock::now() < deadline) {
    send_input(c, "stty size\n");
    sized = read_until(c, t, [](const Transcript& s) { return output_contains(s, "21 77"); }, 1s);
  }
  EXPECT_TRUE(sized) << [&] {
    const auto all = t.screen_and_output();
    return all.substr(all.size() - std::min<std::size_t>(all.size(), 2000));
  }();
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
}

}  // namespace
}  // namespace quorl::test
