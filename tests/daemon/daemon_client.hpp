// Test helpers for the daemon: a daemon run in process on temporary directories
// (its run_until_idle on a thread of its own) and a small client speaking raw
// frames and control messages over the real socket.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unix_socket.hpp"
#include "daemon/daemon.hpp"
#include "proto/cbor_decode.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/debug_text.hpp"
#include "proto/frame.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace quorl::test {

using proto::control::ControlMsg;
using proto::frame::Frame;
using proto::frame::FrameType;

class DaemonTestClient {
 public:
  // Connects with a receive limit of 10 seconds (more in the sanitizer trees),
  // so a missing reply fails a test instead of hanging it.
  static DaemonTestClient connect(const std::filesystem::path& socket) {
    auto fd = base::connect_unix(socket);
    if (!fd) ADD_FAILURE() << "connect " << socket << ": " << fd.error().to_string();
    return DaemonTestClient(fd ? std::move(*fd) : base::UniqueFd());
  }

  // nullopt while nobody listens (a daemon still starting), without a failure.
  static std::optional<DaemonTestClient> try_connect(const std::filesystem::path& socket) {
    auto fd = base::connect_unix(socket);
    if (!fd) return std::nullopt;
    return DaemonTestClient(std::move(*fd));
  }

  [[nodiscard]] int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  void send_raw(std::string_view bytes) {
    auto r = base::write_all(fd(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!r) ADD_FAILURE() << "send: " << r.error().to_string();
  }

  void send_frame(FrameType type, std::span<const std::uint8_t> payload) {
    auto r = proto::frame::FrameWriter(fd()).write_frame(type, payload);
    if (!r) ADD_FAILURE() << "send frame: " << r.error().to_string();
  }

  void send(const ControlMsg& msg) {
    auto payload = proto::control::encode_control(msg);
    ASSERT_TRUE(payload.has_value());
    send_frame(FrameType::Control, *payload);
  }

  expected<Frame, proto::error::ProtoError> read_frame() { return proto::frame::FrameReader(fd()).read_frame(); }

  // The next frame, which must be a decodable control frame; Err "test-failure" otherwise.
  ControlMsg read_control() {
    auto frame = read_frame();
    if (!frame) return failure("no frame: " + frame.error().to_string());
    if (frame->type != FrameType::Control) {
      return failure("frame type " + std::to_string(static_cast<int>(frame->type)));
    }
    auto msg = proto::control::decode_control(frame->payload);
    if (!msg) return failure(msg.error().to_string());
    return *msg;
  }

  ControlMsg request(const ControlMsg& msg) {
    send(msg);
    return read_control();
  }

  // Hello version 1, expecting HelloOk version 1.
  void hello() {
    EXPECT_EQ(request(ControlMsg::Hello{.version = 1}), ControlMsg(ControlMsg::HelloOk{.version = 1}));
  }

  // True when the daemon ended the connection without sending another byte.
  // A reset counts as an end: closing a socket with unread input resets it.
  bool closed_without_bytes() {
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd(), &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) ADD_FAILURE() << "unexpected byte from the daemon";
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

 private:
  explicit DaemonTestClient(base::UniqueFd fd) : fd_(std::move(fd)) {
    const timeval limit{.tv_sec = 10 * wait_scale, .tv_usec = 0};
    if (fd_) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  static ControlMsg failure(std::string text) {
    return ControlMsg::Err{.code = "test-failure", .msg = std::move(text)};
  }
  base::UniqueFd fd_;
};

// A daemon serving temporary directories, run in this process. By default it
// keeps one handshaken connection open, so it cannot reach its idle exit while
// a test runs; `stop` closes that connection and waits for the idle exit.
class TestDaemon {
 public:
  struct Options {
    bool history_enabled = false;
    // The keepalive is counted only once the acceptor runs; a sanitizer tree
    // under load has been seen to take longer than 500 ms to get there.
    std::chrono::milliseconds idle_period = wait_limit(std::chrono::milliseconds(500));
    bool keepalive = true;
  };

  TestDaemon() : TestDaemon(Options{}) {}
  // The daemon's process ignores SIGPIPE, so that a write to a reader that has
  // gone (a session thread's wake pipe just after the session ended) is an
  // EPIPE error; hosted in a test it must run the same way.
  explicit TestDaemon(Options options) : options_(options) { ::signal(SIGPIPE, SIG_IGN); }
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;
  ~TestDaemon() {
    if (running_) stop();
  }

  [[nodiscard]] std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  [[nodiscard]] std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  [[nodiscard]] std::filesystem::path socket() const { return daemon::socket_path(runtime_dir()); }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

  [[nodiscard]] daemon::DaemonConfig config() const {
    daemon::DaemonConfig config;
    config.runtime_dir = runtime_dir();
    config.state_dir = state_dir();
    config.history_enabled = options_.history_enabled;
    return config;
  }

  // Binds and starts serving on a thread of its own.
  void start() {
    auto bound = daemon::Daemon::bind(config());
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
    start(std::move(*bound));
  }

  // The keepalive connects before the daemon runs (the socket listens from
  // its bind), so a slow start can never reach the idle exit first.
  void start(daemon::Daemon bound) {
    if (options_.keepalive) keepalive_.emplace(DaemonTestClient::connect(socket()));
    auto done = std::make_shared<std::promise<std::string>>();
    result_ = done->get_future();
    auto daemon = std::move(bound).with_idle_period_for_tests(options_.idle_period);
    std::thread([daemon = std::move(daemon), done]() mutable {
      auto r = std::move(daemon).run_until_idle();
      done->set_value(r ? "" : r.error().to_string());
    }).detach();
    running_ = true;
    if (keepalive_) keepalive_->hello();
  }

  DaemonTestClient client() {
    auto c = DaemonTestClient::connect(socket());
    c.hello();
    return c;
  }

  // True once run_until_idle has returned (waiting at most `wait`).
  bool has_ended(std::chrono::milliseconds wait) {
    return result_.valid() && result_.wait_for(wait) == std::future_status::ready;
  }

  // Kills the sessions still live (a failed test may leave some behind, and
  // they would keep the daemon from idling), closes the keepalive and waits for
  // the idle exit; returns run_until_idle's error text ("" for success).
  std::string stop() {
    if (keepalive_) {
      const auto listed = keepalive_->request(ControlMsg::List{});
      if (const auto* ok = listed.get_if<ControlMsg::ListOk>()) {
        for (const auto& s : ok->sessions) keepalive_->request(ControlMsg::Kill{.id = s.id});
      }
    }
    keepalive_.reset();
    running_ = false;
    if (!has_ended(std::chrono::seconds(30))) {
      ADD_FAILURE() << "the daemon did not reach its idle exit";
      return "<still running>";
    }
    return result_.get();
  }

 private:
  Options options_;
  TempDir dir_;
  std::optional<DaemonTestClient> keepalive_;
  std::future<std::string> result_;
  bool running_ = false;
};

// The Err code of a reply, or the variant's name for any other reply.
inline std::string code_of(const ControlMsg& m) {
  const auto* e = m.get_if<ControlMsg::Err>();
  return e ? e->code : std::string(proto::control::variant_name(m));
}

// Entries of a /proc/self directory (threads, descriptors).
inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Waits until `pred` holds, at most `deadline`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + wait_limit(deadline);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quorl::test
