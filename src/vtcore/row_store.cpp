#include "vtcore/row_store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>

namespace quorl::vtcore {

namespace {
constexpr std::size_t spare_rows = 32;  // recycled buffers kept for the next rows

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
}  // namespace

// A row mostly holds long stretches of one style: one release per stretch
// spares a visit to the table per cell, which matters most for rows that
// have gone cold in the history.
void RowStore::release_styles(const Cell* cells, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t id = cells[i].style;
    std::size_t j = i + 1;
    while (j < n && cells[j].style == id) ++j;
    styles_.release(id, static_cast<std::uint32_t>(j - i));
    i = j;
  }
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

const std::u32string* Row::grapheme(std::uint16_t col) const {
  if (!extras) return nullptr;
  for (const auto& e : extras->entries)
    if (e.col == col) return &e.cps;
  return nullptr;
}

RowStore::RowStore(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows), pool_(cols) {
  std::size_t cap = 8;
  while (cap < rows) cap *= 2;
  ring_.resize(cap);
  mask_ = cap - 1;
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
  if (!row.extras) return;
  auto& entries = row.extras->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->col == col) {
      grapheme_bytes_ -= sizeof(RowExtras::Entry) + it->cps.size() * sizeof(char32_t);
      *it = std::move(entries.back());
      entries.pop_back();
      break;
    }
  }
  if (entries.empty()) row.extras.reset();
}

void RowStore::release_cell(Row& row, std::uint16_t col) noexcept {
  Cell& cell = row.cells[col];
  styles_.release(cell.style);
  if (cell.grapheme) drop_grapheme(row, col);
}

void RowStore::release_row(Row& row) noexcept {
  if (row.styled) release_styles(row.cells.get(), cols_);
  if (row.extras) {
    for (const auto& e : row.extras->entries)
      grapheme_bytes_ -= sizeof(RowExtras::Entry) + e.cps.size() * sizeof(char32_t);
    row.extras.reset();
  }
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
    // where the row can hold anything, then fill in one pass.
    if (row.styled) release_styles(&row.cells[from], static_cast<std::size_t>(to - from));
    if (row.extras) {
      for (std::uint16_t c = from; c < to; ++c)
        if (row.cells[c].grapheme) drop_grapheme(row, c);
    }
    Cell blank{};
    blank.style = blank_style;
    fill_cells(&row.cells[from], static_cast<std::size_t>(to - from), blank);
    styles_.retain(blank_style, static_cast<std::uint32_t>(to - from));
  }
  if (blank_style != 0) row.styled = true;
}

void RowStore::clear_row(Row& row, std::uint32_t blank_style) noexcept {
  release_row(row);
  Cell blank{};
  blank.style = blank_style;
  fill_cells(row.cells.get(), cols_, blank);
  if (blank_style != 0) {
    styles_.retain(blank_style, cols_);
    row.styled = true;
  }
}

void RowStore::move_cells(Row& row, std::uint16_t dst, std::uint16_t src, std::uint16_t n) noexcept {
  if (n == 0 || dst == src) return;
  const auto in_src = [&](std::uint16_t c) { return c >= src && c < src + n; };
  const auto in_dst = [&](std::uint16_t c) { return c >= dst && c < dst + n; };
  for (std::uint16_t c = dst; c < dst + n; ++c)
    if (!in_src(c)) release_cell(row, c);
  if (row.extras) {
    for (auto& e : row.extras->entries)
      if (in_src(e.col)) e.col = static_cast<std::uint16_t>(e.col + dst - src);
  }
  std::memmove(&row.cells[dst], &row.cells[src], n * sizeof(Cell));
  for (std::uint16_t c = src; c < src + n; ++c)
    if (!in_dst(c)) row.cells[c] = Cell{};
}

void RowStore::copy_cell(Row& dst, std::uint16_t dst_col, const Row& src, std::uint16_t src_col) noexcept {
  Cell cell = src.cells[src_col];
  styles_.retain(cell.style);
  const std::u32string* extra = cell.grapheme ? src.grapheme(src_col) : nullptr;
  put(dst, dst_col, cell);
  if (extra == nullptr) return;
  try {
    for (char32_t cp : *extra) add_grapheme(dst, dst_col, cp);
  } catch (...) {
    // Out of memory: the copy keeps its base character only; state stays valid.
  }
}

void RowStore::add_grapheme(Row& row, std::uint16_t col, char32_t cp) {
  if (!row.extras) row.extras = std::make_unique<RowExtras>();
  auto& entries = row.extras->entries;
  for (auto& e : entries) {
    if (e.col != col) continue;
    if (e.cps.size() >= max_grapheme_extras) return;
    e.cps.push_back(cp);
    grapheme_bytes_ += sizeof(char32_t);
    return;
  }
  try {
    entries.push_back({col, std::u32string(1, cp)});
  } catch (...) {
    if (entries.empty()) row.extras.reset();
    throw;
  }
  grapheme_bytes_ += sizeof(RowExtras::Entry) + sizeof(char32_t);
  row.cells[col].grapheme = 1;
}

void RowStore::reserve_slot() {
  if (count_ < ring_.size()) return;
  std::vector<Row> grown(ring_.size() * 2);
  for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
  ring_.swap(grown);
  mask_ = ring_.size() - 1;
  head_ = 0;
}

void RowStore::gather_into_slabs() noexcept {
  // Blank buffers kept for the next rows must not hold anything else either.
  std::erase_if(spare_, [&](Cell* cells) {
    if (pool_.in_huge_slab(cells)) return false;
    pool_.give(cells);
    return true;
  });
  for (std::size_t i = 0; i < count_; ++i) {
    Row& row = at(i);
    if (pool_.in_huge_slab(row.cells.get())) continue;
    Cell* moved = pool_.take_huge();
    if (moved == nullptr) return;
    std::memcpy(static_cast<void*>(moved), row.cells.get(), cols_ * sizeof(Cell));
    pool_.give(row.cells.release());
    row.cells = RowCells(moved);
  }
}

void RowStore::scatter_from_slabs() noexcept {
  std::erase_if(spare_, [&](Cell* cells) {
    if (!pool_.in_mapping(cells)) return false;
    pool_.give(cells);
    return true;
  });
  try {
    for (std::size_t i = 0; i < count_; ++i) {
      Row& row = at(i);
      if (!pool_.in_mapping(row.cells.get())) continue;
      Cell* moved = pool_.take_unmapped();
      std::memcpy(static_cast<void*>(moved), row.cells.get(), cols_ * sizeof(Cell));
      pool_.give(row.cells.release());
      row.cells = RowCells(moved);
    }
  } catch (const std::bad_alloc&) {
    // The rows left in a mapping keep it; nothing else changes.
  }
}

void RowStore::push_row(std::uint32_t blank_style) {
  reserve_slot();
  const bool had_huge = pool_.has_huge_slab();
  auto cells = new_cells();
  // The first huge slab takes the rows held elsewhere so far, whose memory
  // then goes back: a long history lives in huge slabs alone.
  if (!had_huge && pool_.has_huge_slab()) gather_into_slabs();
  Row& row = ring_[(head_ + count_) & mask_];
  row.cells = std::move(cells);
  row.extras.reset();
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
  head_ = (head_ + k) & mask_;
  count_ -= k;
  if (pool_.holds_few(count_)) scatter_from_slabs();
}

void RowStore::prefetch_ahead(std::size_t i) const noexcept {
  // A row leaves the history long after it was written, so its cells and
  // extras have gone cold: fetch those of the rows next in line (the extras
  // in two steps, as the first one is needed to find the second).
  if (i + 16 < count_) {
    if (const RowExtras* x = at(i + 16).extras.get()) __builtin_prefetch(x);
  }
  if (i + 8 < count_) {
    const Row& ahead = at(i + 8);
    __builtin_prefetch(ahead.cells.get());
    if (const RowExtras* x = ahead.extras.get()) __builtin_prefetch(x->entries.data());
  }
}

void RowStore::recycle_oldest_row(std::uint32_t blank_style) noexcept {
  prefetch_ahead(0);
  Row& oldest = at(0);
  clear_row(oldest, blank_style);
  // With the ring full, the slot past the last row is the oldest row's own.
  if (count_ < ring_.size()) ring_[(head_ + count_) & mask_] = std::move(oldest);
  head_ = (head_ + 1) & mask_;
}

void RowStore::rotate_left(std::size_t base, std::size_t h, std::size_t n) noexcept {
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
  std::vector<Row> grown;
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
    mask_ = ring_.size() - 1;
    head_ = 0;
  }
  for (std::size_t i = 0; i < appended; ++i) {
    Row& row = ring_[(head_ + count_) & mask_];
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
    for (std::uint16_t c = 0; c < cols_; ++c) {
      const Cell& cell = row.cells[c];
      if (cell.style != 0 && (!row.styled || styles_.refs(cell.style) == 0)) return false;
      if (cell.width != 0 && !row.wide) return false;
      if (cell.grapheme != (row.grapheme(c) != nullptr)) return false;
      if (cell.width_class() == Width::Wide && (c + 1 >= cols_ ||
                                                row.cells[c + 1].width_class() != Width::SpacerTail))
        return false;
      if (cell.width_class() == Width::SpacerTail &&
          (c == 0 || row.cells[c - 1].width_class() != Width::Wide))
        return false;
    }
    if (row.extras) {
      if (row.extras->entries.empty()) return false;
      for (const auto& e : row.extras->entries) {
        if (e.col >= cols_) return false;
        graph_bytes += sizeof(RowExtras::Entry) + e.cps.size() * sizeof(char32_t);
      }
    }
  }
  return graph_bytes == grapheme_bytes_;
}

}  // namespace quorl::vtcore
