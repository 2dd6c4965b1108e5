// vt::Terminal: the owning handle of one shim terminal record. Maps statuses to
// VtError, copies replays into memory the caller owns, and keeps the responder
// callable alive exactly as long as the shim may call it. Move-only; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "gvt.h"
#include "vt/error.hpp"

namespace quorl::vt {

using error::VtError;

namespace detail {
// The heap object behind a responder context: one stable address per callable.
struct ResponderBox {
  virtual ~ResponderBox() = default;
  virtual void call(std::span<const std::uint8_t> reply) = 0;
};
template <class F>
struct ResponderImpl final : ResponderBox {
  explicit ResponderImpl(F f) : fn(std::move(f)) {}
  void call(std::span<const std::uint8_t> reply) override { fn(reply); }
  F fn;
};
}  // namespace detail

// The shim's callback: forwards each reply to the installed callable. An
// exception escaping the callable ends the process (noexcept) rather than
// crossing into the shim.
void responder_trampoline(void* ctx, const std::uint8_t* data, std::size_t len) noexcept;

class Terminal {
 public:
  // `create` rather than `new`: the same three arguments as the shim's.
  static expected<Terminal, VtError> create(std::uint16_t cols, std::uint16_t rows,
                                            std::uint32_t max_scrollback);

  Terminal(Terminal&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), responder_(std::move(other.responder_)) {}
  Terminal& operator=(Terminal&& other) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  expected<void, VtError> feed(std::span<const std::uint8_t> bytes);
  expected<void, VtError> resize(std::uint16_t cols, std::uint16_t rows);
  // The replay bytes; empty for a terminal never fed. An allocation failure of
  // the copy aborts the process.
  expected<std::vector<std::uint8_t>, VtError> render_replay() noexcept;

  // Installs `callable` (invocable with std::span<const std::uint8_t>); the new
  // one is installed before the old one is destroyed.
  template <class F>
  void set_responder(F&& callable) noexcept {
    auto box = std::make_unique<detail::ResponderImpl<std::decay_t<F>>>(std::forward<F>(callable));
    install(std::move(box));
  }
  void clear_responder() noexcept;

 private:
  explicit Terminal(gvt_terminal* handle) : handle_(handle) {}
  void install(std::unique_ptr<detail::ResponderBox> box) noexcept;

  gvt_terminal* handle_;
  std::unique_ptr<detail::ResponderBox> responder_;
};

}  // namespace quorl::vt
