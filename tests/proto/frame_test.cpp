/*
 * Tests the framing layer over Unix socket pairs. A frame is a four-byte little-endian length that
 * counts the type byte plus the payload, then the type byte, then the payload. FrameReader takes
 * exactly one frame per call, so the tests also check which bytes it leaves unread.
 * FrameStreamReader reads ahead into a fixed buffer and can serve a second descriptor while it
 * waits, and FrameWriter lays frames out and refuses oversized ones. Input comes from a Feeder or
 * writer thread, so payloads larger than the socket buffer never block the test, and closing the
 * writing end turns a cut frame into end of file.
 */
#include "proto/frame.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

namespace quorl::proto::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both ends are owned by UniqueFd, so each closes when the pair goes out of scope; resetting one
// end early is how a test gives the other end end of file.
struct SocketPair {
  base::UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Writes `bytes` into one end from a thread (payloads may exceed the socket
// buffer), optionally closing it afterwards; returns the reading end.
class Feeder {
 public:
  // pair_ is built before the constructor body runs, so the thread always finds both ends open;
  // writing starts at once, before any reader exists.
  Feeder(Bytes bytes, bool close_after) {
    thread_ = std::thread([this, bytes = std::move(bytes), close_after] {
      (void)base::write_all(pair_.a.get(), bytes);
      // The end closes only after every byte is written, so the reader sees all of them and then
      // end of file instead of waiting for more.
      if (close_after) pair_.a.reset();
    });
  }
  // Joining first keeps the thread from using pair_ after its descriptors have closed.
  ~Feeder() { finish(); }
  int reader() const { return pair_.b.get(); }
  // Calling this before reading works only when the input fits the socket buffer; larger inputs
  // are read while the thread still writes, and the destructor joins it.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  SocketPair pair_;
  std::thread thread_;
};

// What remains readable on fd without blocking.
Bytes drain(int fd) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    // MSG_DONTWAIT makes recv return -1 at once when nothing is queued, and it returns 0 at end of
    // file; either ends the loop, so an empty result means nothing was pending at that moment.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Each input is one whole frame. For the control frame the length 4 covers the type byte 0x01 and
// three payload bytes; the types are 0x02 for Input, 0x03 for Output and 0x04 for Replay.
struct ValidCase {
  const char* name;
  Bytes input;
  FrameType type;
  Bytes payload;
};
const ValidCase valid_cases[] = {
    {"empty input frame", {0x01, 0, 0, 0, 0x02}, FrameType::Input, {}},
    {"control frame", {0x04, 0, 0, 0, 0x01, 0xA0, 0xA1, 0xA2}, FrameType::Control, {0xA0, 0xA1, 0xA2}},
    {"output", {0x02, 0, 0, 0, 0x03, 'x'}, FrameType::Output, {'x'}},
    {"replay", {0x02, 0, 0, 0, 0x04, 'y'}, FrameType::Replay, {'y'}},
};

struct ErrorCase {
  const char* name;
  Bytes input;
  std::string want;
  Bytes left_unread;
  // Short-read cases need the writing end closed so the reader meets end of file; the other cases
  // keep the socket open and compare the unread rest.
  [[nodiscard]] bool ends() const { return want.find("fill whole") != std::string::npos; }
};
std::vector<ErrorCase> error_cases() {
  // A length of 100 promises 99 payload bytes after the type byte, but only 10 follow.
  Bytes truncated_payload = {100, 0, 0, 0, 0x03};
  truncated_payload.resize(truncated_payload.size() + 10, 'p');
  // left_unread shows how far the reader went before it refused. Length errors leave the type byte
  // unread and unknown types leave the payload unread. For example, one over max reads 0x01000001
  // = 16777217 from the four length bytes and stops, leaving {0x01, 0x02}.
  return {
      {"no byte at all", {}, "proto: io error: failed to fill whole buffer", {}},
      {"two bytes of length", {0x05, 0x00}, "proto: io error: failed to fill whole buffer", {}},
      {"length without type", {0x05, 0, 0, 0}, "proto: io error: failed to fill whole buffer", {}},
      {"payload cut short", truncated_payload, "proto: io error: failed to fill whole buffer", {}},
      {"zero length", {0, 0, 0, 0, 0x01}, "proto: io error: frame length 0 leaves no room for the frame-type byte",
       {0x01}},
      {"one over max", {0x01, 0, 0, 0x01, 0x01, 0x02},
       "proto: frame length 16777217 exceeds max 16777216", {0x01, 0x02}},
      {"max u32", {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "proto: frame length 4294967295 exceeds max 16777216", {0x01}},
      {"type 0", {0x02, 0, 0, 0, 0x00, 'p'}, "proto: unknown frame type byte 0", {'p'}},
      {"type 5", {0x02, 0, 0, 0, 0x05, 'p'}, "proto: unknown frame type byte 5", {'p'}},
      {"type 255", {0x02, 0, 0, 0, 0xFF, 'p'}, "proto: unknown frame type byte 255", {'p'}},
  };
}

TEST(FrameReader, ValidFrames) {
  const auto& cases = valid_cases;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = c.input;
    input.push_back(0xEE);  // the next frame's first byte must stay unread
    Feeder f(input, false);
    f.finish();
    FrameReader r(f.reader());
    auto frame = r.read_frame();
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(frame->payload, c.payload);
    // Only 0xEE is left, so the reader took exactly the frame's bytes and read nothing ahead.
    EXPECT_EQ(drain(f.reader()), Bytes{0xEE});
  }
}

TEST(FrameReader, Errors) {
  const auto cases = error_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ends = c.ends();
    Feeder f(c.input, ends);
    f.finish();
    FrameReader r(f.reader());
    auto frame = r.read_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().to_string(), c.want);
    // When the writer has closed, there is no unread rest to compare.
    if (!ends) {
      EXPECT_EQ(drain(f.reader()), c.left_unread);
    }
  }
}

// The read-ahead reader: the same frames and the same errors, whatever way
// the bytes arrive.
TEST(FrameStreamReader, SameFramesAndErrorsAsTheExactReader) {
  for (const auto& c : valid_cases) {
    SCOPED_TRACE(c.name);
    // The writing end closes after the bytes, so any read the read-ahead reader makes past the
    // frame ends at end of file rather than waiting.
    Feeder f(c.input, true);
    FrameStreamReader r(f.reader());
    auto frame = r.read_frame();
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(frame->payload, c.payload);
  }
  // Leftover bytes are not compared here, since a read-ahead reader may already hold bytes past
  // the point where it failed.
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    Feeder f(c.input, c.ends());
    f.finish();
    auto frame = FrameStreamReader(f.reader()).read_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().to_string(), c.want);
  }
}

TEST(FrameStreamReader, FramesBackToBackByteByByteAndBeyondItsBuffer) {
  // Every valid frame, then a payload five times the buffer, then the frames
  // again: sent in one write, then one byte per write.
  constexpr std::size_t capacity = 64;
  // 5 * 64 + 3 = 323 bytes crosses the 64-byte buffer five times and ends off a boundary. The
  // bytes count up modulo 256, so a misplaced chunk shows.
  Bytes big_payload(5 * capacity + 3);
  for (std::size_t i = 0; i < big_payload.size(); ++i) big_payload[i] = static_cast<std::uint8_t>(i);
  Bytes stream;
  std::vector<std::pair<FrameType, Bytes>> want;
  const auto add_all = [&] {
    for (const auto& c : valid_cases) {
      stream.insert(stream.end(), c.input.begin(), c.input.end());
      want.emplace_back(c.type, c.payload);
    }
  };
  add_all();
  const auto head = encode_head(FrameType::Output, big_payload.size());
  stream.insert(stream.end(), head.begin(), head.end());
  stream.insert(stream.end(), big_payload.begin(), big_payload.end());
  want.emplace_back(FrameType::Output, big_payload);
  // The small frames repeat after the big one to check the buffer is back in step once a payload
  // larger than itself has passed through.
  add_all();

  // A single write and one byte per write are the two extremes of how the bytes can be split
  // across reads.
  for (const bool byte_by_byte : {false, true}) {
    SCOPED_TRACE(byte_by_byte ? "byte by byte" : "one write");
    SocketPair pair;
    std::thread writer([&] {
      if (byte_by_byte) {
        // A failed ASSERT here only returns from the lambda, which then closes nothing; the
        // reader's later checks fail instead.
        for (const std::uint8_t b : stream) ASSERT_TRUE(base::write_all(pair.a.get(), std::span(&b, 1)));
      } else {
        ASSERT_TRUE(base::write_all(pair.a.get(), stream));
      }
      pair.a.reset();
    });
    FrameStreamReader r(pair.b.get(), capacity);
    for (const auto& [type, payload] : want) {
      auto frame = r.read_frame();
      ASSERT_TRUE(frame) << frame.error().to_string();
      EXPECT_EQ(frame->type, type);
      EXPECT_EQ(frame->payload, payload);
    }
    // Every expected frame has been read and the writer has closed, so one more head must report
    // the short read.
    auto end = r.read_head();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().to_string(), "proto: io error: failed to fill whole buffer");
    writer.join();
  }
}

TEST(FrameStreamReader, ServesAWatchedDescriptorWhileWaitingUntilItsCallbackDeclines) {
  SocketPair stream, side;
  const auto send_frame = [&](std::uint8_t byte) {
    const auto head = encode_head(FrameType::Input, 1);
    ASSERT_TRUE(base::write_all(stream.a.get(), head, std::span(&byte, 1)));
  };
  std::string served;
  std::vector<std::uint8_t> spill;
  FrameStreamReader r(stream.b.get(), 64);
  // The callback runs when side becomes readable while the reader waits on the stream. Returning
  // false stops any further calls.
  r.also_watch(side.b.get(), [&] {
    char c = 0;
    EXPECT_EQ(::read(side.b.get(), &c, 1), 1);
    served += c;
    if (c == 'a') send_frame('A');  // the stream has nothing until the side is served
    return c != 'x';
  });
  const auto next_payload = [&] {
    auto head = r.read_head();
    EXPECT_TRUE(head);
    if (!head) return std::string();
    auto view = r.read_payload_span(head->payload_len, spill);
    EXPECT_TRUE(view);
    return view ? std::string(view->begin(), view->end()) : std::string();
  };

  // Only side has data at this point, and the callback sends frame A when it reads 'a'. The reader
  // must serve side first, or this read would wait forever.
  ASSERT_EQ(::write(side.a.get(), "a", 1), 1);
  EXPECT_EQ(next_payload(), "A");
  // Both ready: the side first, and a decline ends the watch.
  ASSERT_EQ(::write(side.a.get(), "x", 1), 1);
  send_frame('B');
  EXPECT_EQ(next_payload(), "B");
  EXPECT_EQ(served, "ax");
  ASSERT_EQ(::write(side.a.get(), "y", 1), 1);
  send_frame('C');
  EXPECT_EQ(next_payload(), "C");
  // After the decline, 'y' stays unread on side and served does not change.
  EXPECT_EQ(served, "ax");
  // A payload beyond the buffer comes whole, through the spill.
  const std::string large(200, 'L');
  const auto head = encode_head(FrameType::Input, large.size());
  ASSERT_TRUE(base::write_all(stream.a.get(), head));
  ASSERT_TRUE(base::write_all(stream.a.get(), large));
  // 200 bytes exceed the 64-byte buffer, so the returned span points into spill, which the next
  // check shows holds the whole payload.
  EXPECT_EQ(next_payload(), large);
  EXPECT_EQ(std::string(spill.begin(), spill.end()), large);
}

TEST(FrameReader, EofKindIsUnexpectedEof) {
  // One length byte, then end of file; the error kind tells a cut stream apart from a transport
  // failure.
  Feeder f({0x01}, true);
  f.finish();
  auto frame = FrameReader(f.reader()).read_frame();
  ASSERT_FALSE(frame);
  ASSERT_NE(frame.error().io_error(), nullptr);
  EXPECT_EQ(frame.error().io_error()->kind(), base::IoErrorKind::UnexpectedEof);
}

TEST(FrameReader, ReadTimeoutSurfacesAsOsError) {
  SocketPair p;
  // 50 ms receive timeout on the reading end. Only three of the four length bytes are sent and the
  // socket stays open, so the read times out with os error 11 and kind WouldBlock.
  timeval tv{.tv_sec = 0, .tv_usec = 50'000};
  ASSERT_EQ(::setsockopt(p.b.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_TRUE(base::write_all(p.a.get(), Bytes{0x03, 0, 0}));
  auto frame = FrameReader(p.b.get()).read_frame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().to_string(), "proto: io error: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(frame.error().io_error()->kind(), base::IoErrorKind::WouldBlock);
}

TEST(FrameRoundTrip, LargestPayloadAndRefusal) {
  // max_frame_len - 1 payload bytes plus the type byte give a length of exactly 16777216, encoded
  // as 00 00 00 01. The writer runs on its own thread so its write never waits on reads that have
  // not started.
  const Bytes largest(max_frame_len - 1, 0x5A);
  SocketPair p;
  std::thread writer([&] {
    auto w = FrameWriter(p.a.get()).write_frame(FrameType::Output, largest);
    EXPECT_TRUE(w);
  });
  std::uint8_t head[5];
  ASSERT_TRUE(base::read_exact(p.b.get(), head));
  EXPECT_EQ(Bytes(head, head + 5), (Bytes{0x00, 0x00, 0x00, 0x01, 0x03}));
  Bytes rest(largest.size());
  ASSERT_TRUE(base::read_exact(p.b.get(), rest));
  writer.join();
  EXPECT_EQ(rest, largest);

  // One byte more gives length 16777217. The writer refuses before sending anything, which the
  // empty drain confirms.
  const Bytes too_big(max_frame_len, 0);
  auto refused = FrameWriter(p.a.get()).write_frame(FrameType::Output, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "proto: frame length 16777217 exceeds max 16777216");
  EXPECT_TRUE(drain(p.b.get()).empty());
}

TEST(FrameRoundTrip, ReaderAcceptsMaxLength) {
  Bytes input = {0x00, 0x00, 0x00, 0x01, 0x04};
  // The length field is exactly max_frame_len. Feeder is not finished first, because the input
  // outruns the socket buffer and must be written while the reader reads.
  input.resize(input.size() + max_frame_len - 1, 0x42);
  Feeder f(input, false);
  auto frame = FrameReader(f.reader()).read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::Replay);
  EXPECT_EQ(frame->payload.size(), max_frame_len - 1);
}

TEST(FrameReader, PayloadsArriveWholeAcrossTheReadersBufferSteps) {
  // The reader's buffer grows as bytes come; every size around its steps
  // still arrives whole and in order.
  for (const std::size_t n : {std::size_t{1}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{65'537},
                              std::size_t{131'073}, std::size_t{1'000'003}}) {
    // The sizes sit on both sides of 64 KiB and 128 KiB, plus an odd size near a megabyte.
    SCOPED_TRACE(n);
    Bytes payload(n);
    // i * 7 + i / 251 does not repeat every 256 bytes, so a chunk placed at a wrong offset would
    // not compare equal.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const auto head = encode_head(FrameType::Input, n);
    Bytes input(head.begin(), head.end());
    input.insert(input.end(), payload.begin(), payload.end());
    Feeder f(input, false);
    auto frame = FrameReader(f.reader()).read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, FrameType::Input);
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST(FrameWriter, LayoutAndWriteErrors) {
  SocketPair p;
  const Bytes payload = {'a', 'b', 'c'};
  ASSERT_TRUE(FrameWriter(p.a.get()).write_frame(FrameType::Control, payload));
  // Length 4 counts the type byte and three payload bytes; an empty payload, next, gives length 1.
  EXPECT_EQ(drain(p.b.get()), (Bytes{0x04, 0, 0, 0, 0x01, 'a', 'b', 'c'}));
  ASSERT_TRUE(FrameWriter(p.a.get()).write_frame(FrameType::Input, {}));
  EXPECT_EQ(drain(p.b.get()), (Bytes{0x01, 0, 0, 0, 0x02}));

  // With SIGPIPE ignored, writing to a closed peer fails with os error 32 instead of ending the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  p.b.reset();
  auto w = FrameWriter(p.a.get()).write_frame(FrameType::Input, payload);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "proto: io error: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace quorl::proto::frame
