// Passing a Live Handoff's descriptors between two daemons over one Unix stream:
// a sidecar (32-bit big-endian length, then the bytes) followed by one message of
// one marker byte that carries every descriptor in an SCM_RIGHTS control
// message. Knows nothing of what the sidecar or the descriptors mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"
#include "daemon/error.hpp"

namespace quorl::daemon::fdpass {

// The data byte of the descriptor message.
inline constexpr std::uint8_t fd_payload_marker = 0x06;
// Most descriptors one handoff carries (the kernel's SCM_MAX_FD too).
inline constexpr std::size_t max_handoff_fds = 253;
// Longest sidecar a reader accepts; a longer declared length is refused before
// any of it is read.
inline constexpr std::uint64_t max_sidecar_bytes = 1'073'741'824;

// A byte as the exchange's messages show it: "0x" and two lowercase hex digits.
std::string byte_text(std::uint8_t b);

struct Received {
  std::vector<std::uint8_t> sidecar;
  // In the order the sender listed them, each close-on-exec and owned here.
  std::vector<base::UniqueFd> fds;
};

// Writes the length prefix, the sidecar and the descriptor message. The
// descriptors stay the caller's (the kernel duplicates them into the peer).
// Each write is bounded by the stream's own write timeout. Errors are
// DaemonError::Io; a sidecar over 4,294,967,295 bytes is refused before
// anything is written.
expected<void, error::DaemonError> send_fds(int stream, std::span<const std::uint8_t> sidecar,
                                            std::span<const int> fds);

// Reads what send_fds wrote, accepting at most `max_fds` descriptors (control
// data beyond that is refused as truncated, every descriptor that did arrive
// closed). The number of descriptors is not checked against anything here.
// Each read is bounded by the stream's own read timeout.
expected<Received, error::DaemonError> recv_fds(int stream, std::size_t max_fds);

}  // namespace quorl::daemon::fdpass
