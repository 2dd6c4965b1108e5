// Test helpers for live sessions: what an attached client has received, read
// with a deadline until a condition holds, and what /proc says about a
// session's program.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_client.hpp"
#include "proto/control.hpp"

namespace quorl::test {

using proto::control::SessionEvent;
using proto::control::SessionSpec;

// A spec that runs `argv` at the given size.
inline SessionSpec argv_spec(std::string id, std::vector<std::string> argv, std::uint16_t cols = 80,
                             std::uint16_t rows = 24) {
  SessionSpec s;
  s.id = std::move(id);
  s.argv = std::move(argv);
  s.cols = cols;
  s.rows = rows;
  return s;
}

inline SessionSpec sh_spec(std::string id, std::string script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  return argv_spec(std::move(id), {"/bin/sh", "-c", std::move(script)}, cols, rows);
}

// Everything one client received, in order.
struct Transcript {
  struct Item {
    FrameType type;
    std::vector<std::uint8_t> payload;
    std::optional<ControlMsg> control;  // decoded control frames
  };
  std::vector<Item> items;
  bool closed = false;  // the daemon ended the stream

  [[nodiscard]] std::string output() const {
    std::string out;
    for (const auto& i : items) {
      if (i.type == FrameType::Output) out.append(i.payload.begin(), i.payload.end());
    }
    return out;
  }
  // Replays and output together: text the program wrote before the client
  // was added shows up in the replay instead of as output.
  [[nodiscard]] std::string screen_and_output() const {
    std::string out;
    for (const auto& i : items) {
      if (i.type == FrameType::Output || i.type == FrameType::Replay) out.append(i.payload.begin(), i.payload.end());
    }
    return out;
  }
  [[nodiscard]] std::vector<ControlMsg> controls() const {
    std::vector<ControlMsg> out;
    for (const auto& i : items) {
      if (i.control) out.push_back(*i.control);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(FrameType type) const {
    std::size_t n = 0;
    for (const auto& i : items) n += i.type == type ? 1 : 0;
    return n;
  }
  [[nodiscard]] bool has_control(const ControlMsg& msg) const {
    for (const auto& i : items) {
      if (i.control && *i.control == msg) return true;
    }
    return false;
  }
  // A compact shape of the stream: "AttachOk replay out* PasswordInput(true) ...".
  [[nodiscard]] std::string shape() const {
    std::string s;
    bool in_output = false;
    for (const auto& i : items) {
      std::string word;
      if (i.type == FrameType::Output) {
        if (in_output) continue;
        in_output = true;
        word = "out*";
      } else {
        in_output = false;
        if (i.type == FrameType::Replay) {
          word = "replay";
        } else if (!i.control) {
          word = "undecodable";
        } else if (const auto* ev = i.control->get_if<ControlMsg::Event>()) {
          if (const auto* p = std::get_if<SessionEvent::PasswordInput>(&ev->event.value)) {
            word = p->active ? "PasswordInput(true)" : "PasswordInput(false)";
          } else {
            word = "Exited";
          }
        } else {
          word = std::string(proto::control::variant_name(*i.control));
        }
      }
      if (!s.empty()) s += ' ';
      s += word;
    }
    if (closed) s += " closed";
    return s;
  }
};

// Reads frames into `t` until `done(t)` holds (true), the stream ends or the
// deadline passes (false).
inline bool read_until(DaemonTestClient& client, Transcript& t, const std::function<bool(const Transcript&)>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + wait_limit(deadline);
  while (!done(t)) {
    if (t.closed || std::chrono::steady_clock::now() >= end) return false;
    auto frame = client.read_frame();
    if (!frame) {
      // The socket's read limit running out is not an end of stream.
      const auto* io = frame.error().io_error();
      const bool limit = io != nullptr && (io->kind() == base::IoErrorKind::WouldBlock ||
                                           io->kind() == base::IoErrorKind::TimedOut);
      if (!limit) t.closed = true;
      continue;
    }
    Transcript::Item item{.type = frame->type, .payload = std::move(frame->payload), .control = std::nullopt};
    if (item.type == FrameType::Control) {
      if (auto msg = proto::control::decode_control(item.payload)) item.control = std::move(*msg);
    }
    t.items.push_back(std::move(item));
  }
  return true;
}

// A request on a connection that may be attached: output, replay and event
// frames before the reply are skipped (and kept in `t` when given).
inline ControlMsg request_attached(DaemonTestClient& client, const ControlMsg& msg, Transcript* t = nullptr) {
  client.send(msg);
  Transcript local;
  Transcript& into = t != nullptr ? *t : local;
  const auto seen = into.items.size();
  std::optional<ControlMsg> reply;
  read_until(client, into, [&](const Transcript& s) {
    for (std::size_t i = seen; i < s.items.size(); ++i) {
      const auto& c = s.items[i].control;
      if (c && c->kind() != ControlMsg::Kind::Event) {
        reply = *c;
        return true;
      }
    }
    return false;
  });
  if (t != nullptr && reply) {
    // The reply is not part of what the session sent.
    for (auto it = into.items.begin() + static_cast<std::ptrdiff_t>(seen); it != into.items.end(); ++it) {
      if (it->control && *it->control == *reply) {
        into.items.erase(it);
        break;
      }
    }
  }
  return reply.value_or(ControlMsg::Err{.code = "test-failure", .msg = "no reply"});
}

inline bool output_contains(const Transcript& t, const std::string& needle) {
  return t.output().find(needle) != std::string::npos;
}

inline bool seen_anywhere(const Transcript& t, const std::string& needle) {
  return t.screen_and_output().find(needle) != std::string::npos;
}

// Sends what it can; the daemon may close first.
inline void send_quietly(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// One frame, sent as far as the daemon takes it.
inline void send_frame_quietly(DaemonTestClient& client, FrameType type, std::span<const std::uint8_t> payload) {
  send_quietly(client.fd(), proto::frame::encode_head(type, payload.size()));
  send_quietly(client.fd(), payload);
}

inline void send_input(DaemonTestClient& client, std::string_view text) {
  client.send_frame(FrameType::Input,
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// /proc/<pid>/fd: descriptor number -> link target.
inline std::map<int, std::string> proc_fds(pid_t pid) {
  std::map<int, std::string> out;
  const auto dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
  }
  return out;
}

// NUL-separated /proc/<pid>/{environ,cmdline} as a list.
inline std::vector<std::string> proc_list(pid_t pid, const char* file) {
  const std::string raw = read_text_file("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid,
// [2] pgrp, [3] session, [4] tty_nr, ...
inline std::vector<std::string> proc_stat_after_comm(pid_t pid) {
  const std::string raw = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = raw.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(raw.substr(close + 2));
  std::string field;
  while (in >> field) out.push_back(field);
  return out;
}

// Zombie children of `parent` (by default this process) that nobody reaped.
inline std::vector<pid_t> zombie_children(pid_t parent = ::getpid()) {
  std::vector<pid_t> out;
  const std::string want = std::to_string(parent);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = proc_stat_after_comm(std::stoi(name));
    if (f.size() > 1 && f[0] == "Z" && f[1] == want) out.push_back(std::stoi(name));
  }
  return out;
}

// Processes whose environment holds QUORL_SESSION_ID=<id> (with `as_prefix`,
// any id that starts with `id`) and that are not zombies.
inline std::vector<pid_t> live_processes_of_session(const std::string& id, bool as_prefix = false) {
  std::vector<pid_t> out;
  const std::string var = "QUORL_SESSION_ID=" + id;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto f = proc_stat_after_comm(pid);
    if (f.empty() || f[0] == "Z" || f[0] == "X") continue;
    for (const auto& v : proc_list(pid, "environ")) {
      if (as_prefix ? v.rfind(var, 0) == 0 : v == var) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The ledger record of `id` (ListAll), or nullopt.
inline std::optional<proto::control::SessionInfo> record_of(DaemonTestClient& client, const std::string& id) {
  const auto all = client.request(ControlMsg::ListAll{});
  const auto* ok = all.get_if<ControlMsg::ListAllOk>();
  if (ok == nullptr) return std::nullopt;
  for (const auto& r : ok->sessions) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

// The live sessions (List); empty after a failure.
inline std::vector<proto::control::SessionInfo> live_list(DaemonTestClient& client) {
  const auto list = client.request(ControlMsg::List{});
  const auto* ok = list.get_if<ControlMsg::ListOk>();
  return ok ? ok->sessions : std::vector<proto::control::SessionInfo>{};
}

}  // namespace quorl::test
