// Reflow of the row store: lines wrapped again at a new width. One walk over
// the lines says where every cell goes; it runs twice, first to count the new
// rows and place the marks, then to move the cells. Cells move with their
// style references and grapheme extras, so the style table sees no change
// beyond the cells that are dropped. Knows no cursor: positions come as marks.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "vtcore/row_store.hpp"

namespace quorl::vtcore {

namespace {

using Mark = RowStore::Mark;

// The cells of a row that belong to its line: all of them for a row that
// continues on the next, up to the last one that is not blank for the row
// that ends it.
std::uint16_t line_cells(const Row& row, std::uint16_t cols, bool continues) {
  if (continues) return cols;
  std::uint16_t end = cols;
  while (end > 0 && row.cells[end - 1].is_blank()) --end;
  return end;
}

// The marks of one layout. A mark is placed where its cell lands; a mark on
// a cell that is dropped (a spacer, a wide character in one column) goes to
// the next cell placed in its line; what is left at a line's end goes past
// that end.
class MarkSet {
 public:
  explicit MarkSet(std::span<Mark> marks) : marks_(marks) {}

  // Whether cells from `row` can place a mark.
  [[nodiscard]] bool wanted(std::size_t row) const {
    for (std::size_t m = 0; m < marks_.size(); ++m)
      if (state(m) == State::Deferred || (state(m) == State::Open && marks_[m].row == row)) return true;
    return false;
  }

  // Cells [from, to) of `row` land from (dst_row, dst_col) on.
  void place(std::size_t row, std::uint16_t from, std::uint16_t to, std::size_t dst_row, std::uint16_t dst_col) {
    for (std::size_t m = 0; m < marks_.size(); ++m) {
      Mark& mark = marks_[m];
      if (state(m) == State::Deferred) {
        set(m, dst_row, dst_col, false);
      } else if (state(m) == State::Open && mark.row == row && mark.col >= from && mark.col < to) {
        set(m, dst_row, static_cast<std::uint16_t>(dst_col + mark.col - from), false);
      }
    }
  }

  void defer(std::size_t row, std::uint16_t from, std::uint16_t to) {
    for (std::size_t m = 0; m < marks_.size(); ++m) {
      const Mark& mark = marks_[m];
      if (state(m) == State::Open && mark.row == row && mark.col >= from && mark.col < to)
        states_[m] = State::Deferred;
    }
  }

  // The line of rows [first_row, last_row] ends at column `x` of `dst_row`;
  // its last row held `last_cells` cells of it.
  void end_line(std::size_t first_row, std::size_t last_row, std::uint16_t last_cells, std::size_t dst_row,
                std::uint16_t x, std::uint16_t width) {
    for (std::size_t m = 0; m < marks_.size(); ++m) {
      const Mark& mark = marks_[m];
      const bool open = state(m) == State::Open && mark.row >= first_row && mark.row <= last_row;
      if (!open && state(m) != State::Deferred) continue;
      const std::size_t beyond = open && mark.row == last_row && mark.col > last_cells ? mark.col - last_cells : 0;
      const std::size_t at = x + beyond;
      set(m, dst_row, static_cast<std::uint16_t>(std::min<std::size_t>(at, width - 1u)), at >= width);
    }
  }

 private:
  enum class State : std::uint8_t { Open, Deferred, Placed };
  static constexpr std::size_t capacity = 4;

  [[nodiscard]] State state(std::size_t m) const { return m < capacity ? states_[m] : State::Placed; }
  void set(std::size_t m, std::size_t row, std::uint16_t col, bool past_end) {
    marks_[m] = {.row = row, .col = col, .past_end = past_end};
    states_[m] = State::Placed;
  }

  std::span<Mark> marks_;
  std::array<State, capacity> states_{};
};

// Walks the lines of rows [0, content) at `width` columns and tells the sink
// where every cell goes: move (n cells of a row onto a new row), drop (a
// cell that does not go anywhere), spacer (a wide character's leftover at a
// row's end) and end_row (a new row is complete). Returns the rows laid out.
template <class Sink>
std::size_t lay_out(const RowStore& store, std::size_t content, std::uint16_t width, MarkSet& marks, Sink& sink) {
  const std::uint16_t cols = store.cols();
  std::size_t dst = 0;
  for (std::size_t first = 0; first < content;) {
    std::size_t last = first;
    while (last + 1 < content && store.at(last).wrapped) ++last;
    std::uint16_t x = 0;
    const auto next_row = [&] {
      sink.end_row(dst, true);
      ++dst;
      x = 0;
    };
    std::uint16_t n = 0;
    for (std::size_t i = first; i <= last; ++i) {
      const Row& row = store.at(i);
      n = line_cells(row, cols, i < last);
      const Cell* cells = row.cells.get();
      const bool marked = marks.wanted(i);
      if (!any_wide(cells, n)) {
        // The common row: runs of cells as far as each new row has room.
        for (std::uint16_t c = 0; c < n;) {
          if (x == width) next_row();
          const auto k = static_cast<std::uint16_t>(std::min(n - c, width - x));
          if (marked) marks.place(i, c, static_cast<std::uint16_t>(c + k), dst, x);
          sink.move(i, c, k, dst, x);
          c = static_cast<std::uint16_t>(c + k);
          x = static_cast<std::uint16_t>(x + k);
        }
        continue;
      }
      for (std::uint16_t c = 0; c < n; ++c) {
        switch (cells[c].width_class()) {
          case Width::Narrow:
            if (x == width) next_row();
            if (marked) marks.place(i, c, static_cast<std::uint16_t>(c + 1), dst, x);
            sink.move(i, c, 1, dst, x);
            ++x;
            break;
          case Width::Wide:  // its tail is the next cell of the row
            if (width < 2) {
              if (marked) marks.defer(i, c, static_cast<std::uint16_t>(c + 2));
              sink.drop(i, c, 2);
              ++c;
              break;
            }
            if (x + 2 > width) {
              if (x < width) sink.spacer(dst, x, cells[c].style);
              next_row();
            }
            if (marked) marks.place(i, c, static_cast<std::uint16_t>(c + 2), dst, x);
            sink.move(i, c, 2, dst, x);
            x = static_cast<std::uint16_t>(x + 2);
            ++c;
            break;
          case Width::SpacerHead:  // made again where the new layout needs one
          case Width::SpacerTail:  // never alone (row invariant); nothing to keep
            if (marked) marks.defer(i, c, static_cast<std::uint16_t>(c + 1));
            sink.drop(i, c, 1);
            break;
        }
      }
    }
    marks.end_line(first, last, n, dst, x, width);
    sink.end_row(dst, false);
    ++dst;
    first = last + 1;
  }
  return dst;
}

struct CountOnly {
  void move(std::size_t, std::uint16_t, std::uint16_t, std::size_t, std::uint16_t) {}
  void drop(std::size_t, std::uint16_t, std::uint16_t) {}
  void spacer(std::size_t, std::uint16_t, std::uint32_t) {}
  void end_row(std::size_t, bool) {}
};

}  // namespace

std::size_t RowStore::plan_reflow(std::uint16_t cols, std::size_t content, std::span<Mark> marks) const {
  MarkSet set(marks);
  CountOnly sink;
  return lay_out(*this, content, cols, set, sink);
}

void RowStore::reflow(std::uint16_t cols, std::uint16_t rows, std::size_t content, std::size_t first,
                      std::size_t end) {
  // Allocation phase: the new ring with every row it keeps, blank.
  const std::size_t kept = end - first;
  const std::size_t cap = std::max<std::size_t>(kept, 8);
  RowRing ring(cap);
  RowPool pool(cols);
  pool.expect(pool_.expected());
  RowBatch fresh(pool, kept);
  for (std::size_t i = 0; i < kept; ++i) ring[i].cells = RowCells(fresh.hand_out(i));

  // Commit phase: nothing below throws. Cells move with their references;
  // cells that go nowhere give theirs up.
  struct Mover {
    RowStore& store;
    RowRing& ring;
    std::size_t first;
    std::size_t end;

    Row* target(std::size_t dst) { return dst >= first && dst < end ? &ring[dst - first] : nullptr; }

    void move(std::size_t src_row, std::uint16_t src_col, std::uint16_t n, std::size_t dst, std::uint16_t dst_col) {
      Row& src = store.at(src_row);
      Row* to = target(dst);
      if (to == nullptr) {
        drop(src_row, src_col, n);
        return;
      }
      std::memcpy(static_cast<void*>(&to->cells[dst_col]), &src.cells[src_col], n * sizeof(Cell));
      if (src.styled) to->styled = true;
      if (src.wide) to->wide = true;
      if (src.extras) move_extras(src, src_col, n, *to, dst_col);
    }

    // The extras of cells [col, col + n) of `src` go along to `to` (the old
    // rows give up theirs at the end); without memory for them the cells keep
    // their base characters only.
    void move_extras(const Row& src, std::uint16_t col, std::uint16_t n, Row& to, std::uint16_t dst_col) noexcept {
      src.extras.for_each([&](std::uint16_t c, std::u32string_view cps) {
        if (c < col || c >= col + n) return;
        const auto at = static_cast<std::uint16_t>(dst_col + c - col);
        try {
          store.add_graphemes(to, at, cps);
        } catch (const std::bad_alloc&) {
          to.cells[at].grapheme = 0;
        }
      });
    }

    void drop(std::size_t src_row, std::uint16_t src_col, std::uint16_t n) {
      Row& src = store.at(src_row);
      for (std::uint16_t c = src_col; c < src_col + n; ++c) {
        store.release_cell(src, c);
        src.cells[c] = Cell{};
      }
    }

    void spacer(std::size_t dst, std::uint16_t dst_col, std::uint32_t style) {
      Row* to = target(dst);
      if (to == nullptr) return;
      Cell cell{};
      cell.width = static_cast<std::uint32_t>(Width::SpacerHead);
      cell.style = style;
      store.styles_.retain(style);
      to->cells[dst_col] = cell;
      to->wide = true;
      if (style != 0) to->styled = true;
    }

    void end_row(std::size_t dst, bool wrapped) {
      if (Row* to = target(dst)) to->wrapped = wrapped;
    }
  };
  Mover mover{*this, ring, first, end};
  MarkSet no_marks({});
  lay_out(*this, content, cols, no_marks, mover);

  // What is left of the old rows holds no reference: the rows from `content`
  // on are blank, and the blanks that end a line hold nothing.
  for (std::size_t i = 0; i < count_; ++i) {
    Row& row = at(i);
    pool_.give(row.cells.release());
    grapheme_bytes_ -= row.extras.bytes();
    row.extras.clear();
  }
  drop_spares();
  ring_.swap(ring);
  pool_ = std::move(pool);
  head_ = 0;
  count_ = kept;
  cols_ = cols;
  rows_ = rows;
  if (pool_.has_huge_slab()) gather_into_slabs();
}

}  // namespace quorl::vtcore
