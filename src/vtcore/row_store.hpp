// The ordered rows of one screen: history (oldest first) followed by the active
// area, in a ring so that appending at the bottom and erasing the k oldest rows
// cost O(1) per row. Owns the screen's StyleTable, because every cell's style
// id is a reference counted there. Knows no cursor and no terminal modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vtcore/cell.hpp"
#include "vtcore/row_pool.hpp"
#include "vtcore/style_table.hpp"

namespace quorl::vtcore {

// History rows a byte budget allows at a width: each row costs 8 bytes per
// column plus 8. The divisor is at least 16, so it is never 0.
constexpr std::uint32_t history_rows_allowed(std::uint32_t budget_bytes, std::uint16_t cols) {
  return budget_bytes / (static_cast<std::uint32_t>(cols) * 8u + 8u);
}

// Code points combined onto one cell beyond its base character; more are dropped
// (xterm keeps a bounded number of combining characters per cell as well).
inline constexpr std::size_t max_grapheme_extras = 15;

// The code points combined onto the cells of one row, in one block: a
// header (words used, words of room, where the entry last found or added
// begins), then for each cell that has any, a word
// with its column and count followed by the code points; unordered, at most
// one entry per cell. One allocation per row, where a list of strings took
// one per row, one per cell and one per growth of the list.
class RowExtras {
 public:
  // Whether any cell has an entry (an emptied block may wait for the next).
  explicit operator bool() const { return block_ != nullptr && block_[0] != 0; }
  // The code points combined onto `col`; empty when there are none.
  [[nodiscard]] std::u32string_view at(std::uint16_t col) const noexcept;
  // The block's size: what the store counts as grapheme memory.
  [[nodiscard]] std::size_t bytes() const noexcept {
    return block_ ? (header + block_[1]) * sizeof(char32_t) : 0;
  }
  // Appends `cps` to the entry of `col`, making one when it has none (not
  // looked for when `known_new`), up to `max_grapheme_extras` code points;
  // returns how many were taken. Throws std::bad_alloc before changing
  // anything.
  std::size_t add(std::uint16_t col, std::u32string_view cps, bool known_new = false);
  // add() of one code point to a cell that has no entry, when the block has
  // room for it: what printing a mark mostly needs, without a call. Returns
  // false, changing nothing, when there is no room.
  bool add_new_in_room(std::uint16_t col, char32_t cp) noexcept {
    if (!block_ || block_[0] + 2 > block_[1]) return false;
    char32_t* const entry = block_.get() + header + block_[0];
    entry[0] = char32_t{col} << 16 | 1u;
    entry[1] = cp;
    block_[2] = block_[0];
    block_[0] += 2;
    return true;
  }
  // Removes the entry of `col`, if any; an empty block is given back.
  void erase(std::uint16_t col) noexcept;
  // Removes the entries of columns [from, to) in one pass; likewise.
  void erase(std::uint16_t from, std::uint16_t to) noexcept;
  void clear() noexcept { block_.reset(); }
  // Drops every entry but keeps the block for the next marks, when it held
  // any; a block that stayed empty is given back. Returns the bytes given back.
  std::size_t empty_for_reuse() noexcept {
    if (*this) {
      block_[0] = 0;
      return 0;
    }
    const std::size_t freed = bytes();
    block_.reset();
    return freed;
  }
  // Entries of columns [from, from + n) move to the column `delta` away.
  void shift(std::uint16_t from, std::uint16_t n, int delta) noexcept;
  // f(column, code points) for each entry.
  template <class F>
  void for_each(F&& f) const {
    if (!block_) return;
    const char32_t* w = block_.get() + header;
    const char32_t* end = w + block_[0];
    while (w < end) {
      const std::uint32_t n = *w & 0xFFFFu;
      f(static_cast<std::uint16_t>(*w >> 16), std::u32string_view(w + 1, n));
      w += 1 + n;
    }
  }
  // The block itself, to fetch it ahead of use.
  [[nodiscard]] const void* block() const noexcept { return block_.get(); }

 private:
  static constexpr std::uint32_t header = 3;
  // The entry word of `col`, or nullptr. The last entry found or added, and
  // the one after it, are looked at first: marks are added to the cell just
  // printed, and rows are read and copied column by column, so a row full of
  // marked cells is not scanned once per cell.
  [[nodiscard]] char32_t* find(std::uint16_t col) const noexcept;

  // Code points and the words that describe them alike: char32_t holds both.
  std::unique_ptr<char32_t[]> block_;
};

// A row's cell buffer. Moves like a unique_ptr, but the buffer belongs to the
// store's pool, which alone takes it back.
class RowCells {
 public:
  RowCells() = default;
  explicit RowCells(Cell* cells) noexcept : cells_(cells) {}
  RowCells(RowCells&& other) noexcept : cells_(std::exchange(other.cells_, nullptr)) {}
  RowCells& operator=(RowCells&& other) noexcept {
    cells_ = std::exchange(other.cells_, nullptr);
    return *this;
  }
  ~RowCells() = default;

  [[nodiscard]] Cell* get() const { return cells_; }
  Cell& operator[](std::size_t i) const { return cells_[i]; }
  explicit operator bool() const { return cells_ != nullptr; }
  [[nodiscard]] Cell* release() noexcept { return std::exchange(cells_, nullptr); }
  void swap(RowCells& other) noexcept { std::swap(cells_, other.cells_); }

 private:
  Cell* cells_ = nullptr;
};

struct Row {
  RowCells cells;        // exactly RowStore::cols() cells
  RowExtras extras;      // only while a cell has grapheme extras
  bool wrapped = false;  // soft-wrapped: the line continues below
  bool styled = false;   // some cell may hold a style id other than 0
  bool wide = false;     // some cell may be part of a wide character

  [[nodiscard]] bool has_text(std::uint16_t cols) const;
  // Every cell blank (Cell::is_blank): not even a colour.
  [[nodiscard]] bool is_blank(std::uint16_t cols) const;
  // The code points combined onto `col`; empty when there are none.
  [[nodiscard]] std::u32string_view grapheme(std::uint16_t col) const { return extras.at(col); }

  // Exchanges the handles alone: what scrolling a region does to its rows.
  friend void swap(Row& a, Row& b) noexcept {
    a.cells.swap(b.cells);
    std::swap(a.extras, b.extras);
    std::swap(a.wrapped, b.wrapped);
    std::swap(a.styled, b.styled);
    std::swap(a.wide, b.wide);
  }
};

using RowRing = std::vector<Row, ArrayAllocator<Row>>;

class RowStore {
 public:
  // Allocates `rows` blank active rows of `cols` cells; throws std::bad_alloc.
  RowStore(std::uint16_t cols, std::uint16_t rows);
  RowStore(RowStore&&) = delete;
  ~RowStore();

  [[nodiscard]] std::uint16_t cols() const { return cols_; }
  [[nodiscard]] std::uint16_t rows() const { return rows_; }
  [[nodiscard]] std::size_t total() const { return count_; }
  [[nodiscard]] std::size_t history() const { return count_ - rows_; }

  // Absolute index: 0 is the oldest history row, total()-1 the last active row.
  [[nodiscard]] Row& at(std::size_t index) { return *row_at(ring_.data(), std::to_address(ring_.end()), head_ + index); }
  [[nodiscard]] const Row& at(std::size_t index) const {
    return *row_at(ring_.data(), std::to_address(ring_.end()), head_ + index);
  }
  [[nodiscard]] Row& active(std::uint16_t r) { return at(history() + r); }
  [[nodiscard]] const Row& active(std::uint16_t r) const { return at(history() + r); }

  StyleTable& styles() { return styles_; }
  [[nodiscard]] const StyleTable& styles() const { return styles_; }

  // Writes `cell` over (row, col), giving up what the old cell held; the new
  // cell's style reference is taken over from the caller.
  void put(Row& row, std::uint16_t col, Cell cell) noexcept;
  // Gives up the style references of `n` cells of one row (their extras stay).
  void release_styles(const Cell* cells, std::size_t n) noexcept;
  // Blanks cells [from, to) with a retained `blank_style` each. Protected cells
  // are kept when `keep_protected`.
  void clear(Row& row, std::uint16_t from, std::uint16_t to, std::uint32_t blank_style,
             bool keep_protected = false) noexcept;
  void clear_row(Row& row, std::uint32_t blank_style) noexcept;
  // Moves `n` cells from `src_col` to `dst_col` within one row (overlap allowed),
  // carrying styles and extras along; the vacated cells are not touched.
  void move_cells(Row& row, std::uint16_t dst_col, std::uint16_t src_col, std::uint16_t n) noexcept;
  // Copies cells [from, to) of `src` over the same cells of `dst` (another
  // row), styles and marks included, in a few passes over the range; a copy
  // that runs out of memory keeps its base characters.
  void copy_cells(Row& dst, const Row& src, std::uint16_t from, std::uint16_t to) noexcept;

  // Adds a combining code point to (row, col); throws std::bad_alloc first.
  void add_grapheme(Row& row, std::uint16_t col, char32_t cp) {
    // The block's size stays: nothing to count.
    if (row.cells[col].grapheme == 0 && row.extras.add_new_in_room(col, cp)) {
      row.cells[col].grapheme = 1;
      return;
    }
    add_graphemes(row, col, {&cp, 1});
  }

  // Appends a blank row at the bottom, so the top active row becomes history.
  // Throws std::bad_alloc before changing anything.
  void push_row(std::uint32_t blank_style);
  // The oldest history row, blanked, becomes the last active row: push_row()
  // and erase_history(1) in one step that cannot fail. Needs history() > 0.
  void recycle_oldest_row(std::uint32_t blank_style) noexcept;
  // Erases the k oldest history rows (k <= history()).
  void erase_history(std::size_t k) noexcept;
  // Rotates active rows [top, bottom] by n: up moves row top+n to top and puts
  // the n rows that fall off, blanked, at the bottom; down is the mirror.
  void rotate_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t n,
                 std::uint32_t blank_style) noexcept;
  void rotate_down(std::uint16_t top, std::uint16_t bottom, std::uint16_t n,
                   std::uint32_t blank_style) noexcept;

  // New size without reflow, all or nothing: every buffer is allocated before
  // anything changes, so std::bad_alloc leaves the store as it was.
  // First `drop_bottom` rows go from the bottom of the active area; then a
  // shorter active area turns its top rows into history, and a taller one
  // takes history rows back before appending blank rows. Cells beyond a
  // narrower width are dropped (a wide character cut at the edge is cleared).
  void resize(std::uint16_t cols, std::uint16_t rows, std::size_t drop_bottom);

  // ---- Reflow: the rows laid out again at another width ----
  // A line is a row and the rows it soft-wrapped into. At the new width each
  // line is wrapped again: its cells (without the default blanks that end it)
  // fill rows of the new width, a wide character that does not fit at a row's
  // end goes to the next row and leaves a spacer there, and every row but the
  // line's last is marked soft-wrapped. A one-column row cannot hold a wide
  // character, which is then dropped, as printing drops it.

  // A position followed through a reflow: absolute row and column in, the
  // place of the same cell out. A position past the end of its line keeps its
  // distance from that end, up to the last column; `past_end` then tells that
  // it reached the new width.
  struct Mark {
    std::size_t row = 0;
    std::uint16_t col = 0;
    bool past_end = false;
  };
  // How many rows the first `content` rows take as lines at `cols` columns;
  // moves each mark (at most four, on those rows) to its new place. Changes
  // nothing.
  [[nodiscard]] std::size_t plan_reflow(std::uint16_t cols, std::size_t content, std::span<Mark> marks) const;
  // Lays the first `content` rows out as plan_reflow counts them and keeps
  // rows [first, end) of that layout, blank rows following its last one; the
  // last `rows` of them are the active area (end - first >= rows). The rows
  // from `content` on go; they must be blank. Rows outside [first, end) give
  // up what they held. All or nothing like resize.
  void reflow(std::uint16_t cols, std::uint16_t rows, std::size_t content, std::size_t first, std::size_t end);

  // How many rows the store may come to hold (history and active rows): what
  // its row buffers are laid out for. Only a hint.
  void expect_rows(std::size_t rows) noexcept { pool_.expect(rows); }
  // Bytes of the mappings row buffers are cut from. For tests.
  [[nodiscard]] std::size_t slab_bytes() const { return pool_.mapped_bytes(); }

  // Bytes kept aside from the cells: interned styles and links, grapheme extras.
  [[nodiscard]] std::size_t aside_bytes() const { return styles_.bytes() + grapheme_bytes_; }

  // Style reference counts recomputed from the cells match the table, rows have
  // their buffers, flags agree with extras. For tests: O(total cells).
  [[nodiscard]] bool check_invariants() const;

 private:
  void release_cell(Row& row, std::uint16_t col) noexcept;
  void drop_grapheme(Row& row, std::uint16_t col) noexcept;
  void drop_graphemes(Row& row, std::uint16_t from, std::uint16_t to) noexcept;
  // add_grapheme() of several code points at once.
  void add_graphemes(Row& row, std::uint16_t col, std::u32string_view cps);
  void release_row(Row& row) noexcept;  // releases styles and extras, keeps the buffer
  // Fills the row's cells with blanks of `blank_style`, a reference each.
  void fill_blank(Row& row, std::uint32_t blank_style) noexcept;
  // Starts fetching what erasing the rows after history row i will read.
  void prefetch_ahead(std::size_t i) const noexcept;
  void pop_rows(std::size_t k) noexcept;  // from the bottom; resize restores rows()
  // Rows [base, base + h) rotated left by n (0 < n < h), by absolute index.
  void rotate_left(std::size_t base, std::size_t h, std::size_t n) noexcept;
  void reserve_slot();  // room for one more row in the ring
  RowCells new_cells();  // a blank buffer, recycled when possible
  // Gives a row's buffer up: kept blank for the next row, or back to the pool.
  void drop_cells(Row& row) noexcept;
  void drop_spares() noexcept;
  // Moves each row whose buffer `stays` refuses into a buffer from `take`
  // (nullptr stops it); blank spares so refused go back to the pool.
  template <class Stays, class Take>
  void move_buffers(Stays stays, Take take) noexcept;
  void gather_into_slabs() noexcept;   // moves rows held elsewhere into huge slabs
  void scatter_from_slabs() noexcept;  // moves rows in mappings to the heap, once the store holds few

  std::uint16_t cols_;
  std::uint16_t rows_;
  // Slot of ring position i < 2 * capacity. The capacity is any size, so
  // that a history at its limit fills its ring exactly.
  [[nodiscard]] std::size_t slot(std::size_t i) const { return i < ring_.size() ? i : i - ring_.size(); }
  // The row at ring position i < 2 * capacity, by its address: the ring's
  // size as a count of 24-byte rows would cost a division on every access.
  template <class R>
  [[nodiscard]] static R* row_at(R* first, R* last, std::size_t i) noexcept {
    R* const row = first + i;
    return row < last ? row : first + (row - last);
  }

  RowRing ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  RowPool pool_;
  std::vector<Cell*> spare_;  // blank buffers of cols_ cells from pool_, for the next rows
  std::size_t grapheme_bytes_ = 0;
  StyleTable styles_;
};

}  // namespace quorl::vtcore
