/*
 * Owns one shim terminal record: create allocates it, feed, resize and render_replay map nonzero
 * statuses through VtError::from_status, and destruction frees it. A responder lives in a heap box
 * whose address the shim gets as context. responder_trampoline casts that context back and
 * forwards each reply.
 */
#include "vt/terminal.hpp"

#include <algorithm>

namespace quorl::vt {

void responder_trampoline(void* ctx, const std::uint8_t* data, std::size_t len) noexcept {
  if (ctx == nullptr) return;
  // A null or zero-length reply reaches the callable as an empty span, so it never sees a null
  // pointer paired with a length.
  const std::span<const std::uint8_t> reply =
      (data != nullptr && len != 0) ? std::span<const std::uint8_t>(data, len) : std::span<const std::uint8_t>();
  static_cast<detail::ResponderBox*>(ctx)->call(reply);
}

expected<Terminal, VtError> Terminal::create(std::uint16_t cols, std::uint16_t rows,
                                             std::uint32_t max_scrollback) {
  gvt_terminal* handle = gvt_terminal_new(cols, rows, max_scrollback);
  if (handle == nullptr) return unexpected(VtError::null_handle());
  return Terminal(handle);
}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
  if (this != &other) {
    // Same order as the destructor: the record goes before its callable.
    if (handle_ != nullptr) gvt_terminal_free(handle_);
    // The source is left null, so its destructor frees nothing.
    handle_ = std::exchange(other.handle_, nullptr);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

Terminal::~Terminal() {
  if (handle_ != nullptr) gvt_terminal_free(handle_);
  // The record is freed first so that the shim cannot call into a destroyed responder.
  responder_.reset();
}

expected<void, VtError> Terminal::feed(std::span<const std::uint8_t> bytes) {
  const std::int32_t status = gvt_terminal_feed(handle_, bytes.data(), bytes.size());
  if (status != 0) return unexpected(VtError::from_status("Terminal::feed", status));
  return {};
}

expected<void, VtError> Terminal::resize(std::uint16_t cols, std::uint16_t rows) {
  const std::int32_t status = gvt_terminal_resize(handle_, cols, rows);
  if (status != 0) return unexpected(VtError::from_status("Terminal::resize", status));
  return {};
}

Replay& Replay::operator=(Replay&& other) noexcept {
  if (this != &other) {
    // Frees this buffer through the shim before taking the other's.
    gvt_buffer_free(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Replay::~Replay() { gvt_buffer_free(data_, size_); }

bool operator==(const Replay& a, const Replay& b) noexcept { return std::ranges::equal(a.bytes(), b.bytes()); }

expected<Replay, VtError> Terminal::render_replay() noexcept {
  std::uint8_t* ptr = nullptr;
  std::size_t len = 0;
  const std::int32_t status = gvt_render_replay(handle_, &ptr, &len);
  if (status != 0) return unexpected(VtError::from_status("Terminal::render_replay", status));
  // A successful call that hands back no buffer yields an empty Replay with nothing to free.
  if (ptr == nullptr) return Replay();
  return Replay(ptr, len);
}

void Terminal::install(std::unique_ptr<detail::ResponderBox> box) noexcept {
  gvt_terminal_set_responder(handle_, box.get(), &responder_trampoline);
  responder_ = std::move(box);  // the previous callable is destroyed after the switch
}

void Terminal::clear_responder() noexcept {
  // The shim is detached before the box is destroyed, so no callback can reach freed memory.
  gvt_terminal_set_responder(handle_, nullptr, nullptr);
  responder_.reset();
}

}  // namespace quorl::vt
