// libFuzzer entry for the terminal's feed path: the input is split into feeds
// at points its first bytes choose, fed into a small terminal with a
// responder, and the terminal must stay valid and render a replay.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gvt.h"
#include "gvt/gvt_terminal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  gvt_terminal* t = gvt_terminal_new(static_cast<uint16_t>(1 + data[1] % 100), 5, 4096);
  gvt_terminal_set_responder(t, nullptr, [](void*, const uint8_t*, size_t) {});
  for (std::size_t at = 2; at < size; at += step) {
    const std::size_t n = at + step <= size ? step : size - at;
    if (gvt_terminal_feed(t, data + at, n) != 0) std::abort();
  }
  if (!quorl::gvt::from_handle(t)->terminal.check_invariants()) {
    std::fprintf(stderr, "terminal invariants broken\n");
    std::abort();
  }
  uint8_t* replay = nullptr;
  size_t len = 0;
  if (gvt_render_replay(t, &replay, &len) != 0) std::abort();
  gvt_buffer_free(replay, len);
  gvt_terminal_free(t);
  return 0;
}
