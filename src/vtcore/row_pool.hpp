// Where the cell buffers of one row store's rows come from, all of one width.
// The screen's own rows and a short history are heap blocks. Past 64 KiB,
// history rows are cut from a mapping of ordinary pages, touched as the rows
// come; once the store holds a quarter of a slab's worth and expects to fill
// most of a slab more, rows are cut from 2 MiB-aligned slabs the kernel may
// back with one huge page each, so that filling a long history faults a few
// pages instead of thousands. Knows nothing of what a row holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vtcore/cell.hpp"

namespace quorl::vtcore {

// The size of a huge page, and of the alignment the kernel needs to back a
// mapping with them.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// A private anonymous mapping of `length` bytes (whole huge pages) that starts
// on a huge page, backed by huge pages or, with `huge_pages` false, small
// ones; nullptr when it cannot be made.
char* map_huge_aligned(std::size_t length, bool huge_pages = true) noexcept;
// Asks for huge (or small) pages behind [at, at + length): the memory works
// either way, the advice only picks its page size.
void advise_page_size(char* at, std::size_t length, bool huge_pages) noexcept;

class RowPool {
 public:
  static constexpr std::size_t slab_bytes = huge_page_bytes;

  explicit RowPool(std::uint16_t cols) noexcept;
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;
  // Takes the other pool's mappings over after unmapping its own: every
  // buffer of this pool must have been given back.
  RowPool& operator=(RowPool&& other) noexcept;

  // A buffer of `cols` blank cells for a row beyond the screen's own.
  // Throws std::bad_alloc.
  Cell* take();
  // A heap block of blank cells: a screen's own rows, and those of a store
  // that holds few. Throws std::bad_alloc.
  Cell* take_unmapped();
  // A buffer from a huge slab mapped already, or nullptr: where the store
  // moves the rows it held elsewhere once it has one.
  Cell* take_huge() noexcept;
  // Takes back a buffer any take gave; a mapping whose last buffer comes
  // back is unmapped at once.
  void give(Cell* cells) noexcept;

  [[nodiscard]] bool in_huge_slab(const Cell* cells) const noexcept;
  [[nodiscard]] bool in_mapping(const Cell* cells) const noexcept { return find(cells) != maps_.end(); }
  [[nodiscard]] bool has_huge_slab() const noexcept { return huge_slabs_ != 0; }
  // Whether a store holding `rows` rows (its blank spares aside) should
  // move them to the heap, so that the mappings go.
  [[nodiscard]] bool holds_few(std::size_t rows) const noexcept;

  // How many rows the store may come to hold: a huge slab is mapped only
  // while most of it would be used.
  void expect(std::size_t rows) noexcept { expected_ = rows; }
  [[nodiscard]] std::size_t expected() const { return expected_; }

  // Bytes of the mappings (as reserved, not as touched). For tests.
  [[nodiscard]] std::size_t mapped_bytes() const { return maps_.size() * slab_bytes; }

 private:
  struct Mapping {
    char* base = nullptr;
    Cell* free = nullptr;     // buffers given back, each holding the next one's address
    std::uint32_t cap = 0;    // buffers it may hold
    std::uint32_t live = 0;   // buffers out
    std::uint32_t cut = 0;    // buffers cut so far; the rest has never been touched
    std::size_t ready = 0;    // bytes of ordinary pages faulted in ahead of the rows
    bool huge = false;
  };
  [[nodiscard]] static bool has_room(const Mapping& m) { return m.free != nullptr || m.cut < m.cap; }
  [[nodiscard]] std::vector<Mapping>::const_iterator find(const Cell* cells) const noexcept;
  Cell* take_from(Mapping& m) noexcept;
  Cell* take_where(bool huge) noexcept;  // from a mapping of that kind with room
  Mapping* map(bool huge) noexcept;
  void release_all() noexcept;

  std::uint16_t cols_;
  std::size_t row_bytes_;
  std::uint32_t per_slab_;     // rows a huge slab holds
  std::uint32_t stage_rows_;   // rows held before huge slabs start
  std::vector<Mapping> maps_;  // by address
  std::size_t huge_slabs_ = 0;
  std::size_t last_ = 0;       // the mapping cut from last: looked at first
  std::size_t live_ = 0;       // buffers out, from the heap and from mappings
  std::size_t expected_ = std::numeric_limits<std::size_t>::max();
};

// Arrays of `mapped_array_bytes` or more (the ring of a long history's row
// handles) are mappings of their own, faulted in with one call rather than a
// fault per page and given back whole; smaller ones come from the heap.
inline constexpr std::size_t mapped_array_bytes = 128 * 1024;
void* allocate_array(std::size_t bytes);  // throws std::bad_alloc
void free_array(void* array, std::size_t bytes) noexcept;

// Arrays read at random all over (the style table's) take whole huge pages
// from half of one on: a fault and a translation per 2 MiB instead of per
// 4 KiB, and a fresh terminal filling its table faults a few pages instead of
// copying into hundreds. Smaller ones come from the heap, so a table of a few
// thousand styles costs no huge page.
inline constexpr std::size_t huge_array_bytes = huge_page_bytes / 2;
// The bytes an array of `bytes` is given: whole huge pages from
// huge_array_bytes on, where the rest of the last page is room to grow into.
constexpr std::size_t huge_array_room(std::size_t bytes) {
  return bytes < huge_array_bytes ? bytes : (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
}
// Smaller ones are aligned to `align`, larger ones to a huge page.
void* allocate_huge_array(std::size_t bytes, std::size_t align);  // throws std::bad_alloc
void free_huge_array(void* array, std::size_t bytes, std::size_t align) noexcept;

enum class ArrayPages { ordinary, huge };

template <class T, ArrayPages Pages = ArrayPages::ordinary>
struct ArrayAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ArrayAllocator<U, Pages>;
  };
  ArrayAllocator() = default;
  template <class U>
  explicit ArrayAllocator(const ArrayAllocator<U, Pages>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(Pages == ArrayPages::huge ? allocate_huge_array(bytes, alignof(T)) : allocate_array(bytes));
  }
  void deallocate(T* array, std::size_t n) noexcept {
    if constexpr (Pages == ArrayPages::huge) {
      free_huge_array(array, n * sizeof(T), alignof(T));
    } else {
      free_array(array, n * sizeof(T));
    }
  }
  friend bool operator==(const ArrayAllocator&, const ArrayAllocator&) = default;
};

// Buffers taken ahead of a change that can still fail: those not handed out
// go back to the pool with the batch.
class RowBatch {
 public:
  // Takes n buffers; throws std::bad_alloc having given back what it took.
  RowBatch(RowPool& pool, std::size_t n);
  ~RowBatch();
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  // Buffer i, which the batch no longer gives back.
  Cell* hand_out(std::size_t i) noexcept { return std::exchange(cells_[i], nullptr); }

 private:
  RowPool& pool_;
  std::vector<Cell*> cells_;
};

}  // namespace quorl::vtcore
