// The ways into a session thread: the input backlog with its limit and its
// non-blocking drain, and the mailbox with its wake pipe.
#include "daemon/session_mailbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace quorl::daemon::session {
namespace {

// A non-blocking pipe standing in for a pty master that takes only what the
// test lets it.
struct FakeMaster {
  FakeMaster() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // A closed reader is an EPIPE error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // Fills the pipe so it takes nothing more.
  void fill() {
    const std::vector<std::uint8_t> block(65536, 'f');
    while (::write(write_end.get(), block.data(), block.size()) > 0) {
    }
  }
  std::string drain_reader() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  base::UniqueFd read_end, write_end;
};

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(SessionInput, LimitCountsWholeSubmissions) {
  FakeMaster master;
  SessionInput input(std::chrono::seconds(0));
  // More than the limit at once is refused whole, even by a master with room.
  EXPECT_FALSE(input.submit(master.write_end.get(), bytes_of(SessionInput::limit_bytes + 1)));
  EXPECT_EQ(master.drain_reader(), "");
  EXPECT_FALSE(input.has_pending());
  master.fill();
  // Nothing pending: exactly the limit is accepted.
  EXPECT_TRUE(input.submit(master.write_end.get(), bytes_of(SessionInput::limit_bytes)));
  EXPECT_TRUE(input.has_pending());
  // At the limit with a master that takes nothing: one more byte is refused.
  EXPECT_FALSE(input.submit(master.write_end.get(), bytes_of(1)));
  // Once the master takes some, the refused size would fit, but input stays
  // refused while any of the backlog waits; once it is all written, input is
  // taken again.
  master.drain_reader();
  EXPECT_FALSE(input.submit(master.write_end.get(), bytes_of(1)));
  while (input.has_pending()) {
    master.drain_reader();
    input.drain(master.write_end.get());
  }
  master.drain_reader();
  EXPECT_TRUE(input.submit(master.write_end.get(), bytes_of(1)));
  EXPECT_EQ(master.drain_reader(), std::string(1, '\0'));
}

// A paste the program reads more slowly than it comes: what reaches the
// program is its beginning, whole, and nothing of the rest, however much room
// the program makes meanwhile, until input pauses.
TEST(SessionInput, APasteTheProgramCannotKeepUpWithLosesOnlyItsTail) {
  FakeMaster master;
  SessionInput input(std::chrono::hours(1));
  constexpr std::size_t chunk = 4096;
  // No period: a piece from further on never looks like what it replaces.
  std::vector<std::uint8_t> paste(16u << 20);
  std::uint32_t x = 1;
  for (auto& b : paste) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  std::string got;
  bool refused = false;
  for (std::size_t at = 0, n = 0; at < paste.size(); at += chunk, ++n) {
    refused |= !input.submit(master.write_end.get(), std::span(paste).subspan(at, chunk));
    if (n % 64 == 63) {
      got += master.drain_reader();
      input.drain(master.write_end.get());
    }
  }
  while (input.has_pending()) {
    got += master.drain_reader();
    input.drain(master.write_end.get());
  }
  got += master.drain_reader();
  EXPECT_TRUE(refused);
  ASSERT_LT(got.size(), paste.size());
  EXPECT_GE(got.size(), SessionInput::limit_bytes);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), paste.begin(),
                         [](char g, std::uint8_t p) { return static_cast<std::uint8_t>(g) == p; }))
      << "the program got pieces of the paste that do not follow on from its beginning";
  // Input that comes within the pause is still refused.
  EXPECT_FALSE(input.submit(master.write_end.get(), bytes_of(1)));
}

// The pause counts from when the backlog has been written, whatever comes
// meanwhile: a program asking its terminal for the cursor every 100 ms must
// not keep typing refused, and the daemon's own answers are no typing.
TEST(SessionInput, RefusalEndsAPauseAfterTheBacklogWhateverComesMeanwhile) {
  FakeMaster master;
  SessionInput input(std::chrono::milliseconds(50));
  master.fill();
  ASSERT_TRUE(input.submit(master.write_end.get(), bytes_of(SessionInput::limit_bytes - 100)));
  EXPECT_FALSE(input.submit(master.write_end.get(), bytes_of(200)));
  EXPECT_FALSE(input.submit(master.write_end.get(), bytes_of(1)));
  // An answer of the daemon's is queued behind the backlog while typing is not.
  const std::string reply = "\x1b[5;5R";
  EXPECT_TRUE(input.submit_reply(master.write_end.get(), std::span(reinterpret_cast<const std::uint8_t*>(reply.data()),
                                                                     reply.size())));
  // The program reads it all, asking for the cursor all the while; the
  // terminal's answers are refused with the rest.
  std::string got;
  while (input.has_pending()) {
    got += master.drain_reader();
    input.drain(master.write_end.get());
    EXPECT_FALSE(input.submit(master.write_end.get(), bytes_of(1, 'q')));
  }
  got += master.drain_reader();
  EXPECT_TRUE(got.ends_with(reply));
  // Typing (or a terminal's answers) that keeps coming is taken once the pause
  // after the backlog has passed.
  bool taken = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    taken = input.submit(master.write_end.get(), bytes_of(1, 'k'));
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(master.drain_reader(), "k");
}

TEST(SessionInput, WritesInOrderAcrossPartialWrites) {
  FakeMaster master;
  SessionInput input;
  const auto first = bytes_of(200'000, 0);
  const auto second = bytes_of(50'000, 7);
  EXPECT_TRUE(input.submit(master.write_end.get(), first));
  EXPECT_TRUE(input.submit(master.write_end.get(), second));
  std::string got;
  for (int i = 0; i < 100 && (input.has_pending() || got.size() < first.size() + second.size()); ++i) {
    got += master.drain_reader();
    input.drain(master.write_end.get());
  }
  got += master.drain_reader();
  std::string want(first.begin(), first.end());
  want.append(second.begin(), second.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(input.has_pending());
}

TEST(SessionInput, WriteErrorDiscardsThePendingBytes) {
  FakeMaster master;
  master.fill();
  SessionInput input;
  EXPECT_TRUE(input.submit(master.write_end.get(), bytes_of(1000)));
  EXPECT_TRUE(input.has_pending());
  master.read_end.reset();  // the program has closed its terminal
  input.drain(master.write_end.get());
  EXPECT_FALSE(input.has_pending());
  // Later submissions start from an empty queue.
  EXPECT_TRUE(input.submit(master.write_end.get(), bytes_of(10)));
  EXPECT_FALSE(input.has_pending());
}

// A Live Handoff takes the waiting input along: from then on nothing of it is
// written here, even by a submission that found the session just before its
// pause, or the new daemon would write those bytes a second time. A failed
// handoff thaws the queue and this daemon writes them.
TEST(SessionInput, FrozenForAHandoffWritesNothingUntilThawed) {
  FakeMaster master;
  master.fill();
  SessionInput input;
  EXPECT_TRUE(input.submit(master.write_end.get(), bytes_of(10, 'a')));
  const auto taken = input.freeze();
  EXPECT_EQ(taken, bytes_of(10, 'a'));
  master.drain_reader();  // the program reads again
  EXPECT_TRUE(input.submit(master.write_end.get(), bytes_of(3, 'x')));
  input.drain(master.write_end.get());
  EXPECT_EQ(master.drain_reader(), "");

  input.thaw();
  input.drain(master.write_end.get());
  const auto want = bytes_of(10, 'a');
  EXPECT_EQ(master.drain_reader(), std::string(want.begin(), want.end()));
  EXPECT_FALSE(input.has_pending());
}

TEST(SessionMailbox, RequestsSentWhileTheWakePipeIsFullKeepTheirOrder) {
  auto pipe = make_wake_pipe();
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  for (const int fd : {pipe->read.get(), pipe->write.get()}) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  SessionMailbox mailbox(std::move(pipe->write));
  std::uint64_t sent = 0;
  bool saw_full = false;
  while (!saw_full || sent < 10) {
    auto woke = mailbox.send(SessionRequest::Detach{.client_id = sent});
    ++sent;
    if (!woke) {
      EXPECT_EQ(woke.error().kind(), base::IoErrorKind::WouldBlock);
      saw_full = true;
    }
  }
  std::vector<SessionRequest> requests;
  requests.push_back(SessionRequest::Detach{.client_id = 99});  // emptied first
  mailbox.take_all(requests);
  ASSERT_EQ(requests.size(), sent);
  for (std::uint64_t i = 0; i < sent; ++i) {
    const auto* r = std::get_if<SessionRequest::Detach>(&requests[i].value);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->client_id, i);
  }
  mailbox.take_all(requests);
  EXPECT_TRUE(requests.empty());
}

// What a session thread would take, one letter each: Resize with its columns,
// InputReady, Attach and Detach with their client, Pause.
std::string shape_of(const std::vector<SessionRequest>& requests) {
  using R = SessionRequest;
  std::string shape;
  for (const auto& request : requests) {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, R::Resize>) shape += "R" + std::to_string(r.cols) + " ";
          if constexpr (std::is_same_v<T, R::InputReady>) shape += "I ";
          if constexpr (std::is_same_v<T, R::Detach>) shape += "D" + std::to_string(r.client_id) + " ";
          if constexpr (std::is_same_v<T, R::Attach>) shape += "A" + std::to_string(r.client_id) + " ";
          if constexpr (std::is_same_v<T, R::Pause>) shape += "P ";
          if constexpr (std::is_same_v<T, R::LendInput>) shape += "L" + std::to_string(r.client_id) + " ";
        },
        request.value);
  }
  return shape;
}

// The shape of everything waiting in `mailbox`, taken.
std::string take_shape(SessionMailbox& mailbox) {
  std::vector<SessionRequest> taken;
  mailbox.take_all(taken);
  return shape_of(taken);
}

// A client can send resizes and input far faster than a session with a long
// scrollback reflows: the queue must not grow with them, and what it keeps must
// still give each attach the size its client asked for.
TEST(SessionMailbox, WaitingResizesAndInputReadyCollapseButNotAcrossAnAttach) {
  auto pipe = make_wake_pipe();
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  SessionMailbox mailbox(std::move(pipe->write));
  using R = SessionRequest;
  const auto resize = [](std::uint16_t cols) { return R::Resize{.cols = cols, .rows = 24}; };
  for (std::uint16_t cols = 1; cols <= 1000; ++cols) {
    (void)mailbox.send(resize(cols));
    (void)mailbox.send(R::InputReady{});
  }
  (void)mailbox.send(R::Detach{.client_id = 1});
  (void)mailbox.send(resize(2000));  // still before any attach: replaces the waiting one
  (void)mailbox.send(resize(80));
  (void)mailbox.send(R::Attach{.client_id = 2, .queue = nullptr});
  (void)mailbox.send(resize(120));
  (void)mailbox.send(R::InputReady{});
  (void)mailbox.send(resize(132));

  std::vector<SessionRequest> requests;
  mailbox.take_all(requests);
  const std::string shape = shape_of(requests);
  // One InputReady in all: the session thread looks at the input on every wake.
  EXPECT_EQ(shape, "R80 I D1 A2 R132 ");

  // Taken, the queue starts afresh.
  (void)mailbox.send(R::InputReady{});
  (void)mailbox.send(resize(90));
  mailbox.take_all(requests);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<R::InputReady>(requests[0].value));
  EXPECT_EQ(std::get<R::Resize>(requests[1].value).cols, 90);
}

// Each attach costs the session a replay of its whole scrollback: a connection
// repeating attach and detach faster than they are served must not leave one
// replay (and one rewrap) per pair waiting, and what other clients asked for
// stays.
TEST(SessionMailbox, ADetachTakesBackItsClientsWaitingAttach) {
  using R = SessionRequest;
  struct Case {
    const char* what;
    std::string sends;  // R<cols> I A<client> D<client> T (taken), space apart
    std::string waiting;
  };
  const std::vector<Case> cases = {
      {"pairs at changing sizes leave one size", "R1 A1 D1 R2048 A1 D1 R1 A1 D1 R2048 A1 D1", "R2048 "},
      {"an attach already taken is detached", "R80 A1 T D1", "D1 "},
      {"another client's detach", "R80 A1 D2", "R80 A1 D2 "},
      {"input meanwhile", "R80 A1 I D1 R90", "R90 I "},
      {"another attach keeps its own size", "R80 A1 R100 A2 D1 R120", "R80 R100 A2 R120 "},
      {"a later size not replaced", "R80 A1 R100 D1", "R80 R100 "},
      {"attach again after a detach", "R80 A1 D1 R90 A1", "R90 A1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pipe = make_wake_pipe();
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    SessionMailbox mailbox(std::move(pipe->write));
    std::vector<SessionRequest> taken;
    std::size_t from = 0;
    while (from < c.sends.size()) {
      std::size_t to = c.sends.find(' ', from);
      if (to == std::string::npos) to = c.sends.size();
      const std::string token = c.sends.substr(from, to - from);
      from = to + 1;
      const auto n = token.size() > 1 ? std::stoul(token.substr(1)) : 0;
      switch (token[0]) {
        case 'R': (void)mailbox.send(R::Resize{.cols = static_cast<std::uint16_t>(n), .rows = 24}); break;
        case 'I': (void)mailbox.send(R::InputReady{}); break;
        case 'A': (void)mailbox.send(R::Attach{.client_id = n, .queue = nullptr}); break;
        case 'D': (void)mailbox.send(R::Detach{.client_id = n}); break;
        case 'T': mailbox.take_all(taken); break;
        default: FAIL() << token;
      }
    }
    mailbox.take_all(taken);
    EXPECT_EQ(shape_of(taken), c.waiting);
  }
}

// A connection whose socket is lent waits until the loan comes back: every
// way a request can leave the mailbox gives it back, or the connection (and
// its client) would hang for good. Each case returns, or the test times out.
TEST(SessionMailbox, ALoanComesBackWhicheverWayItsRequestGoes) {
  using R = SessionRequest;
  struct Case {
    const char* what;
    void (*act)(SessionMailbox& mailbox, R::LendInput lend);
  };
  const std::vector<Case> cases = {
      {"taken and dropped with the requests",
       [](SessionMailbox& m, R::LendInput lend) {
         (void)m.send(std::move(lend));
         EXPECT_EQ(take_shape(m), "L7 ");
       }},
      {"taken, kept, and moved onto another loan",
       [](SessionMailbox& m, R::LendInput lend) {
         (void)m.send(std::move(lend));
         std::vector<SessionRequest> taken;
         m.take_all(taken);
         auto kept = std::get<R::LendInput>(std::move(taken.front().value));
         taken.clear();
         kept = R::LendInput{.client_id = 8, .fd = -1, .loan = {}, .input_drop_warned = nullptr};
       }},
      {"waiting when the session begins to end",
       [](SessionMailbox& m, R::LendInput lend) {
         (void)m.send(R::Resize{.cols = 90, .rows = 24});
         (void)m.send(std::move(lend));
         m.close_to_loans();
         auto [other, other_returned] = base::make_oneshot<std::monostate>();
         (void)m.send(R::LendInput{.client_id = 8, .fd = -1, .loan = std::move(other), .input_drop_warned = nullptr});
         (void)other_returned.recv();
         // The rest keeps its place; the loan's request stays, empty.
         EXPECT_EQ(take_shape(m), "R90 L7 ");
       }},
      {"in the final pass",
       [](SessionMailbox& m, R::LendInput lend) {
         (void)m.send(std::move(lend));
         m.drain_locked([](SessionRequest&) {});
       }},
      {"sent after the final pass",
       [](SessionMailbox& m, R::LendInput lend) {
         m.drain_locked([](SessionRequest&) {});
         (void)m.send(std::move(lend));
         EXPECT_EQ(take_shape(m), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pipe = make_wake_pipe();
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    SessionMailbox mailbox(std::move(pipe->write));
    auto [loan, returned] = base::make_oneshot<std::monostate>();
    bool warned = false;
    c.act(mailbox, R::LendInput{.client_id = 7, .fd = -1, .loan = std::move(loan), .input_drop_warned = &warned});
    (void)returned.recv();
  }
}

}  // namespace
}  // namespace quorl::daemon::session
