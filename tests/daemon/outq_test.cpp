/*
 * Tests OutQueue, the queue of outgoing frames for one connection, and the writer that drains it
 * onto a socket. A scripted table drives push, push_replay, pop and finish against a hand-advanced
 * clock. It checks the 16 MiB hard limit on pending bytes, and the soft rule that refuses pushes
 * once counted bytes have stayed above 1 MiB for two seconds; fell_behind says whether a limit
 * killed the queue. The Writer fixture joins a socketpair, runs run_writer detached on the daemon
 * end, and reads what the client receives. The last tests cover watch_socket, through which
 * push_output sends straight to an idle socket.
 */
#include "daemon/outq.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

namespace quorl::daemon::outq {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = 1'048'576;

// A hand-driven clock for the soft-limit rule.
struct FakeClock {
  Clock::time_point now = Clock::time_point() + 1h;
};

// Steps of a queue script: each checks what the queue answers.
struct Push {
  // Payload size of an Output frame, and whether push is expected to accept it; Replay does the
  // same through push_replay.
  std::size_t bytes;
  bool accepted;
};
struct Replay {
  std::size_t bytes;
  bool accepted;
};
struct Advance {
  std::chrono::milliseconds by;
};
struct Pop {
  std::size_t bytes;  // the payload size the writer gets
};
struct PopEnds {};  // the writer is told to end
struct Finish {};
using Step = std::variant<Push, Replay, Advance, Pop, PopEnds, Finish>;

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool fell_behind;  // at the end: dead of a limit, which the daemon logs
};

// Worked numbers: 16 MiB - 10 replayed plus 10 pushed is exactly 16 MiB and passes; one more byte
// kills the queue, after which even an empty push is refused and pop ends. For the soft rule, 1
// MiB starts no clock; 1 MiB + 1 starts it at T, a push at T + 1999 ms passes and one at T + 2000
// ms is refused. Replays are left out of the soft count, so 8 MiB replayed plus 1 MiB pushed
// starts no clock. Popping back to 1 MiB or less clears it.
const Case cases[] = {
    {"hard limit: exactly 16 MiB pending is accepted, one byte more kills",
     {Replay{16 * MiB - 10, true}, Push{10, true}, Push{1, false}, Push{0, false}, PopEnds{}}, true},
    {"hard limit applies to a replay too",
     {Push{MiB, true}, Replay{15 * MiB, true}, Replay{1, false}, Push{1, false}}, true},
    {"soft limit: at 1 MiB no clock; above starts it; refused after two whole seconds",
     {Push{MiB, true}, Push{1, true}, Advance{1999ms}, Push{1, true}, Advance{1ms}, Push{1, false},
      Push{0, false}}, true},
    {"soft limit: a push that stays at or below 1 MiB is judged by nothing but the hard limit",
     {Push{MiB, true}, Push{1, true}, Pop{MiB}, Advance{5s}, Push{10, true}}, false},
    {"a replay does not start the clock and does not count for the soft limit",
     {Replay{8 * MiB, true}, Push{MiB, true}, Advance{10s}, Push{1, true}, Advance{1s}, Push{1, true},
      Advance{1s}, Push{1, false}}, true},
    {"catching up clears the clock; a later excess gets a fresh two seconds",
     {Push{MiB, true}, Push{1, true}, Advance{1500ms}, Pop{MiB}, Advance{5s}, Push{MiB, true}, Advance{1999ms},
      Push{1, true}, Advance{1ms}, Push{1, false}}, true},
    {"the writer's pop, not the write, lowers the count",
     {Push{MiB, true}, Push{1, true}, Pop{MiB}, Pop{1}, Advance{3s}, Push{MiB, true}}, false},
    {"finish: queued frames still come out in order, later pushes are refused",
     {Push{3, true}, Replay{0, true}, Push{5, true}, Finish{}, Push{1, false}, Replay{1, false}, Pop{3}, Pop{0},
      Pop{5}, PopEnds{}}, false},
    {"a dead queue hands nothing more to the writer",
     {Push{3, true}, Replay{16 * MiB, false}, PopEnds{}}, true},
};

TEST(OutQueue, ScriptedLimits) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // The lambda captures clock by reference, so Advance steps move the queue's notion of now.
    OutQueue q([&clock] { return clock.now; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (const auto* push = std::get_if<Push>(&step)) {
        // Only the size of the payload matters here.
        EXPECT_EQ(q.push(FrameType::Output, std::vector<std::uint8_t>(push->bytes, 'x')), push->accepted);
      } else if (const auto* replay = std::get_if<Replay>(&step)) {
        EXPECT_EQ(q.push_replay(std::vector<std::uint8_t>(replay->bytes, 'r')), replay->accepted);
      } else if (const auto* advance = std::get_if<Advance>(&step)) {
        clock.now += advance->by;
      } else if (const auto* pop = std::get_if<Pop>(&step)) {
        auto frame = q.pop();
        // An ASSERT failure returns from the whole test, so the remaining cases do not run.
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->bytes.size(), pop->bytes);
      } else if (std::holds_alternative<PopEnds>(step)) {
        EXPECT_FALSE(q.pop().has_value());
      } else if (std::holds_alternative<Finish>(step)) {
        q.finish();
      }
    }
    EXPECT_EQ(q.fell_behind(), c.fell_behind);
  }
}

TEST(OutQueue, PopKeepsKindsAndOrder) {
  OutQueue q;
  ASSERT_TRUE(q.push(FrameType::Control, {1}));
  ASSERT_TRUE(q.push_replay({2, 2}));
  ASSERT_TRUE(q.push(FrameType::Output, {3, 3, 3}));
  q.finish();
  // Frames come out in push order; replay frames are the only kind not counted toward the limits.
  const std::vector<std::pair<FrameType, bool>> want = {
      {FrameType::Control, true}, {FrameType::Replay, false}, {FrameType::Output, true}};
  for (const auto& [kind, counted] : want) {
    auto frame = q.pop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, kind);
    EXPECT_EQ(frame->counted, counted);
  }
  // Once finished and drained, pop returns nothing, which is how the writer learns to end.
  EXPECT_FALSE(q.pop().has_value());
}

// The writer over a real socket pair.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_.reset(sv[0]);
    daemon_side_.reset(sv[1]);
    // The 10 s receive timeout makes recv in read_all fail instead of blocking forever if the
    // writer stalls.
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void start_writer() {
    // The writer gets its own shared_ptr to the queue and takes ownership of the daemon end of the
    // socket.
    std::thread(run_writer, queue_, std::move(daemon_side_)).detach();
  }
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(client_.get(), buf, sizeof buf, 0);
      // 0 is end of stream and a negative value a timeout or error; either ends the read.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::shared_ptr<OutQueue> queue_ = std::make_shared<OutQueue>();
  base::UniqueFd client_;
  base::UniqueFd daemon_side_;
};

TEST_F(Writer, WritesFramesInOrderThenShutsDownAfterFinish) {
  start_writer();
  ASSERT_TRUE(queue_->push(FrameType::Control, {0xA1}));
  ASSERT_TRUE(queue_->push_replay({}));  // an empty replay: length 1, type 4
  ASSERT_TRUE(queue_->push(FrameType::Output, {'h', 'i'}));
  queue_->finish();
  // Each frame is a 4-byte little-endian length that counts the type byte plus the payload, then
  // the type byte, then the payload: 6 + 5 + 7 = 18 bytes.
  EXPECT_EQ(read_all(), std::string("\x02\x00\x00\x00\x01\xA1"
                                    "\x01\x00\x00\x00\x04"
                                    "\x03\x00\x00\x00\x03hi",
                                    18));
  EXPECT_TRUE(queue_->is_dead());
  EXPECT_FALSE(queue_->push(FrameType::Output, {'x'}));
}

TEST_F(Writer, LargeFrameArrivesWhole) {
  start_writer();
  std::vector<std::uint8_t> big(3 * MiB);
  // The multiplier makes the bytes vary, so a lost or reordered chunk changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(queue_->push_replay(big));
  queue_->finish();
  const std::string got = read_all();
  // The 5-byte head comes before the payload.
  ASSERT_EQ(got.size(), big.size() + 5);
  EXPECT_EQ(got.substr(5), std::string(big.begin(), big.end()));
}

TEST_F(Writer, ClosedClientKillsTheQueue) {
  // The client end is closed before the writer starts.
  client_.reset();
  start_writer();
  // The first write fails (EPIPE, never SIGPIPE); the queue dies and refuses.
  ASSERT_TRUE(queue_->push(FrameType::Output, {'x'}));
  // The writer finds the failure on its own thread, so the test waits up to 10 s for it.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!queue_->is_dead() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(queue_->is_dead());
  EXPECT_FALSE(queue_->fell_behind()) << "a closed client is not a slow one";
  EXPECT_FALSE(queue_->push(FrameType::Output, {'y'}));
}

TEST_F(Writer, QueueThatDiesWhileItsWriterIsBlockedShutsTheSocketAtOnce) {
  // A queue that died while its writer was blocked on a client that reads
  // nothing kept the connection (and what it held) until the 30-second write
  // limit ran out.
  start_writer();
  // 8 MiB is more than the socket buffers hold, so the writer blocks partway through the frame.
  ASSERT_TRUE(queue_->push_replay(std::vector<std::uint8_t>(8 * MiB, 'r')));
  // The writer is in the middle of the frame, blocked on the full socket.
  const auto writing = [&] {
    int pending = 0;
    // Unread bytes on the client mean the writer has begun sending.
    return ::ioctl(client_.get(), FIONREAD, &pending) == 0 && pending > 0;
  };
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!writing() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(writing());
  // Over the hard limit (the frame being written no longer counts): the queue dies.
  EXPECT_FALSE(queue_->push_replay(std::vector<std::uint8_t>(hard_limit_bytes + 1, 'x')));
  // POLLRDHUP on the client means the daemon end was shut down; the wait is capped at 10 s.
  pollfd p{client_.get(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_NE(p.revents & POLLRDHUP, 0);
}

TEST_F(Writer, KilledQueueShutsTheSocketWithoutWritingTheRest) {
  ASSERT_TRUE(queue_->push(FrameType::Output, {'a'}));
  // Killed before any writer runs, so the queued 'a' must never reach the socket.
  queue_->kill();
  start_writer();
  EXPECT_EQ(read_all(), "");
}

// Live output skips the writer thread while nothing else is on its way: these
// watch the socket without starting a writer, as the writer does when it starts.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  return bytes;
}

std::string output_frame(const std::vector<std::uint8_t>& payload) {
  // The bytes the client should see for one Output frame: the encoded head followed by the
  // payload.
  const auto head = proto::frame::encode_head(FrameType::Output, payload.size());
  return std::string(head.begin(), head.end()) + std::string(payload.begin(), payload.end());
}

TEST_F(Writer, OutputToAnIdleConnectionIsSentWithoutTheWriter) {
  // The queue gets the socket to send on directly, with no writer thread running.
  queue_->watch_socket(daemon_side_.get());
  const auto bytes = pattern(300);
  OutputChunk chunk(bytes);
  ASSERT_TRUE(queue_->push_output(chunk));
  // 300 bytes of payload plus the 5-byte head; MSG_WAITALL waits for all 305 or the timeout.
  std::string got(305, '\0');
  ASSERT_EQ(::recv(client_.get(), got.data(), got.size(), MSG_WAITALL), 305);
  EXPECT_EQ(got, output_frame(bytes));
  queue_->forget_socket();
}

TEST_F(Writer, WhatASocketCannotTakeAtOnceIsWrittenWholeBeforeLaterFrames) {
  const int small = 4096;
  // A 4096-byte send buffer cannot take 512 KiB at once, so the rest of the first frame stays
  // queued.
  ASSERT_EQ(::setsockopt(daemon_side_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  queue_->watch_socket(daemon_side_.get());
  const auto big = pattern(512 * 1024);
  OutputChunk first(big);
  ASSERT_TRUE(queue_->push_output(first));  // more than the socket holds: part of it waits
  ASSERT_TRUE(queue_->push(FrameType::Control, {0xC1}));
  const std::vector<std::uint8_t> tail = {'z'};
  OutputChunk last(tail);
  ASSERT_TRUE(queue_->push_output(last));
  queue_->finish();
  start_writer();
  const std::string got = read_all();
  // The first frame must arrive whole, before the Control frame and the tail, with nothing
  // interleaved into it.
  EXPECT_TRUE(got == output_frame(big) + std::string("\x02\x00\x00\x00\x01\xC1", 6) + output_frame(tail))
      << got.size() << " bytes";
}

TEST_F(Writer, DirectSendToAClosedClientKillsTheQueue) {
  client_.reset();
  queue_->watch_socket(daemon_side_.get());
  const std::vector<std::uint8_t> bytes = {'x'};
  OutputChunk chunk(bytes);
  // The failed direct send kills the queue at once, and push_output reports it by returning false.
  EXPECT_FALSE(queue_->push_output(chunk));
  EXPECT_TRUE(queue_->is_dead());
  EXPECT_FALSE(queue_->fell_behind()) << "a closed client is not a slow one";
  EXPECT_FALSE(queue_->push(FrameType::Output, {'y'}));
  queue_->forget_socket();
}

}  // namespace
}  // namespace quorl::daemon::outq
