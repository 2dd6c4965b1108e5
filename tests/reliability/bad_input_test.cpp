// Bad input on the control socket from hundreds of connections at once: random
// bytes, truncated and hostile CBOR, messages only the daemon sends, frame
// types a client never sends, bad lengths and the largest frames. Each such
// connection is closed; the daemon, its sessions and their clients go on.
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "daemon_process.hpp"
#include "reliability.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(std::uint8_t type, const Bytes& payload) {
  const auto h = proto::frame::encode_head(static_cast<FrameType>(1), payload.size());
  Bytes out(h.begin(), h.end());
  out[4] = type;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes control_frame(const ControlMsg& msg) { return frame_of(1, *proto::control::encode_control(msg)); }

Bytes meta_set_with_marker() {
  return *proto::control::encode_control(ControlMsg::MetaSet{.id = "victim", .key = "k", .value = "Xq7"});
}

struct Case {
  std::string name;
  bool hello_first;
  // What the daemon answers before it closes ("" for nothing).
  ControlMsg::Kind answer;
  bool answers;
  std::function<Bytes(std::mt19937&)> bytes;
};

std::vector<Case> cases() {
  using K = ControlMsg::Kind;
  std::vector<Case> out = {
      {"random bytes behind an impossible length", false, K::Hello, false,
       [](std::mt19937& rng) {
         auto b = random_bytes(rng, 4 + rng() % 2000);
         b[3] = static_cast<std::uint8_t>(0x02 + rng() % 0xfe);  // above 16 MiB
         return b;
       }},
      {"random control payload", true, K::Hello, false,
       [](std::mt19937& rng) { return frame_of(1, random_bytes(rng, 1 + rng() % 4096)); }},
      {"truncated CBOR", true, K::Hello, false,
       [](std::mt19937& rng) {
         auto spec = argv_spec("cut", {"/bin/sleep", "1000"});
         spec.env = {{"A", "b"}, {"C", "d"}};
         auto payload = *proto::control::encode_control(ControlMsg::New{.spec = spec});
         payload.resize(1 + rng() % (payload.size() - 1));
         return frame_of(1, payload);
       }},
      {"a request before Hello", false, K::Hello, false, [](std::mt19937&) { return control_frame(ControlMsg::List{}); }},
      {"a message only the daemon sends", true, K::Hello, false,
       [](std::mt19937& rng) {
         const ControlMsg only_daemon[] = {
             ControlMsg::HelloOk{.version = 1}, ControlMsg::ListOk{}, ControlMsg::NewOk{}, ControlMsg::AttachOk{},
             ControlMsg::KillOk{}, ControlMsg::MetaOk{}, ControlMsg::Err{.code = "x", .msg = "y"},
             ControlMsg::Event{SessionEvent::Exited{.id = "victim", .code = 0}}, ControlMsg::Health{}};
         return control_frame(only_daemon[rng() % std::size(only_daemon)]);
       }},
      {"an output or replay frame", true, K::Hello, false,
       [](std::mt19937& rng) { return frame_of(static_cast<std::uint8_t>(3 + rng() % 2), random_bytes(rng, 100)); }},
      {"an unknown frame type", true, K::Hello, false,
       [](std::mt19937& rng) {
         const std::uint8_t type = rng() % 2 == 0 ? 0 : static_cast<std::uint8_t>(5 + rng() % 251);
         return frame_of(type, random_bytes(rng, 10));
       }},
      {"a zero length", true, K::Hello, false, [](std::mt19937&) { return Bytes{0, 0, 0, 0, 1}; }},
      {"one byte over the largest length", false, K::Hello, false,
       [](std::mt19937&) {
         const std::uint32_t len = proto::frame::max_frame_len + 1;
         return Bytes{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                      static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24), 1};
       }},
      {"nesting a hundred thousand deep", true, K::Hello, false,
       [](std::mt19937&) {
         Bytes payload(100'000, 0x81);  // arrays of one element, each holding the next
         payload.push_back(0x00);
         return frame_of(1, payload);
       }},
      {"a string claiming 2^62 bytes", true, K::Hello, false,
       [](std::mt19937&) {
         auto payload = meta_set_with_marker();
         const Bytes marker = {0x63, 'X', 'q', '7'};
         const auto at = std::ranges::search(payload, marker).begin();
         Bytes hostile(payload.begin(), at);
         const Bytes claim = {0x7b, 0x40, 0, 0, 0, 0, 0, 0, 0, 'X'};
         hostile.insert(hostile.end(), claim.begin(), claim.end());
         return frame_of(1, hostile);
       }},
      {"Hello with version 2", false, K::HelloErr, true,
       [](std::mt19937&) { return control_frame(ControlMsg::Hello{.version = 2}); }},
  };
  return out;
}

Case largest_frame() {
  return {"the largest control frame, garbage", true, ControlMsg::Kind::Hello, false, [](std::mt19937& rng) {
            return frame_of(1, random_bytes(rng, proto::frame::max_frame_len - 1));
          }};
}

// Plays one case on a fresh connection; "" when the daemon closed it as it
// should, else what went wrong.
std::string play(DaemonProcess& d, const Case& c, std::mt19937& rng) {
  auto client = DaemonTestClient::try_connect(d.socket());
  if (!client) return "no connection";
  if (c.hello_first) {
    auto ok = try_request(*client, ControlMsg::Hello{.version = 1});
    if (!ok || ok->kind() != ControlMsg::Kind::HelloOk) return "no HelloOk";
  }
  send_quietly(client->fd(), c.bytes(rng));
  if (c.answers) {
    auto frame = client->read_frame();
    if (!frame) return "no answer";
    auto msg = proto::control::decode_control(frame->payload);
    if (!msg || msg->kind() != c.answer) return "a wrong answer";
  }
  for (;;) {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(client->fd(), buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return "";
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "still open: " + std::string(std::strerror(errno));
    return "unexpected bytes";
  }
}

TEST(BadInput, HundredsOfBadConnectionsAreEachClosedAndLeaveNothingBehind) {
  DaemonProcess d;
  const std::string id = unique_prefix("victim") + "s";
  auto control = d.client();
  ASSERT_TRUE(create(control, argv_spec(id, counting_program(20, "0.01"))));
  auto watcher = d.client();
  watcher.send(ControlMsg::Attach{.id = id, .create = std::nullopt, .cols = 80, .rows = 24});
  Transcript seen;
  ASSERT_TRUE(read_until(watcher, seen, [](const Transcript& s) { return s.count(FrameType::Replay) == 1; }));
  const Shape baseline = d.settled_shape();

  // The watcher reads on meanwhile, as an attached client does: one that stops
  // reading is cut off once it has fallen far enough behind, and on a loaded
  // machine the bad connections take long enough for that.
  std::atomic<bool> played{false};
  std::thread watching([&] { read_until(watcher, seen, [&](const Transcript&) { return played.load(); }, 600s); });

  const auto table = cases();
  constexpr int threads = 8;
  constexpr int per_thread = 40;
  std::vector<std::vector<std::string>> faults(threads);
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w * 7919 + ::getpid()));
      for (int i = 0; i < per_thread; ++i) {
        // One largest frame per thread; the rest from the table.
        const Case c = i == 0 ? largest_frame() : table[(w * per_thread + i) % table.size()];
        if (auto fault = play(d, c, rng); !fault.empty()) faults[w].push_back(c.name + ": " + fault);
      }
    });
  }
  for (auto& w : workers) w.join();
  played = true;
  watching.join();
  for (const auto& f : faults) EXPECT_EQ(f, std::vector<std::string>{});

  // The daemon, its session and the session's client are unharmed.
  EXPECT_TRUE(d.alive());
  EXPECT_EQ(request_attached(watcher, ControlMsg::GetHealth{}).kind(), ControlMsg::Kind::Health);
  const auto lines = std::ranges::count(seen.output(), '\n');
  EXPECT_TRUE(read_until(watcher, seen, [&](const Transcript& s) { return std::ranges::count(s.output(), '\n') > lines + 20; }));
  EXPECT_TRUE(d.returns_to(baseline));
  EXPECT_EQ(d.log(), "");
}

}  // namespace
}  // namespace quorl::test
