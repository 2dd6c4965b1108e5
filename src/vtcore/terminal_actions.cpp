// Cursor geometry, erasing, editing, margins, tabs, the alignment test, full
// reset and the small terminal settings. Counts arrive raw (0 included) and
// each action applies its own zero and clamp rules.
#include <algorithm>

#include "vtcore/terminal.hpp"

namespace quorl::vtcore {

// ---- Cursor movement ----------------------------------------------------------------
// Every movement ends a pending wrap. Relative moves stop at the margin they
// start inside of (or on), and at the screen's edge from outside it.

void Terminal::cursor_up(std::uint16_t n) {
  Cursor& c = active_screen().cursor();
  const std::uint16_t limit = c.row >= region_.top ? region_.top : 0;
  const std::uint16_t count = std::max<std::uint16_t>(n, 1);
  c.row = c.row - limit > count ? static_cast<std::uint16_t>(c.row - count) : limit;
  c.pending_wrap = false;
}

void Terminal::cursor_down(std::uint16_t n) {
  Cursor& c = active_screen().cursor();
  const std::uint16_t limit = c.row <= region_.bottom ? region_.bottom : static_cast<std::uint16_t>(rows_ - 1);
  const std::uint16_t count = std::max<std::uint16_t>(n, 1);
  c.row = limit - c.row > count ? static_cast<std::uint16_t>(c.row + count) : limit;
  c.pending_wrap = false;
}

void Terminal::cursor_right(std::uint16_t n) {
  Cursor& c = active_screen().cursor();
  const std::uint16_t limit = c.col <= region_.right ? region_.right : static_cast<std::uint16_t>(cols_ - 1);
  const std::uint16_t count = std::max<std::uint16_t>(n, 1);
  c.col = limit - c.col > count ? static_cast<std::uint16_t>(c.col + count) : limit;
  c.pending_wrap = false;
}

void Terminal::cursor_left(std::uint16_t n) {
  Screen& s = active_screen();
  Cursor& c = s.cursor();
  std::uint32_t count = std::max<std::uint16_t>(n, 1);
  // Reverse wraparound needs autowrap as well (xterm). Mode 45 climbs only
  // onto a line that soft-wrapped into this one and stops at the top margin,
  // so a backspace never lands in output that ended with a newline; mode 1045
  // climbs over every line and from the top margin to the bottom one.
  const bool wrap = modes_.get(Mode::Wraparound);
  const bool extended = wrap && modes_.get(Mode::ReverseWrapExtended);
  const bool reverse = extended || (wrap && modes_.get(Mode::ReverseWrap));
  if (!reverse) {
    const std::uint16_t left = c.col >= region_.left ? region_.left : 0;
    c.col = static_cast<std::uint32_t>(c.col - left) > count ? static_cast<std::uint16_t>(c.col - count) : left;
    c.pending_wrap = false;
    return;
  }
  // With a pending wrap the cursor already stands one step past the last
  // column, so that step is used up (xterm).
  if (c.pending_wrap) {
    --count;
    c.pending_wrap = false;
  }
  const std::uint16_t top = c.row >= region_.top ? region_.top : 0;
  while (count > 0) {
    const std::uint16_t limit = c.col >= region_.left ? region_.left : 0;
    const std::uint32_t step = std::min<std::uint32_t>(c.col - limit, count);
    c.col = static_cast<std::uint16_t>(c.col - step);
    count -= step;
    if (count == 0) break;
    if (c.row == top) {
      if (!extended) break;
      c.row = region_.bottom;
    } else {
      if (!extended && !s.store().active(static_cast<std::uint16_t>(c.row - 1)).wrapped) break;
      --c.row;
    }
    c.col = region_.right;
    --count;
  }
}

void Terminal::cursor_position(CursorPosition pos) {
  const bool origin = modes_.get(Mode::Origin);
  const std::uint16_t top = origin ? region_.top : 0;
  const std::uint16_t left = origin ? region_.left : 0;
  const std::uint16_t bottom = origin ? region_.bottom : static_cast<std::uint16_t>(rows_ - 1);
  const std::uint16_t right = origin ? region_.right : static_cast<std::uint16_t>(cols_ - 1);
  Cursor& c = active_screen().cursor();
  const std::uint32_t row = top + std::max<std::uint16_t>(pos.row, 1) - 1u;
  const std::uint32_t col = left + std::max<std::uint16_t>(pos.col, 1) - 1u;
  c.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(row, bottom));
  c.col = static_cast<std::uint16_t>(std::min<std::uint32_t>(col, right));
  c.pending_wrap = false;
}

// The 1-based position of the cursor as cursor_position() counts it: from the
// margins in origin mode (0 when the cursor is above or left of them, as in
// xterm), so a move along one axis leaves the other where it is.
CursorPosition Terminal::cursor_position_now() const {
  const Cursor& c = screen().cursor();
  std::uint16_t row = c.row;
  std::uint16_t col = c.col;
  if (modes_.get(Mode::Origin)) {
    row = row >= region_.top ? static_cast<std::uint16_t>(row - region_.top) : 0;
    col = col >= region_.left ? static_cast<std::uint16_t>(col - region_.left) : 0;
  }
  return {.row = static_cast<std::uint16_t>(row + 1), .col = static_cast<std::uint16_t>(col + 1)};
}

void Terminal::cursor_column(std::uint16_t n) { cursor_position({.row = cursor_position_now().row, .col = n}); }

void Terminal::cursor_row(std::uint16_t n) { cursor_position({.row = n, .col = cursor_position_now().col}); }

void Terminal::cursor_column_relative(std::uint16_t n) {
  const CursorPosition now = cursor_position_now();
  const std::uint32_t col = std::min<std::uint32_t>(now.col + std::uint32_t{n}, 65535u);
  cursor_position({.row = now.row, .col = static_cast<std::uint16_t>(col)});
}

void Terminal::cursor_row_relative(std::uint16_t n) {
  const CursorPosition now = cursor_position_now();
  const std::uint32_t row = std::min<std::uint32_t>(now.row + std::uint32_t{n}, 65535u);
  cursor_position({.row = static_cast<std::uint16_t>(row), .col = now.col});
}

void Terminal::reverse_index() {
  Screen& s = active_screen();
  Cursor& c = s.cursor();
  if (c.row != region_.top || c.col < region_.left || c.col > region_.right) {
    cursor_up(1);
    return;
  }
  // One line inserted at the top margin; column and pending wrap stay.
  const std::uint16_t col = c.col;
  const bool pending = c.pending_wrap;
  s.insert_lines(region_, 1);
  c.col = col;
  c.pending_wrap = pending;
}

void Terminal::horizontal_tab_back(std::uint16_t n) {
  Cursor& c = active_screen().cursor();
  const std::uint16_t limit = modes_.get(Mode::Origin) ? region_.left : 0;
  for (std::uint16_t i = 0; i < n && c.col > limit; ++i) {
    while (c.col > limit) {
      --c.col;
      if (tabs_.is_set(c.col)) break;
    }
    c.pending_wrap = false;
  }
}

// ---- Erasing and editing -------------------------------------------------------------
// Erases end a pending wrap, as in xterm. Protected cells survive a selective
// erase (DECSED, DECSEL) and every erase while the screen's protection is ISO.

void Terminal::erase_display(EraseDisplay mode, bool selective) {
  Screen& s = active_screen();
  const bool keep = selective || s.protected_mode == ProtectedMode::Iso;
  switch (mode) {
    case EraseDisplay::Below:
      erase_line(EraseLine::Right, selective);
      s.erase_rows(static_cast<std::uint16_t>(s.cursor().row + 1), rows_, keep);
      return;
    case EraseDisplay::Above:
      erase_line(EraseLine::Left, selective);
      s.erase_rows(0, s.cursor().row, keep);
      return;
    case EraseDisplay::Complete:
      s.erase_rows(0, rows_, keep);
      s.cursor().pending_wrap = false;
      return;
    case EraseDisplay::ScrollComplete:
      // Protection plays no part: the rows go to history whole.
      s.scroll_clear();
      s.cursor().pending_wrap = false;
      return;
    case EraseDisplay::Scrollback:
      s.clear_history();
      return;
  }
}

void Terminal::erase_line(EraseLine mode, bool selective) {
  Screen& s = active_screen();
  Cursor& c = s.cursor();
  const bool keep = selective || s.protected_mode == ProtectedMode::Iso;
  switch (mode) {
    case EraseLine::Right: s.erase_cells(c.row, c.col, cols_, keep); break;
    case EraseLine::Left: s.erase_cells(c.row, 0, static_cast<std::uint16_t>(c.col + 1), keep); break;
    case EraseLine::Complete: s.erase_cells(c.row, 0, cols_, keep); break;
  }
  c.pending_wrap = false;
}

void Terminal::erase_chars(std::uint16_t n) {
  Screen& s = active_screen();
  Cursor& c = s.cursor();
  std::uint16_t count = std::min<std::uint16_t>(std::max<std::uint16_t>(n, 1), static_cast<std::uint16_t>(cols_ - c.col));
  const Row& row = s.store().active(c.row);
  if (c.col + count < cols_ && row.cells[c.col + count - 1].width_class() == Width::Wide) ++count;
  // Only ISO protection keeps cells here: ECH has no selective form.
  s.erase_cells(c.row, c.col, static_cast<std::uint16_t>(c.col + count), s.protected_mode == ProtectedMode::Iso);
  s.store().active(c.row).wrapped = false;
  c.pending_wrap = false;
}

void Terminal::delete_chars(std::uint16_t n) {
  Screen& s = active_screen();
  const Cursor& c = s.cursor();
  if (n == 0 || c.col < region_.left || c.col > region_.right) return;
  s.delete_chars(region_, n);
}

void Terminal::insert_blanks(std::uint16_t n) {
  Screen& s = active_screen();
  Cursor& c = s.cursor();
  c.pending_wrap = false;
  // Outside the left and right margins there is nothing to shift (xterm).
  if (c.col < region_.left || c.col > region_.right) return;
  s.insert_blanks(region_, std::max<std::uint16_t>(n, 1));
}

bool Terminal::cursor_in_region() const {
  const Cursor& c = screen().cursor();
  return c.row >= region_.top && c.row <= region_.bottom && c.col >= region_.left && c.col <= region_.right;
}

void Terminal::insert_lines(std::uint16_t n) {
  if (n == 0 || !cursor_in_region()) return;
  active_screen().insert_lines(region_, n);
}

void Terminal::delete_lines(std::uint16_t n) {
  if (n == 0 || !cursor_in_region()) return;
  active_screen().delete_lines(region_, n);
}

void Terminal::scroll_up(std::uint16_t n) { active_screen().scroll_up(region_, n); }

void Terminal::scroll_down(std::uint16_t n) { active_screen().scroll_down(region_, n); }

void Terminal::tab_set() { tabs_.set(active_screen().cursor().col); }

void Terminal::tab_clear(TabClear which) {
  if (which == TabClear::All) {
    tabs_.clear_all();
  } else {
    tabs_.clear(active_screen().cursor().col);
  }
}

void Terminal::tab_reset() { tabs_.reset(cols_); }

void Terminal::set_cursor_style(CursorStyleRequest style) {
  if (style.value > 6) return;
  modes_.set(Mode::CursorBlinking, style.value == 1 || style.value == 3 || style.value == 5);
  active_screen().cursor().shape = style.value <= 2   ? CursorShape::Block
                            : style.value <= 4 ? CursorShape::Underline
                                               : CursorShape::Bar;
}

void Terminal::set_protected_mode(ProtectedMode mode) {
  Screen& s = active_screen();
  s.cursor().protect = mode != ProtectedMode::Off;
  // Turning protection off keeps the screen's mode, so cells already
  // protected stay protected for erases that honour it.
  if (mode != ProtectedMode::Off) s.protected_mode = mode;
}

void Terminal::set_mouse_shift_capture(bool on) {
  mouse_shift_capture_ = on ? MouseShiftCapture::On : MouseShiftCapture::Off;
}

void Terminal::set_modify_key_format(ModifyKeyFormat format) {
  modify_other_keys_numeric_ = format == ModifyKeyFormat::OtherKeysNumeric;
}

void Terminal::set_status_display(StatusDisplay display) { status_display_ = display; }

void Terminal::set_mouse_shape(MouseShape shape) { mouse_shape_ = shape; }

void Terminal::kitty_keyboard_push(std::uint8_t flags) {
  KittyStack& k = active_screen().kitty;
  k.index = static_cast<std::uint8_t>((k.index + 1) % k.flags.size());
  k.flags[k.index] = flags & 0x1F;
}

void Terminal::kitty_keyboard_pop(std::uint16_t n) {
  KittyStack& k = active_screen().kitty;
  if (n == 0) return;
  if (n >= k.flags.size()) {
    k = KittyStack{};
    return;
  }
  for (std::uint16_t i = 0; i < n; ++i) {
    k.flags[k.index] = 0;
    k.index = static_cast<std::uint8_t>((k.index + k.flags.size() - 1) % k.flags.size());
  }
}

void Terminal::kitty_keyboard_set(KittySetMode mode, std::uint8_t flags) {
  KittyStack& k = active_screen().kitty;
  std::uint8_t& cur = k.flags[k.index];
  switch (mode) {
    case KittySetMode::Set: cur = flags; break;
    case KittySetMode::Or: cur = static_cast<std::uint8_t>(cur | flags); break;
    case KittySetMode::Not: cur = static_cast<std::uint8_t>(cur & ~flags); break;
  }
  cur &= 0x1F;
}

// ---- Margins ---------------------------------------------------------------------------

void Terminal::set_top_bottom_margin(std::uint16_t top, std::uint16_t bottom) {
  const std::uint16_t b = bottom == 0 ? rows_ : std::min(bottom, rows_);
  const std::uint16_t t = std::max<std::uint16_t>(top, 1);
  if (t >= b) return;  // a region needs two rows; the cursor stays
  region_.top = static_cast<std::uint16_t>(t - 1);
  region_.bottom = static_cast<std::uint16_t>(b - 1);
  cursor_position({.row = 1, .col = 1});
}

void Terminal::set_left_right_margin(std::uint16_t left, std::uint16_t right) {
  if (!modes_.get(Mode::LeftRightMargins)) return;
  const std::uint16_t r = right == 0 ? cols_ : std::min(right, cols_);
  const std::uint16_t l = std::max<std::uint16_t>(left, 1);
  if (l >= r) return;
  region_.left = static_cast<std::uint16_t>(l - 1);
  region_.right = static_cast<std::uint16_t>(r - 1);
  cursor_position({.row = 1, .col = 1});
}

void Terminal::set_left_right_margin_ambiguous() {
  // CSI s is DECSLRM without parameters while mode 69 is on, SCOSC otherwise.
  if (!modes_.get(Mode::LeftRightMargins)) {
    save_cursor();
    return;
  }
  if (cols_ < 2) return;
  region_.left = 0;
  region_.right = static_cast<std::uint16_t>(cols_ - 1);
  cursor_position({.row = 1, .col = 1});
}

// ---- Alignment test and reset ----------------------------------------------------------

void Terminal::decaln() {
  Screen& s = active_screen();
  Style pen{};
  pen.fg = s.cursor().pen.fg;
  pen.bg = s.cursor().pen.bg;
  // The fill's style is interned first: if that fails, nothing has changed.
  StyleTable& styles = s.store().styles();
  const std::uint32_t style = styles.acquire({pen, StyleTable::no_link});
  s.set_pen(pen);
  region_ = full_region();
  modes_.set(Mode::Origin, false);
  s.fill(U'E', style);
  styles.release(style);
  Cursor& c = s.cursor();
  c.col = 0;
  c.row = 0;
  c.pending_wrap = false;
}

void Terminal::full_reset() {
  // Nothing here allocates: the primary screen is cleared in place and the
  // tab stops reuse their storage. Colours and the parser are left alone.
  alternate_.reset();
  alt_active_ = false;
  primary_.reset();
  modes_.reset();
  mouse_event_ = MouseEvent::None;
  mouse_format_ = MouseFormat::Default;
  mouse_shift_capture_ = MouseShiftCapture::Unset;
  modify_other_keys_numeric_ = false;
  tabs_.reset(cols_);
  region_ = full_region();
  previous_char_.reset();
  status_display_ = StatusDisplay::Main;
  apply_history_limits();  // mode 40 is off again
}

// Shell-integration prompt marks are not kept: nothing reads them back (the
// replay carries no prompt state), so OSC 133 changes nothing here.
void Terminal::semantic_prompt(SemanticPrompt) {}

}  // namespace quorl::vtcore
