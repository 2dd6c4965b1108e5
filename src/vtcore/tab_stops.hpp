// Tab stops, one bit per column.
#pragma once

#include <cstdint>
#include <vector>

namespace quorl::vtcore {

class TabStops {
 public:
  explicit TabStops(std::uint16_t cols) { reset(cols); }

  // Every multiple of 8 below cols - 1, none at column 0: 9 columns have no
  // stop, 10 have one at column 8. At the same width nothing is allocated (TBC,
  // DECST8C and RIS cannot fail); at a new one std::bad_alloc leaves the stops
  // as they were.
  void reset(std::uint16_t cols) {
    if (cols != cols_) {
      std::vector<std::uint64_t> bits((cols + 63u) / 64u, 0);
      bits_.swap(bits);
      cols_ = cols;
    }
    clear_all();
    for (std::uint32_t c = 8; c + 1 < cols; c += 8) bits_[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  [[nodiscard]] std::uint16_t cols() const { return cols_; }
  [[nodiscard]] bool is_set(std::uint16_t col) const {
    return col < cols_ && ((bits_[col / 64] >> (col % 64)) & 1u);
  }
  void set(std::uint16_t col) {
    if (col < cols_) bits_[col / 64] |= std::uint64_t{1} << (col % 64);
  }
  void clear(std::uint16_t col) {
    if (col < cols_) bits_[col / 64] &= ~(std::uint64_t{1} << (col % 64));
  }
  void clear_all() {
    for (auto& w : bits_) w = 0;
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::uint16_t cols_ = 0;
};

}  // namespace quorl::vtcore
