// Row buffers of one width, carved from large private mappings instead of one
// heap block each. A fresh mapping is already blank (zero bits are a blank
// cell), and its pages are brought in a batch at a time with one call rather
// than one fault per page as the rows are first written: on a virtual machine
// each fault is costly, and filling a history faults in megabytes. Only the
// pages rows have reached count as memory; a buffer given back is blanked and
// handed out again, so a history that keeps trimming stays within its pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vtcore/cell.hpp"

namespace quorl::vtcore {

class CellPool {
 public:
  explicit CellPool(std::uint16_t cols) noexcept : cols_(cols) {}
  CellPool(CellPool&& other) noexcept { swap(other); }
  CellPool& operator=(CellPool&& other) noexcept {
    swap(other);
    return *this;
  }
  ~CellPool();

  [[nodiscard]] std::uint16_t cols() const { return cols_; }

  // A blank buffer of cols() cells; throws std::bad_alloc before changing anything.
  Cell* take();
  // Takes a buffer back (from take() of this pool) and blanks it.
  void give(Cell* cells) noexcept;

  void swap(CellPool& other) noexcept;

 private:
  struct Slab {
    std::byte* base;
    std::size_t size;       // bytes mapped
    std::size_t used;       // bytes handed out
    std::size_t populated;  // bytes brought in ahead of use
  };
  [[nodiscard]] std::size_t row_bytes() const { return std::size_t{cols_} * sizeof(Cell); }
  void populate(Slab& slab, std::size_t upto) noexcept;

  std::uint16_t cols_ = 0;
  std::vector<Slab> slabs_;
  std::vector<Cell*> free_;  // capacity kept >= carved_, so give() never allocates
  std::size_t carved_ = 0;   // buffers handed out from the slabs so far
};

}  // namespace quorl::vtcore
