/*
 * Generates ULID session ids: new_ulid fills ten bytes from getrandom, falling back to reading
 * /dev/urandom when that call is missing or refused, then encode_ulid packs the clock's
 * milliseconds and those bytes into two 64-bit words and emits them five bits at a time, last
 * character first.
 */
#include "cli/commands/ulid.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/unique_fd.hpp"

namespace quorl::quorl_session::commands {
namespace {

// Crockford's alphabet: no I, L, O or U.
constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Keeps only the low 48 bits, so a time at or above 2^48 ms wraps instead of spilling into the
// random bits.
constexpr std::uint64_t time_mask = (std::uint64_t{1} << 48) - 1;

expected<void, base::IoError> fill_from_urandom(std::span<std::uint8_t> out) {
  base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(base::IoError::last_os_error());
  return base::read_exact(fd.get(), out);
}

expected<void, base::IoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop advances by n and asks again for
    // the rest.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Kernels before 3.17 (and some sandboxes) lack the call.
    if (errno == ENOSYS || errno == EPERM) return fill_from_urandom(out.subspan(done));
    return unexpected(base::IoError::last_os_error());
  }
  return {};
}

std::uint64_t unix_ms_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives 0 rather than a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string encode_ulid(std::uint64_t time_ms, std::span<const std::uint8_t, ulid_random_bytes> random) {
  // 128 bits as two words: the top 48 are the time, the rest the random bytes.
  const std::uint64_t t = time_ms & time_mask;
  std::uint64_t hi = t << 16 | std::uint64_t{random[0]} << 8 | random[1];
  std::uint64_t lo = 0;
  for (std::size_t i = 2; i < ulid_random_bytes; ++i) lo = lo << 8 | random[i];
  // 26 characters cover 130 bits; the first character holds the top 3.
  std::string text(ulid_text_len, '0');
  for (std::size_t i = ulid_text_len; i-- > 0;) {
    text[i] = crockford[lo & 31];
    // Shifts the 128-bit pair right by 5: hi's low 5 bits become lo's top 5.
    lo = lo >> 5 | (hi & 31) << 59;
    hi >>= 5;
  }
  return text;
}

expected<std::string, base::IoError> new_ulid() {
  std::array<std::uint8_t, ulid_random_bytes> random{};
  if (auto filled = fill_random(random); !filled) return unexpected(filled.error());
  return encode_ulid(unix_ms_now(), random);
}

}  // namespace quorl::quorl_session::commands
