// vt::Terminal: status mapping and error texts, replay ownership, and the
// responder callable's lifetime.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vt/terminal.hpp"

namespace quorl::vt {
namespace {

// Views the string's characters as unsigned bytes without copying, so the span borrows the
// string's storage and is only valid while that storage lives; the string literals passed below
// outlive every call.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each case pairs an error with its expected text. Status -71 reads as a stream failure, any other
// status is printed as its number after the operation's name, and the null-handle error names
// Terminal::new.
TEST(VtErrorTest, Texts) {
  struct Case {
    VtError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {VtError::null_handle(), "Terminal::new: zidodu returned NULL"},
      {VtError::from_status("Terminal::feed", -71), "Terminal::feed: zidodu VT stream failed to process input"},
      {VtError::from_status("Terminal::feed", -12), "Terminal::feed: zidodu returned code -12"},
      {VtError::from_status("Terminal::resize", -22), "Terminal::resize: zidodu returned code -22"},
      {VtError::from_status("Terminal::render_replay", -12), "Terminal::render_replay: zidodu returned code -12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The kind follows the status alone: -71 is StreamFailed under resize too, although the texts
  // above only used it under feed.
  EXPECT_EQ(VtError::from_status("Terminal::resize", -71).kind(), VtError::Kind::StreamFailed);
}

TEST(VtTerminalTest, CreateFeedResizeRender) {
  // Zero columns make creation fail with the null-handle error, whose text names Terminal::new
  // although the call is create.
  auto bad = Terminal::create(0, 24, 100);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Terminal::new: zidodu returned NULL");

  auto t = Terminal::create(10, 3, 8'388'608);
  ASSERT_TRUE(t.has_value());
  // Before any input the replay is empty, and feeding an empty span succeeds and keeps it empty.
  auto empty = t->render_replay();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(t->feed({}).has_value());
  EXPECT_TRUE(t->render_replay()->empty());

  // Zero rows are refused. The error keeps the operation name and the status -22 as separate
  // fields, and its kind is Code because the status is not -71.
  auto r = t->resize(10, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VtError::Kind::Code);
  EXPECT_EQ(r.error().op(), "Terminal::resize");
  EXPECT_EQ(r.error().status(), -22);
  EXPECT_EQ(r.error().to_string(), "Terminal::resize: zidodu returned code -22");

  ASSERT_TRUE(t->feed(bytes("hi\r\n")).has_value());
  auto replay = t->render_replay();
  ASSERT_TRUE(replay.has_value());
  // The literal is split after the first escape because a hex escape takes every following hex
  // digit, so an unsplit "\x1bc" would read the 'c' as part of the same escape.
  EXPECT_EQ(std::string(replay->begin(), replay->end()),
            "\x1b" "c\x1b[3J\x1b[Hhi\r\n\r\n\x1b[3g\x1b[9G\x1bH\x1b[0m\x1b[2;1H");

  // After the move, the new object renders the same replay bytes as before.
  Terminal moved = std::move(*t);  // the record stays where it is
  EXPECT_EQ(moved.render_replay().value(), replay.value());
}

// Counts live callables through a shared counter.
struct Counted {
  // Both constructors increment and the destructor decrements, so *alive equals the number of
  // Counted objects currently alive, moved-from ones included.
  std::shared_ptr<int> alive;
  // Not owned: the vector must outlive every copy of the callable that may still be invoked.
  std::vector<std::string>* seen;
  explicit Counted(std::shared_ptr<int> a, std::vector<std::string>* s) : alive(std::move(a)), seen(s) { ++*alive; }
  // The shared_ptr is copied rather than moved, so the moved-from object still has a counter to
  // decrement in its destructor; moving it would leave alive null there.
  Counted(Counted&& o) noexcept : alive(o.alive), seen(o.seen) { ++*alive; }
  ~Counted() { --*alive; }
  // Each reply, an empty one included, appends one string, so the size of seen counts the calls
  // that reached the callable.
  void operator()(std::span<const std::uint8_t> reply) {
    seen->emplace_back(reply.begin(), reply.end());
  }
};

TEST(VtTerminalTest, ResponderLifetime) {
  auto alive = std::make_shared<int>(0);
  std::vector<std::string> first, second;
  {
    auto t = Terminal::create(10, 3, 0);
    ASSERT_TRUE(t.has_value());
    // The temporary passed in is destroyed at the end of the statement, so a count of 1 afterwards
    // means the terminal keeps exactly one live Counted.
    t->set_responder(Counted(alive, &first));
    EXPECT_EQ(*alive, 1);
    t->set_responder(Counted(alive, &second));
    EXPECT_EQ(*alive, 1);  // the first was destroyed once the second was installed
    // Clearing destroys the held callable, so the count drops to zero.
    t->clear_responder();
    EXPECT_EQ(*alive, 0);
    t->clear_responder();  // nothing installed: still fine
    t->set_responder(Counted(alive, &second));
    EXPECT_EQ(*alive, 1);
  }
  EXPECT_EQ(*alive, 0);  // released with the terminal
}

// Calls the free trampoline directly with a hand-built box as its context, so no terminal is
// involved.
TEST(VtTerminalTest, Trampoline) {
  std::vector<std::string> seen;
  auto alive = std::make_shared<int>(0);
  detail::ResponderImpl<Counted> box(Counted(alive, &seen));
  responder_trampoline(nullptr, reinterpret_cast<const std::uint8_t*>("x"), 1);  // no context: nothing
  // A null data pointer and a zero length each still reach the callable as an empty reply, which
  // is why seen expects two empty strings before the real reply.
  responder_trampoline(&box, nullptr, 5);
  responder_trampoline(&box, reinterpret_cast<const std::uint8_t*>("x"), 0);
  responder_trampoline(&box, reinterpret_cast<const std::uint8_t*>("\x1b[0n"), 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "", "\x1b[0n"}));
}

}  // namespace
}  // namespace quorl::vt
