#include "vtcore/cell_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quorl::vtcore {

namespace {
// Address space reserved per slab; memory is only what rows reach.
constexpr std::size_t slab_bytes = std::size_t{2} << 20;
// Pages brought in per call once a store has outgrown a small screen: an
// idle session never pays for more than it touched, a filling history pays
// at most this much ahead.
constexpr std::size_t populate_step = std::size_t{32} << 10;
constexpr std::size_t small_store = std::size_t{64} << 10;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
}  // namespace

CellPool::~CellPool() {
  for (const Slab& s : slabs_) {
    ASAN_UNPOISON_MEMORY_REGION(s.base, s.size);
    ::munmap(s.base, s.size);
  }
}

void CellPool::swap(CellPool& other) noexcept {
  std::swap(cols_, other.cols_);
  slabs_.swap(other.slabs_);
  free_.swap(other.free_);
  std::swap(carved_, other.carved_);
}

void CellPool::populate(Slab& slab, std::size_t upto) noexcept {
  if (upto <= slab.populated) return;
  // The first pages of a store fault in one by one, as a small screen's would.
  const std::size_t carved_bytes = carved_ * row_bytes();
  if (carved_bytes < small_store) return;
  const std::size_t page = page_size();
  std::size_t from = slab.populated;
  std::size_t to = std::max(upto, from + populate_step);
  to = std::min((to + page - 1) / page * page, slab.size);
  from = from / page * page;
  // An older kernel without the call faults the pages in as they are written.
  (void)::madvise(slab.base + from, to - from, MADV_POPULATE_WRITE);
  slab.populated = to;
}

Cell* CellPool::take() {
  if (!free_.empty()) {
    Cell* cells = free_.back();
    free_.pop_back();
    return cells;
  }
  if (free_.capacity() < carved_ + 1) free_.reserve(std::max<std::size_t>(64, carved_ * 2));
  if (slabs_.empty() || slabs_.back().size - slabs_.back().used < row_bytes()) {
    slabs_.reserve(slabs_.size() + 1);
    const std::size_t size = std::max(slab_bytes, row_bytes());
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // What is not handed out yet is off limits to a checked build.
    ASAN_POISON_MEMORY_REGION(base, size);
    slabs_.push_back({static_cast<std::byte*>(base), size, 0, 0});
  }
  Slab& slab = slabs_.back();
  auto* cells = reinterpret_cast<Cell*>(slab.base + slab.used);
  slab.used += row_bytes();
  ASAN_UNPOISON_MEMORY_REGION(cells, row_bytes());
  ++carved_;
  populate(slab, slab.used);
  return cells;
}

void CellPool::give(Cell* cells) noexcept {
  std::memset(static_cast<void*>(cells), 0, row_bytes());
  free_.push_back(cells);
}

}  // namespace quorl::vtcore
