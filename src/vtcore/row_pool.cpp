#include "vtcore/row_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorl::vtcore {

namespace {
// Huge slabs start once the store holds this share of one's rows, and one
// is mapped while the store expects to use at least half of it: a short
// history keeps the memory it uses, a long one wastes at most half a slab.
constexpr std::uint32_t stage_share_divisor = 4;
constexpr std::uint32_t slab_use_divisor = 2;
// A history of a few screens stays on the heap as the screen's own rows do:
// no mapping, no system call.
constexpr std::size_t heap_bytes = 64 * 1024;
// Ordinary pages are faulted in this many bytes at a time, in one call: a
// fault taken page by page costs twice as much.
constexpr std::size_t ready_step_bytes = 32 * 1024;

Cell* next_of(const Cell* cells) noexcept {
  Cell* next;
  std::memcpy(&next, static_cast<const void*>(cells), sizeof next);
  return next;
}

void set_next(Cell* cells, Cell* next) noexcept { std::memcpy(static_cast<void*>(cells), &next, sizeof next); }
}  // namespace

RowPool::RowPool(std::uint16_t cols) noexcept
    : cols_(cols),
      row_bytes_(std::size_t{cols} * sizeof(Cell)),
      per_slab_(static_cast<std::uint32_t>(slab_bytes / std::max<std::size_t>(row_bytes_, sizeof(Cell*)))),
      stage_rows_(std::max<std::uint32_t>(per_slab_ / stage_share_divisor, 1)) {}

RowPool::~RowPool() { release_all(); }

RowPool& RowPool::operator=(RowPool&& other) noexcept {
  if (this == &other) return *this;
  release_all();
  cols_ = other.cols_;
  row_bytes_ = other.row_bytes_;
  per_slab_ = other.per_slab_;
  stage_rows_ = other.stage_rows_;
  maps_ = std::exchange(other.maps_, {});
  huge_slabs_ = std::exchange(other.huge_slabs_, 0);
  live_ = std::exchange(other.live_, 0);
  expected_ = other.expected_;
  return *this;
}

void RowPool::release_all() noexcept {
  for (const Mapping& m : maps_) ::munmap(m.base, slab_bytes);
  maps_.clear();
  huge_slabs_ = 0;
  live_ = 0;
}

std::vector<RowPool::Mapping>::const_iterator RowPool::find(const Cell* cells) const noexcept {
  const char* p = reinterpret_cast<const char*>(cells);
  auto it = std::upper_bound(maps_.begin(), maps_.end(), p, [](const char* q, const Mapping& m) { return q < m.base; });
  if (it == maps_.begin() || p >= std::prev(it)->base + slab_bytes) return maps_.end();
  return std::prev(it);
}

bool RowPool::in_huge_slab(const Cell* cells) const noexcept {
  const auto it = find(cells);
  return it != maps_.end() && it->huge;
}

bool RowPool::holds_few(std::size_t rows) const noexcept {
  // Half the share at which huge slabs start, so that a history trimmed and
  // grown again around one size does not move back and forth.
  return !maps_.empty() && rows < stage_rows_ / 2;
}

Cell* RowPool::take_from(Mapping& m) noexcept {
  Cell* cells;
  if (m.free != nullptr) {
    cells = m.free;
    m.free = next_of(cells);
    std::memset(static_cast<void*>(cells), 0, row_bytes_);  // all-zero bits: blank
  } else {
    // Never touched since the mapping: zero already.
    cells = reinterpret_cast<Cell*>(m.base + std::size_t{m.cut} * row_bytes_);
    ++m.cut;
#ifdef MADV_POPULATE_WRITE
    if (const std::size_t end = std::size_t{m.cut} * row_bytes_; !m.huge && end > m.ready) {
      const std::size_t ready = std::min((end + ready_step_bytes - 1) / ready_step_bytes * ready_step_bytes,
                                         slab_bytes);
      ::madvise(m.base + m.ready, ready - m.ready, MADV_POPULATE_WRITE);  // else the rows fault as they come
      m.ready = ready;
    }
#endif
  }
  ++m.live;
  ++live_;
  return cells;
}

Cell* RowPool::take_where(bool huge) noexcept {
  const auto fits = [&](const Mapping& m) { return m.huge == huge && has_room(m); };
  if (last_ < maps_.size() && fits(maps_[last_])) return take_from(maps_[last_]);
  for (std::size_t i = 0; i < maps_.size(); ++i) {
    if (fits(maps_[i])) {
      last_ = i;
      return take_from(maps_[i]);
    }
  }
  return nullptr;
}

RowPool::Mapping* RowPool::map(bool huge) noexcept {
  try {
    maps_.reserve(maps_.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  char* base = map_huge_aligned(slab_bytes, huge);
  if (base == nullptr) return nullptr;
  Mapping m;
  m.base = base;
  m.cap = huge ? per_slab_ : std::min(stage_rows_, per_slab_);
  m.huge = huge;
  const auto pos = std::lower_bound(maps_.begin(), maps_.end(), base,
                                    [](const Mapping& x, const char* b) { return x.base < b; });
  if (huge) ++huge_slabs_;
  const auto it = maps_.insert(pos, m);
  last_ = static_cast<std::size_t>(it - maps_.begin());
  return &*it;
}

Cell* RowPool::take_huge() noexcept { return take_where(true); }

Cell* RowPool::take() {
  if (Cell* cells = take_where(true)) return cells;
  if (live_ >= stage_rows_ && expected_ > live_ && expected_ - live_ >= per_slab_ / slab_use_divisor) {
    if (Mapping* m = map(true)) return take_from(*m);
  }
  if (live_ < stage_rows_ && live_ * row_bytes_ >= heap_bytes) {
    if (Cell* cells = take_where(false)) return cells;
    if (Mapping* m = map(false)) return take_from(*m);
  }
  return take_unmapped();
}

Cell* RowPool::take_unmapped() {
  Cell* cells = new Cell[cols_];
  std::memset(static_cast<void*>(cells), 0, row_bytes_);
  ++live_;
  return cells;
}

void RowPool::give(Cell* cells) noexcept {
  if (cells == nullptr) return;
  --live_;
  const auto found = find(cells);
  if (found == maps_.end()) {
    delete[] cells;
    return;
  }
  const auto it = maps_.begin() + (found - maps_.cbegin());
  if (--it->live == 0) {
    ::munmap(it->base, slab_bytes);
    if (it->huge) --huge_slabs_;
    maps_.erase(it);
    return;
  }
  set_next(cells, it->free);
  it->free = cells;
}

void advise_page_size(char* at, std::size_t length, bool huge_pages) noexcept {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  ::madvise(at, length, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
  (void)at, (void)length, (void)huge_pages;
#endif
}

char* map_huge_aligned(std::size_t length, bool huge_pages) noexcept {
  // A huge page more, then the ends trimmed to leave an aligned mapping.
  void* got = ::mmap(nullptr, length + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(got);
  const std::uintptr_t aligned = (at + huge_page_bytes - 1) & ~(std::uintptr_t{huge_page_bytes} - 1);
  if (aligned != at) ::munmap(got, aligned - at);
  if (const std::size_t tail = at + huge_page_bytes - aligned; tail != 0)
    ::munmap(reinterpret_cast<char*>(aligned + length), tail);
  advise_page_size(reinterpret_cast<char*>(aligned), length, huge_pages);
  return reinterpret_cast<char*>(aligned);
}

void* allocate_array(std::size_t bytes) {
  if (bytes < mapped_array_bytes) return ::operator new(bytes);
  void* array = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (array == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
  ::madvise(array, bytes, MADV_POPULATE_WRITE);  // else its pages fault as they are written
#endif
  return array;
}

void free_array(void* array, std::size_t bytes) noexcept {
  if (bytes < mapped_array_bytes) {
    ::operator delete(array);
  } else {
    ::munmap(array, bytes);
  }
}

void* allocate_huge_array(std::size_t bytes, std::size_t align) {
  if (bytes < huge_array_bytes) {
    // As std::allocator does: the aligned form only for what needs it.
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t{align});
    return ::operator new(bytes);
  }
  const std::size_t room = huge_array_room(bytes);
  char* array = map_huge_aligned(room);
  if (array == nullptr) throw std::bad_alloc();
  return array;
}

void free_huge_array(void* array, std::size_t bytes, std::size_t align) noexcept {
  if (bytes < huge_array_bytes) {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator delete(array, std::align_val_t{align});
    ::operator delete(array);
  } else {
    ::munmap(array, huge_array_room(bytes));
  }
}

RowBatch::RowBatch(RowPool& pool, std::size_t n) : pool_(pool) {
  cells_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) cells_.push_back(pool_.take());
  } catch (...) {
    for (Cell* cells : cells_) pool_.give(cells);
    throw;
  }
}

RowBatch::~RowBatch() {
  for (Cell* cells : cells_) pool_.give(cells);
}

}  // namespace quorl::vtcore
