#include "vtcore/row_store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>

namespace quorl::vtcore {

namespace {
constexpr std::size_t spare_rows = 32;  // recycled buffers kept for the next rows
// How far the ring grows in one step toward the rows a long history expects.
constexpr std::size_t ring_jump_limit = 32;

// Fills cells through their bits: a cell is 8 bytes without padding and the
// blank one is all zero bits, so this is a memset or a run of wide stores,
// which std::fill over the bit-fields is not. Rows are filled once per line.
void fill_cells(Cell* first, std::size_t n, Cell value) noexcept {
  static_assert(sizeof(Cell) == sizeof(std::uint64_t));
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (bits == 0) {
    std::memset(static_cast<void*>(first), 0, n * sizeof(Cell));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) std::memcpy(static_cast<void*>(first + i), &bits, sizeof bits);
}

// Bit j - from set where cells[j] holds another style than cells[j - 1],
// for j in [from, to): 1 <= from, to - from <= 64. Four cells a round, where
// a loop to each run's end mispredicts its exit at every run of a coloured
// row.
std::uint64_t style_changes(const Cell* cells, std::size_t from, std::size_t to) noexcept {
  std::uint64_t changes = 0;
  std::size_t j = from;
#if defined(__SSE2__)
  for (; j + 4 <= to; j += 4) {
    // Two cells a register; the styles are the odd 32-bit lanes.
    const __m128i low = _mm_cmpeq_epi32(load_two_cells(cells + j), load_two_cells(cells + j - 1));
    const __m128i high = _mm_cmpeq_epi32(load_two_cells(cells + j + 2), load_two_cells(cells + j + 1));
    const __m128 same = _mm_shuffle_ps(_mm_castsi128_ps(low), _mm_castsi128_ps(high), _MM_SHUFFLE(3, 1, 3, 1));
    changes |= static_cast<std::uint64_t>(~_mm_movemask_ps(same) & 0xF) << (j - from);
  }
#endif
  for (; j < to; ++j) changes |= std::uint64_t{cells[j].style != cells[j - 1].style} << (j - from);
  return changes;
}

// f(id, length) for each run of cells of one style, in order.
template <class F>
void for_each_run(const Cell* cells, std::size_t n, F f) noexcept {
  if (n == 0) return;
  std::uint32_t id = cells[0].style;
  std::size_t start = 0;
  for (std::size_t from = 1; from < n; from += 64) {
    for (std::uint64_t changes = style_changes(cells, from, std::min(from + 64, n)); changes != 0;
         changes &= changes - 1) {
      const std::size_t at = from + static_cast<std::size_t>(std::countr_zero(changes));
      f(id, static_cast<std::uint32_t>(at - start));
      id = cells[at].style;
      start = at;
    }
  }
  f(id, static_cast<std::uint32_t>(n - start));
}
}  // namespace

// A row mostly holds long stretches of one style: one release per stretch
// spares a visit to the table per cell, which matters most for rows that
// have gone cold in the history.
void RowStore::release_styles(const Cell* cells, std::size_t n) noexcept {
  std::array<StyleTable::Run, StyleTable::max_runs> runs;
  std::size_t k = 0;
  for_each_run(cells, n, [&](std::uint32_t id, std::uint32_t length) {
    runs[k] = {id, length};
    k += id != StyleTable::default_id;
    if (k == runs.size()) {
      styles_.release(runs);
      k = 0;
    }
  });
  if (k != 0) styles_.release(std::span(runs.data(), k));
}

bool Row::has_text(std::uint16_t cols) const {
  for (std::uint16_t c = 0; c < cols; ++c)
    if (cells[c].cp != 0) return true;
  return false;
}

bool Row::is_blank(std::uint16_t cols) const {
  for (std::uint16_t c = 0; c < cols; ++c)
    if (!cells[c].is_blank()) return false;
  return true;
}

// ---- RowExtras ------------------------------------------------------------------

namespace {
// Room for a few marks: a row that has one mostly has several.
constexpr std::uint32_t initial_extras_room = 14;
constexpr std::uint32_t entry_count(char32_t word) { return word & 0xFFFFu; }
}  // namespace

char32_t* RowExtras::find(std::uint16_t col) const noexcept {
  if (!block_) return nullptr;
  char32_t* const first = block_.get() + header;
  char32_t* const end = first + block_[0];
  if (block_[2] < block_[0]) {
    char32_t* const last = first + block_[2];
    if ((*last >> 16) == col) return last;
    char32_t* const next = last + 1 + entry_count(*last);
    if (next < end && (*next >> 16) == col) {
      block_[2] = static_cast<char32_t>(next - first);
      return next;
    }
  }
  for (char32_t* w = first; w < end; w += 1 + entry_count(*w)) {
    if ((*w >> 16) == col) {
      block_[2] = static_cast<char32_t>(w - first);
      return w;
    }
  }
  return nullptr;
}

std::u32string_view RowExtras::at(std::uint16_t col) const noexcept {
  const char32_t* entry = find(col);
  if (entry == nullptr) return {};
  return {entry + 1, entry_count(*entry)};
}

std::size_t RowExtras::add(std::uint16_t col, std::u32string_view cps, bool known_new) {
  char32_t* entry = known_new ? nullptr : find(col);
  const std::size_t have = entry != nullptr ? entry_count(*entry) : 0;
  const std::size_t take = std::min(cps.size(), max_grapheme_extras - std::min(have, max_grapheme_extras));
  if (take == 0) return 0;
  const std::uint32_t used = block_ ? block_[0] : 0;
  const std::uint32_t room = block_ ? block_[1] : 0;
  const auto need = static_cast<std::uint32_t>((entry != nullptr ? 0 : 1) + take);
  if (used + need > room) {
    std::uint32_t grown = room == 0 ? initial_extras_room : room * 2;
    while (grown < used + need) grown *= 2;
    auto block = std::make_unique_for_overwrite<char32_t[]>(header + grown);
    if (block_) std::memcpy(block.get(), block_.get(), (header + used) * sizeof(char32_t));
    block[0] = used;
    block[1] = grown;
    if (entry != nullptr) entry = block.get() + (entry - block_.get());
    block_ = std::move(block);
  }
  char32_t* const end = block_.get() + header + used;
  if (entry == nullptr) {
    entry = end;
    *entry = char32_t{col} << 16;
  } else if (char32_t* const tail = entry + 1 + have; tail != end) {
    // The entries behind this one move up to make room.
    std::memmove(tail + take, tail, static_cast<std::size_t>(end - tail) * sizeof(char32_t));
  }
  block_[2] = static_cast<char32_t>(entry - (block_.get() + header));
  char32_t* const to = entry + 1 + have;
  if (take == 1) {
    *to = cps[0];  // a mark at a time: what printing adds
  } else {
    std::memcpy(to, cps.data(), take * sizeof(char32_t));
  }
  *entry += static_cast<char32_t>(take);
  block_[0] = used + need;
  return take;
}

void RowExtras::erase(std::uint16_t col) noexcept {
  char32_t* const entry = find(col);
  if (entry == nullptr) return;
  const std::size_t length = 1 + entry_count(*entry);
  char32_t* const end = block_.get() + header + block_[0];
  std::memmove(entry, entry + length, static_cast<std::size_t>(end - entry - length) * sizeof(char32_t));
  block_[0] -= static_cast<char32_t>(length);
  // find() left it at this entry: it now names the one that followed.
  if (block_[0] == 0) block_.reset();
}

void RowExtras::erase(std::uint16_t from, std::uint16_t to) noexcept {
  if (!block_) return;
  char32_t* const first = block_.get() + header;
  char32_t* const end = first + block_[0];
  char32_t* kept = first;
  for (char32_t* w = first; w < end;) {
    const std::size_t length = 1 + entry_count(*w);
    const std::uint32_t col = *w >> 16;
    if (col < from || col >= to) {
      if (kept != w) std::memmove(kept, w, length * sizeof(char32_t));
      kept += length;
    }
    w += length;
  }
  block_[0] = static_cast<char32_t>(kept - first);
  block_[2] = 0;
  if (block_[0] == 0) block_.reset();
}

void RowExtras::shift(std::uint16_t from, std::uint16_t n, int delta) noexcept {
  if (!block_) return;
  char32_t* w = block_.get() + header;
  char32_t* const end = w + block_[0];
  for (; w < end; w += 1 + entry_count(*w)) {
    const std::uint32_t col = *w >> 16;
    if (col >= from && col < from + n)
      *w = static_cast<char32_t>(static_cast<std::uint32_t>(static_cast<int>(col) + delta) << 16 | entry_count(*w));
  }
}

// ---- RowStore -------------------------------------------------------------------

RowStore::RowStore(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows), pool_(cols) {
  std::size_t cap = 8;
  while (cap < rows) cap *= 2;
  ring_.resize(cap);
  spare_.reserve(spare_rows);
  try {
    for (; count_ < rows; ++count_) ring_[count_].cells = RowCells(pool_.take_unmapped());
  } catch (...) {
    for (std::size_t i = 0; i < count_; ++i) pool_.give(ring_[i].cells.release());
    throw;
  }
}

RowStore::~RowStore() {
  for (std::size_t i = 0; i < count_; ++i) pool_.give(at(i).cells.release());
  drop_spares();
}

RowCells RowStore::new_cells() {
  if (!spare_.empty()) {
    Cell* cells = spare_.back();
    spare_.pop_back();
    return RowCells(cells);
  }
  return RowCells(pool_.take());
}

void RowStore::drop_cells(Row& row) noexcept {
  Cell* cells = row.cells.release();
  if (spare_.size() < spare_.capacity()) {
    fill_cells(cells, cols_, Cell{});
    spare_.push_back(cells);
  } else {
    pool_.give(cells);
  }
}

void RowStore::drop_spares() noexcept {
  for (Cell* cells : spare_) pool_.give(cells);
  spare_.clear();
}

void RowStore::drop_grapheme(Row& row, std::uint16_t col) noexcept {
  row.cells[col].grapheme = 0;
  const std::size_t before = row.extras.bytes();
  row.extras.erase(col);
  grapheme_bytes_ -= before - row.extras.bytes();
}

void RowStore::drop_graphemes(Row& row, std::uint16_t from, std::uint16_t to) noexcept {
  if (!row.extras) return;
  for (std::uint16_t c = from; c < to; ++c) row.cells[c].grapheme = 0;
  const std::size_t before = row.extras.bytes();
  row.extras.erase(from, to);
  grapheme_bytes_ -= before - row.extras.bytes();
}

void RowStore::release_cell(Row& row, std::uint16_t col) noexcept {
  Cell& cell = row.cells[col];
  styles_.release(cell.style);
  if (cell.grapheme) drop_grapheme(row, col);
}

void RowStore::release_row(Row& row) noexcept {
  if (row.styled) release_styles(row.cells.get(), cols_);
  grapheme_bytes_ -= row.extras.bytes();
  row.extras.clear();
  row.styled = false;
  row.wide = false;
  row.wrapped = false;
}

void RowStore::put(Row& row, std::uint16_t col, Cell cell) noexcept {
  release_cell(row, col);
  cell.grapheme = 0;
  row.cells[col] = cell;
  if (cell.style != 0) row.styled = true;
  if (cell.width != 0) row.wide = true;
}

void RowStore::clear(Row& row, std::uint16_t from, std::uint16_t to, std::uint32_t blank_style,
                     bool keep_protected) noexcept {
  if (keep_protected) {
    for (std::uint16_t c = from; c < to; ++c) {
      if (row.cells[c].protect) continue;
      release_cell(row, c);
      row.cells[c] = Cell{};
      row.cells[c].style = blank_style;
      styles_.retain(blank_style);
    }
  } else if (from < to) {
    // Erasing is on the feed's hot path: give up what the cells held only
    // from the first that holds a style (an erase to the end of a line mostly
    // clears cells that are blank already), then fill in one pass.
    if (row.styled) {
      const std::size_t n = static_cast<std::size_t>(to - from);
      const std::size_t first = first_styled(&row.cells[from], n);
      if (first != n) release_styles(&row.cells[from + first], n - first);
    }
    drop_graphemes(row, from, to);
    Cell blank{};
    blank.style = blank_style;
    fill_cells(&row.cells[from], static_cast<std::size_t>(to - from), blank);
    styles_.retain(blank_style, static_cast<std::uint32_t>(to - from));
  }
  if (blank_style != 0) row.styled = true;
}

// Inline in both callers: a recycled row is blanked on every line feed.
[[gnu::always_inline]] inline void RowStore::fill_blank(Row& row, std::uint32_t blank_style) noexcept {
  Cell blank{};
  blank.style = blank_style;
  fill_cells(row.cells.get(), cols_, blank);
  if (blank_style != 0) {
    styles_.retain(blank_style, cols_);
    row.styled = true;
  }
}

void RowStore::clear_row(Row& row, std::uint32_t blank_style) noexcept {
  release_row(row);
  fill_blank(row, blank_style);
}

void RowStore::move_cells(Row& row, std::uint16_t dst, std::uint16_t src, std::uint16_t n) noexcept {
  if (n == 0 || dst == src) return;
  const auto in_src = [&](std::uint16_t c) { return c >= src && c < src + n; };
  const auto in_dst = [&](std::uint16_t c) { return c >= dst && c < dst + n; };
  for (std::uint16_t c = dst; c < dst + n; ++c)
    if (!in_src(c)) release_cell(row, c);
  row.extras.shift(src, n, dst - src);
  std::memmove(&row.cells[dst], &row.cells[src], n * sizeof(Cell));
  for (std::uint16_t c = src; c < src + n; ++c)
    if (!in_dst(c)) row.cells[c] = Cell{};
}

void RowStore::copy_cells(Row& dst, const Row& src, std::uint16_t from, std::uint16_t to) noexcept {
  if (from >= to) return;
  const std::size_t n = static_cast<std::size_t>(to - from);
  if (dst.styled) release_styles(&dst.cells[from], n);
  drop_graphemes(dst, from, to);
  std::memcpy(&dst.cells[from], &src.cells[from], n * sizeof(Cell));
  if (src.styled) {
    for_each_run(&src.cells[from], n, [&](std::uint32_t id, std::uint32_t length) { styles_.retain(id, length); });
    dst.styled = true;
  }
  if (src.wide) dst.wide = true;
  if (!src.extras) return;
  // Marked again as their marks arrive: a copy that runs out of memory keeps
  // its base characters only, and says so.
  for (std::uint16_t c = from; c < to; ++c) dst.cells[c].grapheme = 0;
  src.extras.for_each([&](std::uint16_t col, std::u32string_view cps) {
    if (col < from || col >= to) return;
    try {
      add_graphemes(dst, col, cps);
    } catch (...) {
      // Out of memory: this cell keeps its base character only.
    }
  });
}

void RowStore::add_graphemes(Row& row, std::uint16_t col, std::u32string_view cps) {
  const std::size_t before = row.extras.bytes();
  // An unmarked cell has no entry to look for.
  if (row.extras.add(col, cps, row.cells[col].grapheme == 0) == 0) return;
  grapheme_bytes_ += row.extras.bytes() - before;
  row.cells[col].grapheme = 1;
}

void RowStore::reserve_slot() {
  if (count_ < ring_.size()) return;
  // Doubling, but never past the rows the store expects, and straight to
  // them once its history fills huge slabs: each step on the way is a new
  // array to fault in and an old one left behind.
  std::size_t cap = ring_.size() * 2;
  const std::size_t expected = pool_.expected();
  if (expected > count_ && (expected < cap || (pool_.has_huge_slab() && expected / ring_.size() < ring_jump_limit)))
    cap = expected;
  RowRing grown(cap);
  for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
  ring_.swap(grown);
  head_ = 0;
}

template <class Stays, class Take>
void RowStore::move_buffers(Stays stays, Take take) noexcept {
  // Blank buffers kept for the next rows go back rather than move.
  std::erase_if(spare_, [&](Cell* cells) {
    if (stays(cells)) return false;
    pool_.give(cells);
    return true;
  });
  for (std::size_t i = 0; i < count_; ++i) {
    Row& row = at(i);
    if (stays(row.cells.get())) continue;
    Cell* moved = take();
    if (moved == nullptr) return;  // the rows left keep their buffers
    std::memcpy(static_cast<void*>(moved), row.cells.get(), cols_ * sizeof(Cell));
    pool_.give(row.cells.release());
    row.cells = RowCells(moved);
  }
}

void RowStore::gather_into_slabs() noexcept {
  move_buffers([&](const Cell* cells) { return pool_.in_huge_slab(cells); }, [&] { return pool_.take_huge(); });
}

void RowStore::scatter_from_slabs() noexcept {
  move_buffers([&](const Cell* cells) { return !pool_.in_mapping(cells); },
               [&]() noexcept -> Cell* {
                 try {
                   return pool_.take_unmapped();
                 } catch (const std::bad_alloc&) {
                   return nullptr;
                 }
               });
}

void RowStore::push_row(std::uint32_t blank_style) {
  reserve_slot();
  const bool had_huge = pool_.has_huge_slab();
  auto cells = new_cells();
  // The first huge slab takes the rows held elsewhere so far, whose memory
  // then goes back: a long history lives in huge slabs alone.
  if (!had_huge && pool_.has_huge_slab()) gather_into_slabs();
  Row& row = ring_[slot(head_ + count_)];
  row.cells = std::move(cells);
  row.extras.clear();
  row.wrapped = false;
  row.styled = false;
  row.wide = false;
  ++count_;
  if (blank_style != 0) {
    for (std::uint16_t c = 0; c < cols_; ++c) row.cells[c].style = blank_style;
    styles_.retain(blank_style, cols_);
    row.styled = true;
  }
}

void RowStore::pop_rows(std::size_t k) noexcept {
  for (std::size_t i = 0; i < k; ++i) {
    Row& row = at(count_ - 1);
    release_row(row);
    drop_cells(row);
    --count_;
  }
}

void RowStore::erase_history(std::size_t k) noexcept {
  k = std::min(k, history());
  for (std::size_t i = 0; i < k; ++i) {
    prefetch_ahead(i);
    Row& row = at(i);
    release_row(row);
    drop_cells(row);
  }
  head_ = slot(head_ + k);
  count_ -= k;
  if (pool_.holds_few(count_)) scatter_from_slabs();
}

void RowStore::prefetch_ahead(std::size_t i) const noexcept {
  // A row leaves the history long after it was written, so its cells and
  // extras have gone cold: fetch those of the row next but seven in line.
  if (i + 8 < count_) {
    const Row& ahead = at(i + 8);
    __builtin_prefetch(ahead.cells.get());
    if (const void* x = ahead.extras.block()) __builtin_prefetch(x);
  }
}

void RowStore::recycle_oldest_row(std::uint32_t blank_style) noexcept {
  prefetch_ahead(0);
  Row& oldest = ring_[head_];
  if (oldest.styled) release_styles(oldest.cells.get(), cols_);
  // The new bottom row of a text with marks will want a block again: the
  // oldest row's goes along, emptied, instead of being freed and allocated.
  if (oldest.extras.block() != nullptr) grapheme_bytes_ -= oldest.extras.empty_for_reuse();
  oldest.wrapped = false;
  oldest.styled = false;
  oldest.wide = false;
  fill_blank(oldest, blank_style);
  // With the ring full, the slot past the last row is the oldest row's own.
  const std::size_t size = ring_.size();
  if (count_ < size) ring_[slot(head_ + count_)] = std::move(oldest);
  head_ = head_ + 1 < size ? head_ + 1 : 0;
}

void RowStore::rotate_left(std::size_t base, std::size_t h, std::size_t n) noexcept {
  // A region scrolled by a line or a few, not wrapping around the ring: the
  // rows that go round wait aside while the others move along, one move per
  // row (a swap is three) and no index arithmetic per row.
  constexpr std::size_t few = 8;
  const std::size_t first = slot(head_ + base);
  if (first + h <= ring_.size() && std::min(n, h - n) <= few) {
    Row* const rows = ring_.data() + first;
    std::array<Row, few> aside;
    if (n <= few) {
      std::move(rows, rows + n, aside.begin());
      std::move(rows + n, rows + h, rows);
      std::move(aside.begin(), aside.begin() + static_cast<std::ptrdiff_t>(n), rows + (h - n));
    } else {
      const std::size_t k = h - n;  // a rotation right by k
      std::move(rows + n, rows + h, aside.begin());
      std::move_backward(rows, rows + n, rows + h);
      std::move(aside.begin(), aside.begin() + static_cast<std::ptrdiff_t>(k), rows);
    }
    return;
  }
  // Each cycle of the permutation is followed with swaps of row handles: one
  // per row whatever n is, no allocation, and no moved-from row to destroy.
  const std::size_t cycles = std::gcd(h, n);
  for (std::size_t start = 0; start < cycles; ++start) {
    std::size_t i = start;
    for (;;) {
      std::size_t next = i + n;
      if (next >= h) next -= h;
      if (next == start) break;
      swap(at(base + i), at(base + next));
      i = next;
    }
  }
}

void RowStore::rotate_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t n,
                         std::uint32_t blank_style) noexcept {
  const std::size_t h = static_cast<std::size_t>(bottom - top) + 1;
  n = static_cast<std::uint16_t>(std::min<std::size_t>(n, h));
  const std::size_t base = history() + top;
  for (std::size_t i = 0; i < n; ++i) clear_row(at(base + i), blank_style);
  if (n < h) rotate_left(base, h, n);
}

void RowStore::rotate_down(std::uint16_t top, std::uint16_t bottom, std::uint16_t n,
                           std::uint32_t blank_style) noexcept {
  const std::size_t h = static_cast<std::size_t>(bottom - top) + 1;
  n = static_cast<std::uint16_t>(std::min<std::size_t>(n, h));
  const std::size_t base = history() + top;
  for (std::size_t i = h - n; i < h; ++i) clear_row(at(base + i), blank_style);
  if (n < h) rotate_left(base, h, h - n);
}

void RowStore::resize(std::uint16_t cols, std::uint16_t rows, std::size_t drop_bottom) {
  const std::size_t kept = count_ - drop_bottom;
  const std::size_t appended = rows > kept ? rows - kept : 0;
  const bool new_width = cols != cols_;

  // Allocation phase: the buffers of a new width come from a pool of their own.
  RowPool wider(cols);
  wider.expect(pool_.expected());
  RowBatch fresh(new_width ? wider : pool_, (new_width ? kept : 0) + appended);
  RowRing grown;
  std::size_t cap = ring_.size();
  while (cap < kept + appended) cap *= 2;
  if (cap != ring_.size()) grown.resize(cap);

  // Commit phase: nothing below throws.
  pop_rows(drop_bottom);
  std::size_t next = 0;
  if (new_width) {
    drop_spares();
    const std::uint16_t keep = std::min(cols, cols_);
    for (std::size_t i = 0; i < count_; ++i) {
      Row& row = at(i);
      for (std::uint16_t c = keep; c < cols_; ++c) release_cell(row, c);
      // A wide character whose right half fell off the edge cannot stand alone.
      if (keep > 0 && keep < cols_) {
        const Width w = row.cells[keep - 1].width_class();
        if (w == Width::Wide || w == Width::SpacerHead) {
          release_cell(row, static_cast<std::uint16_t>(keep - 1));
          row.cells[keep - 1] = Cell{};
        }
      }
      Cell* cells = fresh.hand_out(next++);
      std::memcpy(static_cast<void*>(cells), row.cells.get(), keep * sizeof(Cell));
      pool_.give(row.cells.release());
      row.cells = RowCells(cells);
    }
    cols_ = cols;
  }
  if (!grown.empty()) {
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
    ring_.swap(grown);
    head_ = 0;
  }
  for (std::size_t i = 0; i < appended; ++i) {
    Row& row = ring_[slot(head_ + count_)];
    row = Row{};
    row.cells = RowCells(fresh.hand_out(next++));
    ++count_;
  }
  if (new_width) {
    pool_ = std::move(wider);
    if (pool_.has_huge_slab()) gather_into_slabs();
  }
  rows_ = rows;
}

bool RowStore::check_invariants() const {
  if (count_ < rows_ || count_ > ring_.size()) return false;
  if (!styles_.check_invariants()) return false;
  std::size_t graph_bytes = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Row& row = at(i);
    if (!row.cells) return false;
    std::size_t marked = 0;
    for (std::uint16_t c = 0; c < cols_; ++c) {
      const Cell& cell = row.cells[c];
      if (cell.style != 0 && (!row.styled || styles_.refs(cell.style) == 0)) return false;
      if (cell.width != 0 && !row.wide) return false;
      if (cell.grapheme) ++marked;
      if (cell.grapheme != !row.grapheme(c).empty()) return false;
      if (cell.width_class() == Width::Wide && (c + 1 >= cols_ ||
                                                row.cells[c + 1].width_class() != Width::SpacerTail))
        return false;
      if (cell.width_class() == Width::SpacerTail &&
          (c == 0 || row.cells[c - 1].width_class() != Width::Wide))
        return false;
    }
    // One entry per marked cell, none empty.
    std::size_t entries = 0;
    bool sound = true;
    row.extras.for_each([&](std::uint16_t col, std::u32string_view cps) {
      ++entries;
      if (col >= cols_ || cps.empty() || cps.size() > max_grapheme_extras) sound = false;
    });
    if (!sound || entries != marked) return false;
    graph_bytes += row.extras.bytes();
  }
  return graph_bytes == grapheme_bytes_;
}

}  // namespace quorl::vtcore
