// Session ids made by the client: ULIDs, 26 characters of Crockford base32 over
// a 48-bit millisecond time and 80 random bits, so ids sort by creation time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "base/io_error.hpp"

namespace quorl::quorl_session::commands {

inline constexpr std::size_t ulid_text_len = 26;
inline constexpr std::size_t ulid_random_bytes = 10;

// The text of the 128-bit value time_ms (low 48 bits) followed by `random`, most
// significant bits first: 10 characters of time, 16 of randomness.
std::string encode_ulid(std::uint64_t time_ms, std::span<const std::uint8_t, ulid_random_bytes> random);

// A fresh ULID from the wall clock and the kernel's random source (getrandom,
// /dev/urandom where the call does not exist).
expected<std::string, base::IoError> new_ulid();

}  // namespace quorl::quorl_session::commands
