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

// A growing byte buffer on the C heap, so its owner can hand it across the C
// boundary and free() it there. Throws std::bad_alloc when it cannot grow and
// frees what it holds on destruction unless released.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  void append(std::string_view bytes);
  void append(char c) { append(std::string_view(&c, 1)); }
  void append_number(std::uint32_t v);

  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  // Hands the malloc'd bytes over (nullptr when empty); the buffer is empty after.
  char* release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Appends the whole replay of `terminal` to `out`. Throws std::bad_alloc.
void format_replay(const Terminal& terminal, ByteBuffer& out);

}  // namespace quorl::vtcore
