// The replay: ordinary terminal output that rebuilds a terminal's scrollback,
// screens, colours, modes, margins, tab stops, keyboard modes, charsets, pen
// and cursor on another terminal. Read-only over `const Terminal&`; the same
// state always gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vtcore/terminal.hpp"

namespace quorl::vtcore {

// A growing byte buffer whose storage its owner can hand across the C boundary
// (release), to be given back through ByteBuffer::dispose. Throws
// std::bad_alloc when it cannot grow and frees what it holds on destruction
// unless released.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  void append(std::string_view bytes);
  void append(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  void append_number(std::uint32_t v);
  // Capacity for at least `total` bytes in all.
  void reserve(std::size_t total);
  // Room for `n` more bytes: write up to n bytes at the pointer returned, then
  // commit() what was written. The pointer is valid until the next call that
  // can grow the buffer.
  char* room(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    return data_ + size_;
  }
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
  // Removes bytes [from, to), moving the rest down.
  void erase(std::size_t from, std::size_t to);

  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  // Hands the bytes over (nullptr when empty); the buffer is empty after.
  char* release();
  // Frees what release() handed over; nullptr is ignored.
  static void dispose(char* released) noexcept;

 private:
  void grow(std::size_t more);
  // Extends mapped storage to hold `total` bytes where it lies; false when it cannot.
  bool grow_mapping_in_place(std::size_t total);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The most a replay may take: it always fits one frame. Beyond it the oldest
// history rows are left out, as many as needed and no more; when the screens
// alone are over it, their rows lose hyperlinks, then colours and attributes.
inline constexpr std::size_t replay_cap_bytes = std::size_t{15} << 20;

// Appends the whole replay of `terminal` to `out` (which should be empty: the
// cap counts everything in it). Only when the screens' text alone exceeds the
// cap is the replay longer: that text, whole, without history or styles.
// Throws std::bad_alloc.
void format_replay(const Terminal& terminal, ByteBuffer& out, std::size_t cap = replay_cap_bytes);

}  // namespace quorl::vtcore
