// The seven C entry points. No exception crosses them: out of memory becomes
// -12 (NULL from creation), any other failure of the stream -71.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "gvt_terminal.hpp"
#include "vtcore/formatter.hpp"

namespace quorl::gvt {

GvtTerminal::GvtTerminal(std::uint16_t cols, std::uint16_t rows, std::uint32_t max_scrollback)
    : terminal(cols, rows),
      stream(RespondingHandler{&terminal, this}),
      scrollback_budget(max_scrollback) {
  terminal.set_scrollback_budget(max_scrollback);
}

namespace {
// A string longer than this (a large OSC 52 or DCS payload) keeps its first
// bytes only; the terminal's own string buffers are far smaller.
constexpr std::size_t unfinished_cap = 64 * 1024;

void append_capped(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
  const std::size_t room = unfinished_cap - std::min(to.size(), unfinished_cap);
  to.insert(to.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
}
}  // namespace

void GvtTerminal::keep_unfinished(std::span<const std::uint8_t> bytes) {
  if (stream.parser().in_ground() && stream.decoder().idle()) {
    if (unfinished.capacity() > 256) {
      std::vector<std::uint8_t>().swap(unfinished);
    } else {
      unfinished.clear();
    }
    return;
  }
  if (!stream.parser().in_ground()) {
    // Only ESC leaves the ground state, and from inside a sequence or string
    // ESC begins the next one: the sequence began at the last ESC fed.
    if (const void* esc = ::memrchr(bytes.data(), 0x1B, bytes.size()); esc != nullptr) {
      unfinished.clear();
      bytes = bytes.subspan(static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - bytes.data()));
    }
    append_capped(unfinished, bytes);
    return;
  }
  // Part of a character: its lead byte and at most two continuation bytes,
  // the last of the stream, possibly begun in an earlier feed.
  std::array<std::uint8_t, 3> last{};
  const std::size_t from_feed = std::min<std::size_t>(bytes.size(), 3);
  const std::size_t from_before = std::min(unfinished.size(), 3 - from_feed);
  std::copy(unfinished.end() - static_cast<std::ptrdiff_t>(from_before), unfinished.end(), last.begin());
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(from_feed), bytes.end(), last.begin() + from_before);
  std::size_t lead = from_before + from_feed;
  while (lead != 0 && (last[lead - 1] & 0xC0) == 0x80) --lead;
  if (lead != 0) --lead;
  unfinished.assign(last.begin() + static_cast<std::ptrdiff_t>(lead),
                    last.begin() + static_cast<std::ptrdiff_t>(from_before + from_feed));
}

void GvtTerminal::enforce_scrollback_budget() noexcept { terminal.enforce_scrollback_budget(); }

void GvtTerminal::respond(std::span<const std::uint8_t> reply) const noexcept {
  if (responder_fn != nullptr) responder_fn(responder_ctx, reply.data(), reply.size());
}

namespace {
void write_stderr(std::string_view bytes) noexcept {
  // One write call, repeated only when a signal interrupts it.
  while (::write(2, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
  }
}
}  // namespace

void panic(std::string_view message) noexcept {
  write_stderr("zidodu panic: ");
  write_stderr(message);
  write_stderr("\n");
  std::abort();
}

namespace {
void check_alignment(const gvt_terminal* handle) noexcept {
  if (reinterpret_cast<std::uintptr_t>(handle) % 8 != 0) panic("incorrect alignment");
}
}  // namespace

}  // namespace quorl::gvt

using quorl::gvt::check_alignment;
using quorl::gvt::from_handle;
using quorl::gvt::GvtTerminal;

extern "C" {

gvt_terminal* gvt_terminal_new(uint16_t cols, uint16_t rows, uint32_t max_scrollback) {
  if (cols == 0 || rows == 0) return nullptr;
  static_assert(alignof(GvtTerminal) <= alignof(std::max_align_t));
  void* memory = std::malloc(sizeof(GvtTerminal));  // malloc aligns to at least 8
  if (memory == nullptr) return nullptr;
  try {
    return quorl::gvt::to_handle(new (memory) GvtTerminal(cols, rows, max_scrollback));
  } catch (...) {
    std::free(memory);
    return nullptr;
  }
}

void gvt_terminal_free(gvt_terminal* handle) {
  check_alignment(handle);
  if (handle == nullptr) return;
  GvtTerminal* record = from_handle(handle);
  record->~GvtTerminal();
  std::free(record);
}

int32_t gvt_terminal_feed(gvt_terminal* handle, const uint8_t* data, size_t len) {
  check_alignment(handle);
  if (handle == nullptr) return GVT_EINVAL;
  if (len == 0) return GVT_OK;
  if (data == nullptr) return GVT_EINVAL;
  GvtTerminal* record = from_handle(handle);
  record->fed = true;
  try {
    record->stream.feed({data, len});
    record->keep_unfinished({data, len});
  } catch (const std::bad_alloc&) {
    record->unfinished.clear();  // where the stream stopped is not known here
    return GVT_ENOMEM;
  } catch (...) {
    record->unfinished.clear();
    return GVT_ESTREAM;
  }
  record->enforce_scrollback_budget();
  return GVT_OK;
}

int32_t gvt_terminal_resize(gvt_terminal* handle, uint16_t cols, uint16_t rows) {
  check_alignment(handle);
  if (handle == nullptr || cols == 0 || rows == 0) return GVT_EINVAL;
  GvtTerminal* record = from_handle(handle);
  try {
    record->terminal.resize(cols, rows);
  } catch (...) {
    return GVT_ENOMEM;
  }
  record->enforce_scrollback_budget();
  return GVT_OK;
}

int32_t gvt_render_replay(gvt_terminal* handle, uint8_t** out_ptr, size_t* out_len) {
  if (out_ptr == nullptr || out_len == nullptr) return GVT_EINVAL;
  *out_ptr = nullptr;
  *out_len = 0;
  check_alignment(handle);
  if (handle == nullptr) return GVT_EINVAL;
  const GvtTerminal* record = from_handle(handle);
  if (!record->fed) return GVT_OK;
  try {
    quorl::vtcore::ByteBuffer buffer;
    const auto& unfinished = record->unfinished;
    quorl::vtcore::format_replay(record->terminal, buffer, quorl::vtcore::replay_cap_bytes - unfinished.size());
    // Last: the sequence goes on from the cursor with the pen as they are.
    buffer.append({reinterpret_cast<const char*>(unfinished.data()), unfinished.size()});
    const std::size_t size = buffer.size();
    *out_ptr = reinterpret_cast<uint8_t*>(buffer.release());
    *out_len = size;
  } catch (...) {
    return GVT_ENOMEM;
  }
  return GVT_OK;
}

void gvt_buffer_free(uint8_t* ptr, size_t len) {
  if (ptr != nullptr && len != 0) quorl::vtcore::ByteBuffer::dispose(reinterpret_cast<char*>(ptr));
}

void gvt_terminal_set_responder(gvt_terminal* handle, void* ctx, gvt_responder_fn callback) {
  check_alignment(handle);
  if (handle == nullptr) return;
  GvtTerminal* record = from_handle(handle);
  record->responder_ctx = ctx;
  record->responder_fn = callback;
}

}  // extern "C"
