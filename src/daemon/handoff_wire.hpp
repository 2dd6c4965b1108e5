// The Live Handoff exchange between a serving daemon (the host) and its
// successor (the receiver), apart from the descriptor passing of fdpass: the
// manifest of the handed-over sessions, written byte for byte as every host
// writes it and read as tolerantly as older and newer hosts need; the
// descriptor-count rule; the acknowledgement byte. This is the compatibility
// boundary between daemon versions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "daemon/error.hpp"
#include "daemon/fdpass.hpp"
#include "proto/control.hpp"

namespace quorl::daemon::handoff {

// One paused session, in the order the host writes its fields.
struct HandoffSessionEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::uint64_t created_at_ms = 0;
  std::uint32_t pid = 0;  // the session's program, leader of its process session
  proto::control::Meta meta;
  std::uint16_t cols = 0;  // the terminal's size at the pause
  std::uint16_t rows = 0;
  std::vector<std::uint8_t> replay;  // rendered at the pause; seeds the new terminal
  // Typed or pasted input the program had not taken yet, written first by the
  // new daemon. Written only when there is some, as a byte string.
  std::vector<std::uint8_t> input;

  friend bool operator==(const HandoffSessionEntry&, const HandoffSessionEntry&) = default;
};

struct HandoffManifest {
  // Entry i goes with descriptor i of the fd payload.
  std::vector<HandoffSessionEntry> sessions;

  friend bool operator==(const HandoffManifest&, const HandoffManifest&) = default;
};

// The receiver's one-byte acknowledgement.
inline constexpr std::uint8_t ack_byte = 0x06;
// Descriptors beyond the masters: the control listener, then the lock.
inline constexpr std::size_t extra_fds = 2;
// Most sessions one handoff can carry: 251.
inline constexpr std::size_t max_handoff_sessions = fdpass::max_handoff_fds - extra_fds;

// Timeouts on the handoff stream: the host's per-write limit while sending, the
// host's wait for the acknowledgement, the receiver's per-read limit.
inline constexpr std::chrono::seconds host_send_timeout{1};
inline constexpr std::chrono::seconds host_ack_timeout{10};
inline constexpr std::chrono::seconds receiver_read_timeout{10};

// The manifest as the host writes it: shortest heads, definite lengths, no
// tags, null for a missing name or cwd, meta keys in byte order, the replay as
// an array of small unsigned integers (not a byte string).
std::vector<std::uint8_t> encode_manifest(const HandoffManifest& manifest);

// Reads a manifest: one CBOR item, bytes after it ignored; tags skipped; maps
// and arrays of definite or indefinite length; unknown keys skipped with their
// values; name, cwd and input absent (or null, for name and cwd) read as
// none; replay and input as an array of integers up to 255 or as a byte
// string. Failures are DaemonError::Io of kind InvalidData with the CBOR
// reader's text, which names a missing or repeated field ("missing field
// `pid`", "duplicate field `id`").
expected<HandoffManifest, error::DaemonError> decode_manifest(std::span<const std::uint8_t> sidecar);

// The receiver's rule: exactly one descriptor per entry plus the listener and
// the lock. Otherwise InvalidData "handoff offered {} sessions but {} fds
// (expected one per session plus the control listener plus the single-daemon
// lock fd)".
expected<void, error::DaemonError> check_fd_count(std::size_t entries, std::size_t fds);

// Writes the acknowledgement byte (receiver).
expected<void, error::DaemonError> write_ack(int stream);

// Sets the 10-second read timeout and reads the acknowledgement (host). The
// error is the host's message: "setting handoff ack timeout failed: {}", "no
// handoff ack within 10s: {}" (an early end of stream reads "failed to fill
// whole buffer"), or "unexpected handoff ack byte 0x{:02x}".
expected<void, std::string> read_ack(int stream);

// Shuts the host's reading side, so that from now on an acknowledgement can
// only fail to be written (the receiver then ends). True when one had already
// arrived unread: that receiver has taken the sessions over.
bool refuse_late_ack(int stream);

}  // namespace quorl::daemon::handoff
