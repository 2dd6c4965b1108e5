// Small helpers shared by the reliability tests: ids unique on this machine,
// the programs of a family of sessions, and the lines of a counting program as
// a client saw them (replay text plus live output).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "session_client.hpp"

namespace quorl::test {

// Ids of one test run: the process scan below looks at every process here.
inline std::string unique_prefix(const std::string& what) {
  return what + "-" + std::to_string(::getpid()) + "-";
}

inline std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Live (not zombie) processes whose QUORL_SESSION_ID starts with `prefix`.
inline std::vector<pid_t> live_programs_with_prefix(const std::string& prefix) {
  return live_processes_of_session(prefix, /*as_prefix=*/true);
}

// Creates the session `spec` names; its record, or nullopt after a failure.
inline std::optional<proto::control::SessionInfo> create(DaemonTestClient& c, SessionSpec spec) {
  const auto reply = c.request(ControlMsg::New{.spec = std::move(spec)});
  const auto* ok = reply.get_if<ControlMsg::NewOk>();
  EXPECT_NE(ok, nullptr) << proto::control::debug_text(reply);
  if (ok == nullptr) return std::nullopt;
  return ok->info;
}

// Terminal text with escape sequences (CSI, OSC, DCS and two-byte ESC forms)
// and carriage returns taken out.
inline std::string plain_text(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const char ch = bytes[i];
    if (ch == '\x1b' && i + 1 < bytes.size()) {
      const char kind = bytes[i + 1];
      i += 2;
      if (kind == '[') {
        while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
        while (i < bytes.size() && bytes[i] != '\x07' && !(bytes[i] == '\x1b' && i + 1 < bytes.size() &&
                                                            bytes[i + 1] == '\\')) {
          ++i;
        }
        i += bytes[i] == '\x07' ? 1 : 2;
      } else if (kind == '(' || kind == ')' || kind == '#' || kind == '%') {
        ++i;
      }
      continue;
    }
    if (ch != '\r') out += ch;
    ++i;
  }
  return out;
}

// Checks that `text` (lines of a counting program) counts up by one from its
// first complete line to its last; the first and last pieces may be partial.
// Returns an explanation of the first fault, or nullopt, and the number of
// complete lines checked.
struct CountCheck {
  std::optional<std::string> fault;
  std::size_t lines = 0;
  std::uint64_t last = 0;
};

inline CountCheck check_counting(const std::string& text, std::size_t skip_first = 1) {
  CountCheck out;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // The piece after the last newline is still being written.
  std::optional<std::uint64_t> prev;
  for (std::size_t i = skip_first; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos) {
      out.fault = "line " + std::to_string(i) + " is not a number: \"" + l + "\"";
      return out;
    }
    const std::uint64_t n = std::stoull(l);
    if (prev && n != *prev + 1) {
      out.fault = "after " + std::to_string(*prev) + " comes " + std::to_string(n) + " (line " + std::to_string(i) + ")";
      return out;
    }
    prev = n;
    ++out.lines;
  }
  out.last = prev.value_or(0);
  return out;
}

// A program that counts lines forever, `batch` numbers per fork of seq, with
// `pause` (a sleep(1) argument) between batches ("" for none).
inline std::vector<std::string> counting_program(int batch, const std::string& pause) {
  std::string script = "i=0; while :; do seq $i $((i+" + std::to_string(batch - 1) + ")); i=$((i+" +
                       std::to_string(batch) + "));";
  if (!pause.empty()) script += " sleep " + pause + ";";
  script += " done";
  return {"/bin/sh", "-c", script};
}

// A request on a connection the daemon may close at any moment (it may be
// killed): nullopt when the request cannot be sent or no reply comes.
inline std::optional<ControlMsg> try_request(DaemonTestClient& c, const ControlMsg& msg) {
  auto payload = proto::control::encode_control(msg);
  if (!payload) return std::nullopt;
  if (!proto::frame::FrameWriter(c.fd()).write_frame(FrameType::Control, *payload)) return std::nullopt;
  auto frame = c.read_frame();
  if (!frame || frame->type != FrameType::Control) return std::nullopt;
  auto reply = proto::control::decode_control(frame->payload);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace quorl::test
