#include "vtcore/screen.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#include "vtcore/ascii_run.hpp"
#include "vtcore/utf8_decoder.hpp"
#include "vtcore/width.hpp"

namespace quorl::vtcore {

Screen::Screen(std::uint16_t cols, std::uint16_t rows, bool keeps_history)
    : rows_(cols, rows), keeps_history_(keeps_history) {}

Screen::~Screen() {
  // Give the cursor's references back so the table's own checks hold to the end.
  if (cursor_.pen_valid) rows_.styles().release(cursor_.pen_id);
  rows_.styles().release_link(cursor_.link);
}

// ---- Pen and hyperlink ------------------------------------------------------

std::uint32_t Screen::pen_id() {
  if (!cursor_.pen_valid) {
    cursor_.pen_id = rows_.styles().acquire({cursor_.pen, cursor_.link});
    cursor_.pen_valid = true;
  }
  return cursor_.pen_id;
}

void Screen::start_hyperlink(std::string_view uri, std::string_view id) {
  const std::uint32_t link = rows_.styles().acquire_link(id, uri);
  end_hyperlink();
  // The interned pen names its link: the next print interns pen + new link.
  if (cursor_.pen_valid) rows_.styles().release(cursor_.pen_id);
  cursor_.pen_id = 0;
  cursor_.pen_valid = false;
  cursor_.link = link;
}

void Screen::end_hyperlink() noexcept {
  if (cursor_.link == 0) return;
  if (cursor_.pen_valid) rows_.styles().release(cursor_.pen_id);
  rows_.styles().release_link(cursor_.link);
  cursor_.link = 0;
  cursor_.pen_id = 0;
  cursor_.pen_valid = false;
}

std::uint32_t Screen::acquire_blank() {
  if (cursor_.pen.bg.is_none()) return 0;
  Style blank{};
  blank.bg = cursor_.pen.bg;
  return rows_.styles().acquire({blank, 0});
}

// ---- Printing -----------------------------------------------------------------

void Screen::split_wide_at(Row& row, std::uint16_t col) noexcept {
  // Writing over one half of a wide character leaves the other half blank.
  const Width w = row.cells[col].width_class();
  if (w == Width::Wide && col + 1 < cols()) {
    rows_.put(row, static_cast<std::uint16_t>(col + 1), Cell{});
  } else if (w == Width::SpacerTail && col > 0) {
    rows_.put(row, static_cast<std::uint16_t>(col - 1), Cell{});
  }
}

void Screen::clear_orphans(Row& row, std::uint16_t from, std::uint16_t to) noexcept {
  for (std::uint16_t c = from; c <= to; ++c) {
    const Width w = row.cells[c].width_class();
    const bool orphan =
        (w == Width::SpacerTail && (c == 0 || row.cells[c - 1].width_class() != Width::Wide)) ||
        (w == Width::Wide && (c + 1 >= cols() || row.cells[c + 1].width_class() != Width::SpacerTail));
    if (orphan) rows_.put(row, c, Cell{});
  }
}

void Screen::write_cell(Row& row, std::uint16_t col, char32_t cp, Width width,
                        std::uint32_t style) noexcept {
  Cell cell{};
  cell.cp = static_cast<std::uint32_t>(cp);
  cell.width = static_cast<std::uint32_t>(width);
  cell.protect = cursor_.protect ? 1u : 0u;
  cell.style = style;
  rows_.styles().retain(style);
  rows_.put(row, col, cell);
}

namespace {

// The first column in [from, to) that printing in place must not write over:
// part of a wide character, or a cell with extras. Rows that never held
// either are not read.
std::uint32_t in_place_end(const Row& row, std::uint32_t from, std::uint32_t to) noexcept {
  if (!row.wide && !row.extras) return to;
  Cell probe{};
  probe.width = 3;
  probe.grapheme = 1;
  const auto mask = std::bit_cast<std::uint64_t>(probe);
  const auto bits = [&](std::uint32_t c) {
    std::uint64_t v;
    std::memcpy(&v, static_cast<const void*>(&row.cells[c]), sizeof v);
    return v & mask;
  };
  std::uint32_t c = from;
  while (c + 4 <= to && (bits(c) | bits(c + 1) | bits(c + 2) | bits(c + 3)) == 0) c += 4;
  while (c < to && bits(c) == 0) ++c;
  return c;
}

// The characters of UTF-8 bytes, decoded as printing takes them: whole
// multi-byte sequences and printable ASCII; anything else ends the text.
struct Utf8Text {
  static constexpr bool combines = true;
  const std::uint8_t* at;
  const std::uint8_t* end;
  const std::uint8_t* widths = bmp_widths();
  char32_t cp = 0;
  std::uint32_t width = 0;
  unsigned length = 0;
  char32_t last = 0;  // the last character taken

  bool next() noexcept {
    if (at == end) return false;
    const std::uint8_t b = *at;
    if (b < 0x80) {
      cp = b;
      width = 1;
      length = 1;
      return b >= 0x20 && b < 0x7F;
    }
    length = decode_whole(at, end, cp);
    if (length == 0) return false;
    width = cp < 0x10000 ? widths[cp] : static_cast<std::uint32_t>(char_width(cp));
    return true;
  }
  void take() noexcept {
    at += length;
    last = cp;
  }
  // No character takes more columns than twice its bytes.
  [[nodiscard]] std::uint32_t most_columns() const noexcept { return 2 * static_cast<std::uint32_t>(end - at); }
};

// One character of width 1 or 2: print()'s common case.
struct OneChar {
  static constexpr bool combines = false;
  char32_t cp;
  std::uint32_t width;
  bool taken = false;
  bool next() const noexcept { return !taken; }
  void take() noexcept { taken = true; }
  [[nodiscard]] std::uint32_t most_columns() const noexcept { return width; }
};

}  // namespace

template <class Text>
bool Screen::print_in_place(Text& text, const PrintContext& ctx) {
  if (cursor_.pending_wrap || ctx.insert) return false;
  const std::uint32_t style = pen_id();
  const std::uint32_t right = cursor_.col <= ctx.region.right ? ctx.region.right : cols() - 1u;
  Row& row = rows_.active(cursor_.row);
  const bool styled = row.styled;  // cells written below hold the pen's reference already
  // Only the columns the text reaches are looked at: first a few, then the
  // rest once the text gets past them. print() comes here for every lone
  // character, and text beyond ASCII often ends after a character or two
  // (random bytes), while a row that held wide characters or marks would
  // otherwise be scanned to its margin each time. A row that never held
  // either has nothing to look at.
  constexpr std::uint32_t first_stretch = 16;
  const std::uint32_t limit = std::min<std::uint32_t>(right + 1, cursor_.col + text.most_columns());
  std::uint32_t scanned = !row.wide && !row.extras ? limit : std::min(limit, cursor_.col + first_stretch);
  std::uint32_t end = in_place_end(row, cursor_.col, scanned);
  Cell blank{};
  blank.protect = cursor_.protect ? 1u : 0u;
  blank.style = style;
  // A cell's code point and width are the low bits of its first word (see
  // write_ascii_cells).
  const auto base = std::bit_cast<std::uint64_t>(blank);
  constexpr unsigned width_shift = 21;
  const std::uint64_t wide_head = base | std::uint64_t{static_cast<std::uint32_t>(Width::Wide)} << width_shift;
  const std::uint64_t wide_tail = base | std::uint64_t{static_cast<std::uint32_t>(Width::SpacerTail)} << width_shift;
  Cell* cells = row.cells.get();
  std::uint32_t col = cursor_.col;
  std::uint32_t settled = col;  // cells before it hold their style reference
  bool any = false;
  // What the cells written so far need of the table and the cursor.
  const auto settle = [&] {
    if (col != settled) {
      rows_.styles().retain(style, col - settled);
      if (style != 0) row.styled = true;
      settled = col;
    }
    cursor_.col = static_cast<std::uint16_t>(col);
  };
  while (text.next()) {
    const char32_t cp = text.cp;
    const std::uint32_t w = text.width;
    if (w == 0) {
      if constexpr (Text::combines) {
        settle();
        text.take();
        any = true;
        add_combining(cp);  // may throw: what was written before is settled
        continue;
      }
      break;
    }
    if (col + w > end) {
      // Cells from `end` on were not written here: looking further is sound.
      if (end != scanned || scanned == limit) break;
      end = in_place_end(row, end, limit);
      scanned = limit;
      if (col + w > end) break;
    }
    Cell* at = cells + col;
    if (styled) rows_.release_styles(at, w);
    if (w == 1) {
      const std::uint64_t v = base | cp;
      std::memcpy(static_cast<void*>(at), &v, sizeof v);
    } else {
      const std::uint64_t head = wide_head | cp;
      std::memcpy(static_cast<void*>(at), &head, sizeof head);
      std::memcpy(static_cast<void*>(at + 1), &wide_tail, sizeof wide_tail);
      row.wide = true;
    }
    col += w;
    text.take();
    any = true;
    if (col > right) break;  // the last cell printed is the margin's
  }
  if (!any) return false;
  settle();
  if (col > right) {
    cursor_.col = static_cast<std::uint16_t>(right);
    cursor_.pending_wrap = true;
  }
  return true;
}

std::size_t Screen::print_utf8(std::span<const std::uint8_t> text, const PrintContext& ctx, char32_t& last) {
  Utf8Text chars{text.data(), text.data() + text.size()};
  try {
    print_in_place(chars, ctx);
  } catch (...) {
    last = chars.last;
    throw;
  }
  last = chars.last;
  return static_cast<std::size_t>(chars.at - text.data());
}

void Screen::print(char32_t cp, int width, const PrintContext& ctx) {
  // A narrow character over a narrow cell without marks, as every byte of
  // random input that does not decode prints a U+FFFD: written straight,
  // without the setup of printing text in place.
  if (width == 1 && !cursor_.pending_wrap && !ctx.insert) {
    Row& row = rows_.active(cursor_.row);
    Cell& cell = row.cells[cursor_.col];
    if (cell.width == 0 && cell.grapheme == 0) {
      const std::uint32_t style = pen_id();
      if (row.styled) rows_.styles().release(cell.style);
      Cell fresh{};
      fresh.cp = static_cast<std::uint32_t>(cp);
      fresh.protect = cursor_.protect ? 1u : 0u;
      fresh.style = style;
      cell = fresh;
      rows_.styles().retain(style, 1);
      if (style != 0) row.styled = true;
      const std::uint32_t right = cursor_.col <= ctx.region.right ? ctx.region.right : cols() - 1u;
      if (cursor_.col == right) {
        cursor_.pending_wrap = true;
      } else {
        ++cursor_.col;
      }
      return;
    }
  }
  print_any(cp, width, ctx);
}

void Screen::print_any(char32_t cp, int width, const PrintContext& ctx) {
  if (width != 0) {
    OneChar one{cp, static_cast<std::uint32_t>(width)};
    if (print_in_place(one, ctx)) return;
  }
  const std::uint32_t style = pen_id();
  const Region& region = ctx.region;
  if (cursor_.pending_wrap && ctx.wraparound) {
    rows_.active(cursor_.row).wrapped = true;
    index(region);
    cursor_.col = region.left;
    cursor_.pending_wrap = false;
  }
  // Inside the left and right margins printing stops at the right margin;
  // outside them, at the screen's edge.
  const std::uint16_t left = cursor_.col >= region.left ? region.left : 0;
  std::uint16_t right = cursor_.col <= region.right ? region.right : static_cast<std::uint16_t>(cols() - 1);

  if (width == 2 && cursor_.col == right) {
    if (right == left) return;  // a one-column area cannot hold it
    if (ctx.wraparound) {
      // Mark the leftover cell and continue on the next line, as xterm does.
      Row& row = rows_.active(cursor_.row);
      split_wide_at(row, cursor_.col);
      write_cell(row, cursor_.col, 0, Width::SpacerHead, style);
      row.wrapped = true;
      index(region);
      cursor_.col = left;
      right = region.right;
    } else {
      // Without autowrap the character takes the last two columns.
      --cursor_.col;
    }
  }
  cursor_.pending_wrap = false;

  Row& row = rows_.active(cursor_.row);
  const auto col = cursor_.col;
  const auto w = static_cast<std::uint16_t>(width);
  if (ctx.insert && col + w <= right) {
    // A wide character straddling the cursor is cut: both halves go.
    if (row.cells[col].width_class() == Width::SpacerTail) split_wide_at(row, col);
    const auto n = static_cast<std::uint16_t>(right + 1 - col - w);
    rows_.move_cells(row, static_cast<std::uint16_t>(col + w), col, n);
    // Halves pushed apart at the margin cannot stand alone.
    clear_orphans(row, col, std::min<std::uint16_t>(static_cast<std::uint16_t>(right + 1),
                                                    static_cast<std::uint16_t>(cols() - 1)));
  }
  split_wide_at(row, col);
  if (width == 2) {
    split_wide_at(row, static_cast<std::uint16_t>(col + 1));
    write_cell(row, col, cp, Width::Wide, style);
    write_cell(row, static_cast<std::uint16_t>(col + 1), 0, Width::SpacerTail, style);
  } else {
    write_cell(row, col, cp, Width::Narrow, style);
  }
  const auto last = static_cast<std::uint16_t>(col + w - 1);
  if (last >= right) {
    cursor_.col = last;
    cursor_.pending_wrap = true;
  } else {
    cursor_.col = static_cast<std::uint16_t>(last + 1);
  }
}

std::size_t Screen::write_ascii_over(Row& row, std::span<const std::uint8_t> run, Cell fresh) noexcept {
  Cell* cells = &row.cells[cursor_.col];
  std::size_t n = run.size();
  // Halves of wide characters need the general path's splitting: the run
  // stops before the first one.
  if (row.wide && any_wide(cells, n)) {
    n = 0;
    while (n < run.size() && cells[n].width == 0) ++n;
  }
  // Only a row that may hold styles or extras has anything to give up; a
  // styled row is mostly blank to the right of the cursor.
  if (row.styled && !row.extras) {
    const bool eight_there = n <= 8 && cursor_.col + 8u <= cols();
    if (eight_there ? any_styled_of_eight(cells, n) : any_styled(cells, n)) rows_.release_styles(cells, n);
  } else if (row.extras) {
    for (std::size_t i = 0; i < n; ++i) {
      if (cells[i].grapheme) {
        rows_.put(row, static_cast<std::uint16_t>(cursor_.col + i), Cell{});  // style and extras
      } else if (cells[i].style != 0) {
        rows_.styles().release(cells[i].style);
      }
    }
  }
  write_ascii_cells(cells, run.data(), n, fresh);
  return n;
}

template <bool Scan>
std::size_t Screen::print_ascii_bulk(std::span<const std::uint8_t> text, const PrintContext& ctx) {
  if (cursor_.pending_wrap || ctx.insert) return 0;
  const std::uint16_t right =
      cursor_.col <= ctx.region.right ? ctx.region.right : static_cast<std::uint16_t>(cols() - 1);
  const std::uint32_t style = pen_id();
  Row& row = rows_.active(cursor_.row);
  const std::size_t room = static_cast<std::size_t>(right - cursor_.col) + 1;
  const std::size_t limit = std::min(text.size(), room);
  Cell* cells = &row.cells[cursor_.col];
  Cell fresh{};
  fresh.protect = cursor_.protect ? 1u : 0u;
  fresh.style = style;
  // Nothing under the text to split or give up: its end is found while
  // writing it.
  const std::size_t n = Scan && limit >= 16 && !row.wide && !row.styled && !row.extras
                            ? write_ascii_prefix(cells, text.data(), limit, fresh)
                            : write_ascii_over(row, text.first(Scan ? printable_run_end(text.first(limit), 0) : limit),
                                               fresh);
  if (n == 0) return 0;
  rows_.styles().retain(style, static_cast<std::uint32_t>(n));
  if (style != 0) row.styled = true;
  const auto last = static_cast<std::uint16_t>(cursor_.col + n - 1);
  if (last == right) {
    cursor_.col = last;
    cursor_.pending_wrap = true;
  } else {
    cursor_.col = static_cast<std::uint16_t>(last + 1);
  }
  return n;
}

std::size_t Screen::print_ascii_run(std::span<const std::uint8_t> run, const PrintContext& ctx) {
  return print_ascii_bulk<false>(run, ctx);
}

std::size_t Screen::print_ascii_prefix(std::span<const std::uint8_t> text, const PrintContext& ctx) {
  return print_ascii_bulk<true>(text, ctx);
}

void Screen::add_combining(char32_t cp) {
  std::uint16_t col = cursor_.col;
  if (!cursor_.pending_wrap) {
    if (col == 0) return;  // nothing to combine with
    --col;
  }
  Row& row = rows_.active(cursor_.row);
  if (row.cells[col].width_class() == Width::SpacerTail && col > 0) --col;
  if (row.cells[col].cp == 0) return;
  rows_.add_grapheme(row, col, cp);
}

// ---- Lines --------------------------------------------------------------------

void Screen::index(const Region& region) {
  // As in xterm, moving down ends a pending wrap: the next character goes
  // under the last column, not onto the following line.
  cursor_.pending_wrap = false;
  if (cursor_.row == region.bottom) {
    if (cursor_.col < region.left || cursor_.col > region.right) return;
    // The line feed of plain output without the general scroll's frame.
    if (scrolls_into_history(region) && cursor_.pen.bg.is_none()) return push_history_row(0);
    scroll_up(region, 1);
  } else if (cursor_.row + 1 < rows()) {
    ++cursor_.row;
  }
}

void Screen::push_history_row(std::uint32_t blank) {
  std::size_t history = rows_.history();
  if (history != 0 && history >= history_limit_) {
    // A full history: its oldest row, blanked, is the new bottom row.
    rows_.recycle_oldest_row(blank);
  } else {
    rows_.push_row(blank);
    ++history;
  }
  if (history > history_limit_) rows_.erase_history(history - history_limit_);
  trim_for_memory();
}

std::uint32_t Screen::acquire_blank_or_default() noexcept {
  try {
    return acquire_blank();
  } catch (...) {
    return 0;  // the blank loses its colour, never the erase
  }
}

void Screen::clear_wide_at(Row& row, std::uint16_t col) noexcept {
  const Width w = row.cells[col].width_class();
  if (w == Width::Wide) {
    rows_.put(row, col, Cell{});
    if (col + 1 < cols()) rows_.put(row, static_cast<std::uint16_t>(col + 1), Cell{});
  } else if (w == Width::SpacerTail) {
    rows_.put(row, col, Cell{});
    if (col > 0) rows_.put(row, static_cast<std::uint16_t>(col - 1), Cell{});
  }
}

void Screen::clear_wide_across(Row& row, std::uint16_t left, std::uint16_t right) noexcept {
  if (left > 0 && row.cells[left].width_class() == Width::SpacerTail) clear_wide_at(row, left);
  if (right + 1 < cols() && row.cells[right].width_class() == Width::Wide) clear_wide_at(row, right);
}

void Screen::shift_rows(const Region& region, std::uint16_t top, std::uint16_t n, std::uint32_t blank,
                        Shift direction) noexcept {
  const auto height = static_cast<std::uint16_t>(region.bottom - top + 1);
  n = std::min(n, height);
  const bool up = direction == Shift::ToStart;
  if (region.left == 0 && region.right + 1 == cols()) {
    if (up) {
      rows_.rotate_up(top, region.bottom, n, blank);
    } else {
      rows_.rotate_down(top, region.bottom, n, blank);
    }
    return;
  }
  for (std::uint16_t r = top; r <= region.bottom; ++r) clear_wide_across(rows_.active(r), region.left, region.right);
  // Up copies top-down and down bottom-up, so no row is overwritten before it is copied.
  const auto kept = static_cast<std::uint16_t>(height - n);
  for (std::uint16_t i = 0; i < kept; ++i) {
    const auto dst = static_cast<std::uint16_t>(up ? top + i : region.bottom - i);
    const auto src = static_cast<std::uint16_t>(up ? dst + n : dst - n);
    rows_.copy_cells(rows_.active(dst), rows_.active(src), region.left, static_cast<std::uint16_t>(region.right + 1));
  }
  const auto first_blank = static_cast<std::uint16_t>(up ? top + kept : top);
  for (std::uint16_t r = first_blank; r < first_blank + n; ++r)
    rows_.clear(rows_.active(r), region.left, static_cast<std::uint16_t>(region.right + 1), blank);
}

bool Screen::scrolls_into_history(const Region& region) const noexcept {
  // The region as one word, against the whole screen's.
  static_assert(std::endian::native == std::endian::little && offsetof(Region, bottom) == 2 &&
                offsetof(Region, right) == 6);
  const std::uint64_t full = (std::uint64_t{rows()} - 1) << 16 | (std::uint64_t{cols()} - 1) << 48;
  return keeps_history_ && std::bit_cast<std::uint64_t>(region) == full;
}

void Screen::scroll_up(const Region& region, std::uint16_t n) {
  const bool into_history = scrolls_into_history(region);
  // Past the region's height only blank rows would follow its text: into
  // history, they would push the whole scrollback out (`CSI 65535 S`).
  n = std::min<std::uint16_t>(n, static_cast<std::uint16_t>(region.bottom - region.top + 1));
  // The line feed of plain output: blank rows in the default style hold no
  // reference, so none is taken and given back.
  if (into_history && cursor_.pen.bg.is_none()) {
    for (std::uint16_t i = 0; i < n; ++i) push_history_row(0);
    return;
  }
  if (n == 0) return;
  const std::uint32_t blank = acquire_blank();
  struct Release {
    StyleTable& t;
    std::uint32_t id;
    ~Release() { t.release(id); }
  } release{rows_.styles(), blank};
  if (into_history) {
    for (std::uint16_t i = 0; i < n; ++i) push_history_row(blank);
    return;
  }
  shift_rows(region, region.top, n, blank, Shift::ToStart);
}

void Screen::scroll_down(const Region& region, std::uint16_t n) noexcept {
  if (n == 0) return;
  const std::uint32_t blank = acquire_blank_or_default();
  shift_rows(region, region.top, n, blank, Shift::ToEnd);
  rows_.styles().release(blank);
}

void Screen::insert_lines(const Region& region, std::uint16_t n) noexcept {
  const std::uint32_t blank = acquire_blank_or_default();
  shift_rows(region, cursor_.row, n, blank, Shift::ToEnd);
  rows_.styles().release(blank);
  cursor_.col = region.left;
  cursor_.pending_wrap = false;
}

void Screen::delete_lines(const Region& region, std::uint16_t n) noexcept {
  const std::uint32_t blank = acquire_blank_or_default();
  shift_rows(region, cursor_.row, n, blank, Shift::ToStart);
  rows_.styles().release(blank);
  cursor_.col = region.left;
  cursor_.pending_wrap = false;
}

// ---- Erasing and editing ------------------------------------------------------------

void Screen::erase_cells(std::uint16_t row_index, std::uint16_t from, std::uint16_t to,
                         bool keep_protected) noexcept {
  if (from >= to) return;
  const std::uint32_t blank = acquire_blank_or_default();
  Row& row = rows_.active(row_index);
  // A kept (protected) wide character keeps both halves.
  const auto split = [&](std::uint16_t col) {
    if (!(keep_protected && row.cells[col].protect)) split_wide_at(row, col);
  };
  split(from);
  split(static_cast<std::uint16_t>(to - 1));
  rows_.clear(row, from, to, blank, keep_protected);
  rows_.styles().release(blank);
  if (to == cols()) row.wrapped = false;
}

void Screen::erase_rows(std::uint16_t from, std::uint16_t to, bool keep_protected) noexcept {
  if (from >= to) return;
  const std::uint32_t blank = acquire_blank_or_default();
  for (std::uint16_t r = from; r < to; ++r) {
    Row& row = rows_.active(r);
    if (keep_protected) {
      // Both halves of a wide character share its protection: whole rows
      // never cut one.
      rows_.clear(row, 0, cols(), blank, true);
      row.wrapped = false;
    } else {
      rows_.clear_row(row, blank);
    }
  }
  rows_.styles().release(blank);
}

void Screen::scroll_clear() noexcept {
  int last = rows() - 1;
  while (last >= 0 && !rows_.active(static_cast<std::uint16_t>(last)).has_text(cols())) --last;
  if (keeps_history_ && last >= 0) {
    const std::uint32_t blank = acquire_blank_or_default();
    try {
      for (int i = 0; i <= last; ++i) push_history_row(blank);
    } catch (...) {
      // Out of memory part way: what could not move into history is erased below.
    }
    rows_.styles().release(blank);
  }
  erase_rows(0, rows(), false);
}

void Screen::shift_cells(const Region& region, std::uint16_t n, Shift direction) noexcept {
  const std::uint16_t col = cursor_.col;
  const std::uint16_t right = region.right;
  cursor_.pending_wrap = false;
  Row& row = rows_.active(cursor_.row);
  // Cells move only between the cursor and the right margin: a wide
  // character cut at either end goes whole.
  clear_wide_across(row, col, right);
  const auto count = std::min<std::uint16_t>(n, static_cast<std::uint16_t>(right - col + 1));
  const auto moved = static_cast<std::uint16_t>(right + 1 - col - count);
  const auto far = static_cast<std::uint16_t>(col + count);
  const bool to_end = direction == Shift::ToEnd;
  rows_.move_cells(row, to_end ? far : col, to_end ? col : far, moved);
  const auto first_blank = to_end ? col : static_cast<std::uint16_t>(col + moved);
  const std::uint32_t blank = acquire_blank_or_default();
  rows_.clear(row, first_blank, static_cast<std::uint16_t>(first_blank + count), blank);
  rows_.styles().release(blank);
  // Halves parted at the margin or at the cursor cannot stand alone.
  clear_orphans(row, col, right);
}

void Screen::insert_blanks(const Region& region, std::uint16_t n) noexcept { shift_cells(region, n, Shift::ToEnd); }

void Screen::delete_chars(const Region& region, std::uint16_t n) noexcept { shift_cells(region, n, Shift::ToStart); }

void Screen::fill(char32_t cp, std::uint32_t style) noexcept {
  Cell cell{};
  cell.cp = static_cast<std::uint32_t>(cp);
  cell.style = style;
  for (std::uint16_t r = 0; r < rows(); ++r) {
    Row& row = rows_.active(r);
    rows_.clear_row(row, 0);
    for (std::uint16_t c = 0; c < cols(); ++c) row.cells[c] = cell;
    if (style != 0) {
      rows_.styles().retain(style, cols());
      row.styled = true;
    }
  }
}

void Screen::clear_history() noexcept { rows_.erase_history(rows_.history()); }

void Screen::reset() noexcept {
  clear_history();
  for (std::uint16_t r = 0; r < rows(); ++r) rows_.clear_row(rows_.active(r), 0);
  if (cursor_.pen_valid) rows_.styles().release(cursor_.pen_id);
  rows_.styles().release_link(cursor_.link);
  cursor_ = Cursor{};
  saved.reset();
  kitty = KittyStack{};
  protected_mode = ProtectedMode::Off;
}

void Screen::trim_history_to(std::size_t rows) noexcept {
  if (rows_.history() > rows) rows_.erase_history(rows_.history() - rows);
}

void Screen::trim_aside() noexcept {
  while (rows_.history() > 0 && rows_.aside_bytes() > aside_limit_) {
    // Rows go in small batches: each one gives back what its cells held.
    rows_.erase_history(std::min<std::size_t>(rows_.history(), 16));
  }
}

// ---- Resize -------------------------------------------------------------------

void Screen::resize(std::uint16_t cols, std::uint16_t rows, std::size_t max_history) {
  if (keeps_history_ && cols != this->cols()) {
    reflow(cols, rows, max_history);
    return;
  }
  const std::uint16_t old_rows = this->rows();
  const std::uint16_t old_cols = this->cols();
  std::size_t drop = 0;
  std::size_t moved = 0;   // rows the active area gives to history at its top
  std::size_t pulled = 0;  // history rows the active area takes back
  if (rows < old_rows) {
    const std::size_t shrink = old_rows - rows;
    // Blank rows below the cursor go first, so a short prompt stays in view.
    while (drop < shrink && old_rows - 1 - drop > cursor_.row &&
           !rows_.active(static_cast<std::uint16_t>(old_rows - 1 - drop)).has_text(this->cols()))
      ++drop;
    moved = shrink - drop;
  } else {
    pulled = std::min<std::size_t>(rows_.history(), rows - old_rows);
  }
  rows_.resize(cols, rows, drop);  // the only step that can fail

  if (!keeps_history_) rows_.erase_history(rows_.history());
  // The wrap still waits at the same last column: every attach resizes to
  // the size it has, and the next character must not land on the last one.
  if (cols != old_cols) cursor_.pending_wrap = false;
  cursor_.col = std::min<std::uint16_t>(cursor_.col, static_cast<std::uint16_t>(cols - 1));
  // Both cursors move with the rows under them, the saved one too: a program
  // leaving 1049 comes back to its shell's prompt.
  const auto follow = [&](std::uint16_t r) {
    const std::size_t row = r + pulled;
    return static_cast<std::uint16_t>(std::min<std::size_t>(row >= moved ? row - moved : 0, rows - 1));
  };
  cursor_.row = follow(cursor_.row);
  // Its row gone into history, it stands on the top row.
  if (cursor_.pending_wrap && !may_wait_at(cursor_.row, cursor_.col)) cursor_.pending_wrap = false;
  if (saved) {
    saved->col = std::min<std::uint16_t>(saved->col, static_cast<std::uint16_t>(cols - 1));
    saved->row = follow(saved->row);
  }
}

void Screen::reflow(std::uint16_t cols, std::uint16_t rows, std::size_t max_history) {
  const std::size_t history = rows_.history();
  const std::uint16_t old_rows = this->rows();
  // The lines end with the cursor's row, the saved cursor's or the last
  // active row that holds anything, whichever is lowest: blank rows below
  // them are no content.
  const std::uint16_t lowest = saved ? std::max(cursor_.row, saved->row) : cursor_.row;
  std::uint16_t last = lowest;
  for (std::uint16_t r = static_cast<std::uint16_t>(old_rows - 1); r > lowest; --r) {
    if (!rows_.active(r).is_blank(this->cols())) {
      last = r;
      break;
    }
  }
  const std::size_t content = history + last + 1u;
  std::array<RowStore::Mark, 4> marks{{{.row = history + cursor_.row, .col = cursor_.col}, {.row = history}}};
  std::size_t used = 2;
  const std::size_t saved_mark = used;
  if (saved) marks[used++] = {.row = history + saved->row, .col = saved->col};
  // The last character from the cursor's row on: no row down to it may fall
  // off the bottom. Rows of blanks, even coloured ones, are no text.
  std::size_t text_mark = marks.size();
  for (auto r = static_cast<std::uint16_t>(last + 1u); r-- > cursor_.row;) {
    const Row& row = rows_.active(r);
    if (!row.has_text(this->cols())) continue;
    std::uint16_t c = this->cols();
    while (!row.cells[c - 1].has_text()) --c;
    text_mark = used;
    marks[used++] = {.row = history + r, .col = static_cast<std::uint16_t>(c - 1)};
    break;
  }
  const std::size_t laid = rows_.plan_reflow(cols, content, std::span(marks).first(used));
  const RowStore::Mark& cursor = marks[0];
  const RowStore::Mark& old_top = marks[1];

  // Content that reached the bottom row stays at the bottom: narrower, its
  // top rows go into history; wider, history rows come back above it.
  // Content above blank rows keeps its top row and grows into the blanks
  // first. The cursor stays on screen, unless text below it would then fall
  // off the bottom and be lost for good: then its row goes into history as
  // well and it stays on the top row, as when rows alone shrink.
  const std::size_t bottom_aligned = laid > rows ? laid - rows : 0;
  std::size_t top = last + 1u == old_rows ? bottom_aligned : std::max(old_top.row, bottom_aligned);
  top = std::min(top, cursor.row);
  if (text_mark < used && marks[text_mark].row + 1u > top + rows) top = marks[text_mark].row + 1u - rows;
  rows_.reflow(cols, rows, content, top - std::min(top, max_history), top + rows);

  // The saved cursor follows its character as the cursor does, so that DECRC
  // and leaving 1049 come back to the same text.
  const auto follow = [&](const RowStore::Mark& mark, std::uint16_t& row, std::uint16_t& col, bool& pending_wrap) {
    // A character that went into history leaves its cursor on the top row.
    row = static_cast<std::uint16_t>(mark.row > top ? std::min<std::size_t>(mark.row - top, rows - 1u) : 0);
    col = mark.col;
    bool pending = mark.past_end;
    if (pending_wrap && !pending) {
      // It stood on the last character printed: it goes after it.
      if (col + 1 < cols) {
        ++col;
      } else {
        pending = true;
      }
    }
    // Clamped past its text, or left on the top row by a character gone into
    // history: over a blank it stands there.
    pending_wrap = pending && may_wait_at(row, col);
  };
  follow(cursor, cursor_.row, cursor_.col, cursor_.pending_wrap);
  if (saved) follow(marks[saved_mark], saved->row, saved->col, saved->pending_wrap);
}

bool Screen::may_wait_at(std::uint16_t row, std::uint16_t col) const noexcept {
  const Cell& under = rows_.active(row).cells[col];
  return under.cp != 0 || under.width_class() == Width::SpacerTail;
}

bool Screen::check_invariants() const {
  if (cursor_.col >= cols() || cursor_.row >= rows()) return false;
  if (!rows_.check_invariants()) return false;
  const StyleTable& styles = rows_.styles();
  std::vector<std::uint32_t> counted;
  for (std::size_t i = 0; i < rows_.total(); ++i) {
    const Row& row = rows_.at(i);
    for (std::uint16_t c = 0; c < cols(); ++c) {
      const std::uint32_t id = row.cells[c].style;
      if (id >= counted.size()) counted.resize(id + 1, 0);
      ++counted[id];
    }
  }
  if (cursor_.pen_valid && cursor_.pen_id != 0) {
    if (cursor_.pen_id >= counted.size()) counted.resize(cursor_.pen_id + 1, 0);
    ++counted[cursor_.pen_id];
  }
  std::size_t live = 0;
  for (std::uint32_t id = 1; id < counted.size(); ++id) {
    if (counted[id] != styles.refs(id)) return false;
    live += counted[id] != 0;
  }
  return live == styles.live_styles();
}

}  // namespace quorl::vtcore
