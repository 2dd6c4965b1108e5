// Cursor geometry, erasing, editing, margins, tabs, reset and the small
// terminal settings. Actions marked TODO(#7) are placeholders that keep the
// state valid; the terminal-actions work fills them in.
#include <algorithm>

#include "vtcore/terminal.hpp"

namespace quorl::vtcore {

void Terminal::cursor_left(std::uint16_t n) {
  // TODO(#7): reverse wraparound (modes 45 and 1045).
  Cursor& c = screen().cursor();
  const std::uint16_t limit = c.col >= region.left ? region.left : 0;
  const std::uint16_t count = std::max<std::uint16_t>(n, 1);
  c.col = c.col - limit > count ? static_cast<std::uint16_t>(c.col - count) : limit;
  c.pending_wrap = false;
}

void Terminal::cursor_position(CursorPosition pos) {
  const bool origin = modes.get(Mode::Origin);
  const std::uint16_t top = origin ? region.top : 0;
  const std::uint16_t left = origin ? region.left : 0;
  const std::uint16_t bottom = origin ? region.bottom : static_cast<std::uint16_t>(rows_ - 1);
  const std::uint16_t right = origin ? region.right : static_cast<std::uint16_t>(cols_ - 1);
  Cursor& c = screen().cursor();
  const std::uint32_t row = top + std::max<std::uint16_t>(pos.row, 1) - 1u;
  const std::uint32_t col = left + std::max<std::uint16_t>(pos.col, 1) - 1u;
  c.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(row, bottom));
  c.col = static_cast<std::uint16_t>(std::min<std::uint32_t>(col, right));
  c.pending_wrap = false;
}

void Terminal::cursor_column(std::uint16_t n) {
  cursor_position({.row = static_cast<std::uint16_t>(screen().cursor().row + 1), .col = n});
}

void Terminal::cursor_row(std::uint16_t n) {
  cursor_position({.row = n, .col = static_cast<std::uint16_t>(screen().cursor().col + 1)});
}

void Terminal::cursor_column_relative(std::uint16_t n) {
  const Cursor& c = screen().cursor();
  const std::uint32_t col = std::min<std::uint32_t>(c.col + 1u + n, 65535u);
  cursor_position({.row = static_cast<std::uint16_t>(c.row + 1), .col = static_cast<std::uint16_t>(col)});
}

void Terminal::cursor_row_relative(std::uint16_t n) {
  const Cursor& c = screen().cursor();
  const std::uint32_t row = std::min<std::uint32_t>(c.row + 1u + n, 65535u);
  cursor_position({.row = static_cast<std::uint16_t>(row), .col = static_cast<std::uint16_t>(c.col + 1)});
}

void Terminal::scroll_up(std::uint16_t n) { screen().scroll_up(region, n); }

void Terminal::scroll_down(std::uint16_t n) { screen().scroll_down(region, n); }

void Terminal::tab_set() { tabs.set(screen().cursor().col); }

void Terminal::tab_clear(TabClear which) {
  if (which == TabClear::All) {
    tabs.clear_all();
  } else {
    tabs.clear(screen().cursor().col);
  }
}

void Terminal::tab_reset() { tabs.reset(cols_); }

void Terminal::set_cursor_style(CursorStyleRequest style) {
  if (style.value > 6) return;
  modes.set(Mode::CursorBlinking, style.value == 1 || style.value == 3 || style.value == 5);
  screen().cursor().shape = style.value <= 2   ? CursorShape::Block
                            : style.value <= 4 ? CursorShape::Underline
                                               : CursorShape::Bar;
}

void Terminal::set_protected_mode(ProtectedMode mode) {
  Screen& s = screen();
  s.cursor().protect = mode != ProtectedMode::Off;
  // Turning protection off keeps the screen's mode, so cells already
  // protected stay protected for erases that honour it.
  if (mode != ProtectedMode::Off) s.protected_mode = mode;
}

void Terminal::set_mouse_shift_capture(bool on) {
  mouse_shift_capture = on ? MouseShiftCapture::On : MouseShiftCapture::Off;
}

void Terminal::set_modify_key_format(ModifyKeyFormat format) {
  modify_other_keys_numeric = format == ModifyKeyFormat::OtherKeysNumeric;
}

void Terminal::set_status_display(StatusDisplay display) { status_display = display; }

void Terminal::set_mouse_shape(MouseShape shape) { mouse_shape = shape; }

void Terminal::kitty_keyboard_push(std::uint8_t flags) {
  KittyStack& k = screen().kitty;
  k.index = static_cast<std::uint8_t>((k.index + 1) % k.flags.size());
  k.flags[k.index] = flags & 0x1F;
}

void Terminal::kitty_keyboard_pop(std::uint16_t n) {
  KittyStack& k = screen().kitty;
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
  KittyStack& k = screen().kitty;
  std::uint8_t& cur = k.flags[k.index];
  switch (mode) {
    case KittySetMode::Set: cur = flags; break;
    case KittySetMode::Or: cur = static_cast<std::uint8_t>(cur | flags); break;
    case KittySetMode::Not: cur = static_cast<std::uint8_t>(cur & ~flags); break;
  }
  cur &= 0x1F;
}

// ---- Placeholders: TODO(#7) -------------------------------------------------------
// Each keeps the state valid and does the least that the feed path relies on.

void Terminal::reverse_index() {}
void Terminal::horizontal_tab_back(std::uint16_t) {}
void Terminal::cursor_up(std::uint16_t) {}
void Terminal::cursor_down(std::uint16_t) {}
void Terminal::cursor_right(std::uint16_t) {}
void Terminal::erase_display(EraseDisplay, bool) {}
void Terminal::erase_line(EraseLine, bool) {}
void Terminal::erase_chars(std::uint16_t) {}
void Terminal::delete_chars(std::uint16_t) {}
void Terminal::insert_blanks(std::uint16_t) {}
void Terminal::insert_lines(std::uint16_t) {}
void Terminal::delete_lines(std::uint16_t) {}
void Terminal::set_top_bottom_margin(std::uint16_t, std::uint16_t) {}
void Terminal::set_left_right_margin(std::uint16_t, std::uint16_t) {}
void Terminal::set_left_right_margin_ambiguous() {}
void Terminal::decaln() {}
void Terminal::full_reset() {}
void Terminal::semantic_prompt(SemanticPrompt) {}

}  // namespace quorl::vtcore
