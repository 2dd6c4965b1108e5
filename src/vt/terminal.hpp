// vt::Terminal: the owning handle of one shim terminal record. Maps statuses to
// VtError, hands replays over in the shim's own buffer, and keeps the responder
// callable alive exactly as long as the shim may call it. Move-only; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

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

// Replay bytes in the buffer the shim rendered them into, freed through the
// shim when this goes; move-only, so a replay of megabytes is never copied.
class Replay {
 public:
  Replay() = default;
  Replay(Replay&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Replay& operator=(Replay&& other) noexcept;
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;
  ~Replay();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return data_ + size_; }
  friend bool operator==(const Replay& a, const Replay& b) noexcept;

 private:
  friend class Terminal;
  Replay(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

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
  // The replay bytes; empty for a terminal never fed.
  expected<Replay, VtError> render_replay() noexcept;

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
