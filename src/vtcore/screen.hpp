// One screen (primary or alternate): its rows, cursor, pen, saved cursor, kitty
// keyboard stack and protected mode. The screen is the only code that changes
// rows, through the verbs below; it takes the terminal's modes and margins as
// arguments and knows nothing of the parser or of the terminal around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "vtcore/action_params.hpp"
#include "vtcore/charset.hpp"
#include "vtcore/row_store.hpp"
#include "vtcore/style.hpp"

namespace quorl::vtcore {

// Scrolling region, 0-based and inclusive.
struct Region {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

enum class CursorShape : std::uint8_t { Block, Underline, Bar };

struct Cursor {
  std::uint16_t col = 0;
  std::uint16_t row = 0;  // within the active area
  bool pending_wrap = false;
  bool protect = false;   // cells printed now are protected
  CursorShape shape = CursorShape::Block;
  Style pen{};
  std::uint32_t link = 0;      // holds a link reference while not 0
  std::uint32_t pen_id = 0;    // interned pen + link, holds a reference while pen_valid
  bool pen_valid = true;       // pen_id 0 is right for the default pen
  CharsetState charsets{};
};

// What DECSC keeps. The hyperlink is not part of it.
struct SavedCursor {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  bool pending_wrap = false;
  bool protect = false;
  bool origin = false;
  Style pen{};
  CharsetState charsets{};
};

// Kitty keyboard flags: 8 entries of 5 bits and a wrapping index.
struct KittyStack {
  std::array<std::uint8_t, 8> flags{};
  std::uint8_t index = 0;
  [[nodiscard]] std::uint8_t current() const { return flags[index]; }
};

// What printing needs of the terminal's modes.
struct PrintContext {
  Region region{};
  bool wraparound = true;
  bool insert = false;
};

class Screen {
 public:
  // `keeps_history`: the primary screen keeps rows that scroll off the top;
  // the alternate screen drops them. Throws std::bad_alloc.
  Screen(std::uint16_t cols, std::uint16_t rows, bool keeps_history);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  [[nodiscard]] std::uint16_t cols() const { return rows_.cols(); }
  [[nodiscard]] std::uint16_t rows() const { return rows_.rows(); }
  [[nodiscard]] bool keeps_history() const { return keeps_history_; }
  [[nodiscard]] const RowStore& store() const { return rows_; }
  RowStore& store() { return rows_; }
  [[nodiscard]] const Cursor& cursor() const { return cursor_; }
  Cursor& cursor() { return cursor_; }

  std::optional<SavedCursor> saved;
  KittyStack kitty{};
  ProtectedMode protected_mode = ProtectedMode::Off;

  // ---- Pen and hyperlink ----
  // Inline, as every SGR sequence ends here.
  void set_pen(const Style& pen) noexcept {
    if (pen == cursor_.pen) return;
    if (cursor_.pen_valid) rows_.styles().release(cursor_.pen_id);
    cursor_.pen = pen;
    cursor_.pen_id = 0;
    cursor_.pen_valid = false;
  }
  // Interned id of pen + link; the cursor keeps one reference. May throw.
  std::uint32_t pen_id();
  void start_hyperlink(std::string_view uri, std::string_view id);  // may throw
  void end_hyperlink() noexcept;
  // The style erased cells get: the pen's background only (xterm's
  // background-colour erase). The caller releases it. May throw.
  std::uint32_t acquire_blank();

  // ---- Printing ----
  // Prints one character of width 1 or 2 at the cursor with the pen.
  void print(char32_t cp, int width, const PrintContext& ctx);
  // print() of the leading characters of UTF-8 `text` (well-formed multi-byte
  // sequences and printable ASCII) that need nothing but writing: each has
  // width 1 or 2 and fits before the margin over narrow cells without extras,
  // so nothing is split, wrapped or shifted; combining marks between them
  // join the cell before, as add_combining(). Returns the bytes taken; `last`
  // is the last character taken, or the one that failed on a throw (the
  // characters before it stay printed).
  std::size_t print_utf8(std::span<const std::uint8_t> text, const PrintContext& ctx, char32_t& last);
  // Prints the leading part of a run of printable ASCII that fits the current
  // row between the cursor and the margin over narrow cells, in bulk; returns
  // how many were printed (0: the caller takes the general path). May throw
  // before printing anything.
  std::size_t print_ascii_run(std::span<const std::uint8_t> run, const PrintContext& ctx);
  // print_ascii_run() of the printable ASCII at the front of `text`, which
  // it finds itself: on a row with nothing to split or give up, while
  // writing it.
  std::size_t print_ascii_prefix(std::span<const std::uint8_t> text, const PrintContext& ctx);
  // Adds a zero-width code point to the character left of the cursor.
  void add_combining(char32_t cp);

  // ---- Lines ----
  // Down one row (clearing the pending wrap); at the bottom margin the region
  // scrolls up. May throw.
  void index(const Region& region);
  // Scrolls the region up by n. A full-screen region of the primary screen
  // moves the top rows into history. May throw.
  void scroll_up(const Region& region, std::uint16_t n);
  // Scrolls the region down by n: n blank lines at its top. Cannot fail.
  void scroll_down(const Region& region, std::uint16_t n) noexcept;
  // IL/DL at the cursor row, within the region's rows and columns; the caller
  // has checked that the cursor is inside the region. The cursor goes to the
  // left margin.
  void insert_lines(const Region& region, std::uint16_t n) noexcept;
  void delete_lines(const Region& region, std::uint16_t n) noexcept;

  // ---- Erasing and editing (none can fail: without memory for a coloured
  // blank, cells are blanked in the default style) ----
  // Clears cells [from, to) of an active row with the blank style, splitting
  // wide characters cut at either end; a clear that reaches the row's end
  // ends its soft wrap.
  void erase_cells(std::uint16_t row, std::uint16_t from, std::uint16_t to, bool keep_protected) noexcept;
  // Clears whole active rows [from, to).
  void erase_rows(std::uint16_t from, std::uint16_t to, bool keep_protected) noexcept;
  // Moves the active area into history down to its last row with text, then
  // blanks it; the alternate screen only blanks. The cursor stays.
  void scroll_clear() noexcept;
  // ICH/DCH at the cursor, within columns [region.left, region.right]; the
  // caller has checked that the cursor is inside them.
  void insert_blanks(const Region& region, std::uint16_t n) noexcept;
  void delete_chars(const Region& region, std::uint16_t n) noexcept;
  // Fills every active row with `cp` in style `style` (one reference taken per
  // cell): the DECALN pattern.
  void fill(char32_t cp, std::uint32_t style) noexcept;
  // Removes every history row.
  void clear_history() noexcept;
  // Back to a new screen of the same size, history limits kept: no rows, no
  // history, home cursor with the default pen, no saved cursor, empty kitty
  // stack, protected mode off.
  void reset() noexcept;

  // ---- History limits kept during a feed ----
  // At most `rows` history rows stay once a row scrolls in (the newest ones).
  void set_history_limit(std::size_t rows) {
    history_limit_ = rows;
    rows_.expect_rows(rows > std::numeric_limits<std::size_t>::max() - this->rows() ? rows : rows + this->rows());
  }
  // Past `bytes` of interned styles, links and graphemes, the oldest history
  // rows go first (a stream of distinct styles cannot outgrow the budget).
  void set_aside_limit(std::size_t bytes) { aside_limit_ = bytes; }
  void trim_history_to(std::size_t rows) noexcept;
  void trim_for_memory() noexcept {
    if (rows_.aside_bytes() > aside_limit_) trim_aside();  // checked on every line feed
  }

  // New size. A screen that keeps history lays its lines out again when the
  // width changes (reflow), keeping at most `max_history` history rows, the
  // newest. Otherwise rows are cut or padded at the new width; shrinking drops
  // blank rows below the cursor first, then moves top rows into history.
  // The cursor and the saved cursor move with the text under them; the
  // pending wrap stays while the width does.
  // Throws std::bad_alloc before changing anything.
  void resize(std::uint16_t cols, std::uint16_t rows,
              std::size_t max_history = std::numeric_limits<std::size_t>::max());

  // Recomputes every reference count from cells and cursor and compares with
  // the table; checks cursor bounds. O(cells); for tests.
  [[nodiscard]] bool check_invariants() const;

  // Whether a cursor at (row, col) can wait to wrap as a replay leaves it
  // waiting: only over a character (or a wide one's right half).
  [[nodiscard]] bool may_wait_at(std::uint16_t row, std::uint16_t col) const noexcept;

 private:
  void push_history_row(std::uint32_t blank);
  // Whether scrolling the region up moves its top rows into history: a
  // full-screen region of the primary screen.
  [[nodiscard]] bool scrolls_into_history(const Region& region) const noexcept;
  void trim_aside() noexcept;
  void reflow(std::uint16_t cols, std::uint16_t rows, std::size_t max_history);
  // acquire_blank(), or the default style when the table cannot grow.
  std::uint32_t acquire_blank_or_default() noexcept;
  // Toward the first row or column (up, left) or the last one (down, right).
  enum class Shift : std::uint8_t { ToStart, ToEnd };
  // Rows [top, region.bottom] within the region's columns move by n; the n
  // rows left behind are blanked with `blank`.
  void shift_rows(const Region& region, std::uint16_t top, std::uint16_t n, std::uint32_t blank,
                  Shift direction) noexcept;
  // Cells [cursor column, region.right] of the cursor row move by n; the
  // cells left behind are blanked.
  void shift_cells(const Region& region, std::uint16_t n, Shift direction) noexcept;
  // Clears both halves of a wide character that crosses the column pair
  // (left - 1, left) or (right, right + 1), so cells moved between the
  // margins never carry half of one.
  void clear_wide_across(Row& row, std::uint16_t left, std::uint16_t right) noexcept;
  void clear_wide_at(Row& row, std::uint16_t col) noexcept;
  void split_wide_at(Row& row, std::uint16_t col) noexcept;
  // Blanks halves of wide characters in [from, to] whose other half is gone.
  void clear_orphans(Row& row, std::uint16_t from, std::uint16_t to) noexcept;
  void write_cell(Row& row, std::uint16_t col, char32_t cp, Width width, std::uint32_t style) noexcept;
  // print() past its narrow case: in place where it can, else with wrapping,
  // splitting and inserting. Out of line, so that the narrow case sets up
  // no frame for it.
  [[gnu::noinline]] void print_any(char32_t cp, int width, const PrintContext& ctx);
  // Writes the run over the row's cells from the cursor, up to the first
  // half of a wide character, giving up what the cells held; returns how
  // many it wrote. The cursor stays.
  [[gnu::noinline]] std::size_t write_ascii_over(Row& row, std::span<const std::uint8_t> run, Cell fresh) noexcept;
  // print_ascii_run(), or print_ascii_prefix() when `Scan`.
  template <bool Scan>
  std::size_t print_ascii_bulk(std::span<const std::uint8_t> text, const PrintContext& ctx);
  // The printing behind print_utf8() and print()'s common case, over the
  // characters `text` hands out; returns whether it printed any.
  template <class Text>
  bool print_in_place(Text& text, const PrintContext& ctx);

  RowStore rows_;
  Cursor cursor_{};
  bool keeps_history_;
  std::size_t history_limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t aside_limit_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace quorl::vtcore
