// Terminal construction, size, budget, printing and line control, modes with
// their side effects, charsets, rendition, hyperlinks and colours. The
// cursor-geometry, erase and editing actions live in terminal_actions.cpp.
#include "vtcore/terminal.hpp"

#include <algorithm>
#include <new>

#include "vtcore/sgr.hpp"
#include "vtcore/width.hpp"

namespace quorl::vtcore {

namespace {
// Interned styles, links and graphemes kept beside the cells may take a quarter
// of the budget, and at least this much so that a tiny budget still allows
// colours on screen. Beyond it the oldest history rows go first: ordinary
// coloured output needs a few hundred styles, while a stream of distinct
// truecolor cells or links would otherwise grow the table with every row kept.
constexpr std::size_t aside_floor_bytes = 1u << 20;
constexpr std::uint32_t aside_budget_divisor = 4;
}  // namespace

Terminal::Terminal(std::uint16_t cols, std::uint16_t rows)
    : tabs_(cols), cols_(cols), rows_(rows), primary_(cols, rows, true) {
  region_ = full_region();
  apply_history_limits();
}

// ---- Size and budget ----------------------------------------------------------

std::size_t Terminal::history_limit(std::uint16_t cols) const {
  // Within a feed the width can change only through DECCOLM (80 or 132), and
  // only while mode 40 allows it; then the end-of-feed allowance is at most the
  // one for min(cols, 80). Otherwise the width stays, and trimming to its own
  // allowance as rows scroll in keeps the history at its end-of-feed size: no
  // rows are allocated during a feed only to be freed at its end.
  const std::uint16_t narrowest = modes_.get(Mode::Enable132Columns) ? std::min<std::uint16_t>(cols, 80) : cols;
  return history_rows_allowed(budget_bytes_, narrowest);
}

void Terminal::apply_history_limits() noexcept {
  primary_.set_history_limit(history_limit(cols_));
  primary_.set_aside_limit(std::max<std::size_t>(budget_bytes_ / aside_budget_divisor, aside_floor_bytes));
}

void Terminal::set_scrollback_budget(std::uint32_t budget_bytes) {
  budget_bytes_ = budget_bytes;
  apply_history_limits();
}

void Terminal::enforce_scrollback_budget() noexcept {
  primary_.trim_history_to(history_rows_allowed(budget_bytes_, cols_));
  primary_.trim_for_memory();
}

void Terminal::resize(std::uint16_t cols, std::uint16_t rows) {
  TabStops tabs_for_size = tabs_;
  if (cols != cols_) tabs_for_size.reset(cols);  // allocate before anything changes
  const std::uint16_t old_cols = cols_;
  const std::uint16_t old_rows = rows_;
  // A reflow to another width keeps no more history than the budget would
  // leave at its end: rows it would drop are never made.
  primary_.resize(cols, rows, history_limit(cols));
  if (alternate_) {
    try {
      alternate_->resize(cols, rows);
    } catch (const std::bad_alloc&) {
      // Both screens must share one size: undo the primary's resize, and if
      // even that fails, give the alternate screen up and show the primary.
      bool undone = false;
      try {
        primary_.resize(old_cols, old_rows, history_limit(old_cols));
        undone = true;
      } catch (const std::bad_alloc&) {
      }
      if (undone) throw;
      alternate_.reset();
      alt_active_ = false;
    }
  }
  cols_ = primary_.cols();
  rows_ = primary_.rows();
  tabs_ = std::move(tabs_for_size);
  if (tabs_.cols() != cols_) tabs_ = TabStops(cols_);
  // A resize to the size the terminal has is no change: every attach asks for
  // one, and a program's scrolling region must survive it.
  if (cols_ != old_cols || rows_ != old_rows) region_ = full_region();
  apply_history_limits();
}

// ---- Printing and line control ----------------------------------------------

void Terminal::print(char32_t cp) {
  // REP repeats what the program sent, so the character is kept before the
  // charset maps it (and a combining mark counts as well).
  previous_char_ = cp;
  Screen& s = active_screen();
  CharsetState& cs = s.cursor().charsets;
  if (cp < 0x80) {
    const CharsetSlot slot = cs.single_shift_pending ? cs.single_shift : cs.gl;
    cp = map_charset(cs.at(slot), cp);
  }
  const int width = char_width(cp);
  if (width == 0) {
    s.add_combining(cp);
  } else {
    s.print(cp, width, print_context());
  }
  cs.single_shift_pending = false;
}

void Terminal::print_ascii(std::span<const std::uint8_t> run) {
  while (!run.empty()) {
    Screen& s = active_screen();
    const CharsetState& cs = s.cursor().charsets;
    const Charset gl = cs.at(cs.gl);
    std::size_t done = 0;
    if (!cs.single_shift_pending && (gl == Charset::Utf8 || gl == Charset::Ascii)) {
      done = s.print_ascii_run(run, print_context());
      if (done != 0) previous_char_ = run[done - 1];
    }
    if (done == 0) {
      print(run[0]);
      done = 1;
    }
    run = run.subspan(done);
  }
}

std::size_t Terminal::print_utf8(std::span<const std::uint8_t> text) {
  Screen& s = active_screen();
  const CharsetState& cs = s.cursor().charsets;
  const Charset gl = cs.at(cs.gl);
  // Only the charsets that map nothing take the direct path.
  if (cs.single_shift_pending || (gl != Charset::Utf8 && gl != Charset::Ascii)) return 0;
  char32_t last = 0;
  try {
    const std::size_t used = s.print_utf8(text, print_context(), last);
    if (used != 0) previous_char_ = last;
    return used;
  } catch (...) {
    if (last != 0) previous_char_ = last;  // as print() keeps the one that failed
    throw;
  }
}

void Terminal::print_repeat(std::uint16_t n) {
  if (!previous_char_) return;
  const char32_t cp = *previous_char_;
  for (std::uint32_t i = 0; i < std::max<std::uint16_t>(n, 1); ++i) print(cp);
}

void Terminal::backspace() { cursor_left(1); }

void Terminal::carriage_return() {
  Cursor& c = active_screen().cursor();
  c.pending_wrap = false;
  c.col = (modes_.get(Mode::Origin) || c.col >= region_.left) ? region_.left : 0;
}

void Terminal::linefeed() {
  index();
  if (modes_.get(Mode::Linefeed)) carriage_return();
}

void Terminal::index() { active_screen().index(region_); }

void Terminal::next_line() {
  index();
  carriage_return();
}

void Terminal::horizontal_tab(std::uint16_t n) {
  Cursor& c = active_screen().cursor();
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::uint16_t right = c.col <= region_.right ? region_.right : static_cast<std::uint16_t>(cols_ - 1);
    const std::uint16_t start = c.col;
    while (c.col < right) {
      ++c.col;
      if (tabs_.is_set(c.col)) break;
    }
    if (c.col == start) break;
    c.pending_wrap = false;
  }
}

// ---- Modes ----------------------------------------------------------------------

void Terminal::switch_screen(bool to_alternate) {
  if (to_alternate == alt_active_) return;
  if (to_alternate && !alternate_) alternate_ = std::make_unique<Screen>(cols_, rows_, false);
  Screen& from = active_screen();
  Screen& to = to_alternate ? *alternate_ : primary_;
  // The cursor travels with the switch, as in xterm: position and rendition.
  Cursor& dst = to.cursor();
  const Cursor& src = from.cursor();
  dst.col = src.col;
  dst.row = src.row;
  dst.pending_wrap = src.pending_wrap;
  dst.protect = src.protect;
  dst.charsets = src.charsets;
  to.set_pen(src.pen);
  alt_active_ = to_alternate;
}

void Terminal::set_alternate_screen_mode(Mode mode, bool on) {
  switch (mode) {
    case Mode::AltScreenLegacy:  // 47: switch only
      switch_screen(on);
      break;
    case Mode::AltScreen:  // 1047: leaving clears the alternate screen first (xterm)
      if (!on && alt_active_) alternate_->erase_rows(0, rows_, false);
      switch_screen(on);
      break;
    case Mode::AltScreenSaveCursorClear:  // 1049: save cursor, switch, clear; back: restore
      if (on) {
        if (!alt_active_) {
          save_cursor();
          switch_screen(true);
          alternate_->erase_rows(0, rows_, false);
        }
      } else if (alt_active_) {
        switch_screen(false);
        restore_cursor();
      }
      break;
    default:
      return;
  }
  // One bit per screen switch: a mode left set while the primary screen shows
  // would make a replay switch its receiver away from the primary screen.
  modes_.set(Mode::AltScreenLegacy, false);
  modes_.set(Mode::AltScreen, false);
  modes_.set(Mode::AltScreenSaveCursorClear, false);
  if (alt_active_) modes_.set(mode, true);
}

void Terminal::set_mode(Mode mode, bool on) {
  switch (mode) {
    case Mode::Column132:
      // DECCOLM acts only while mode 40 allows it, and stays off otherwise.
      if (!modes_.get(Mode::Enable132Columns)) {
        modes_.set(mode, false);
        return;
      }
      // The display is erased before the resize too: a reflow would bring
      // history rows onto the screen only for the erase to lose them.
      active_screen().erase_rows(0, rows_, active_screen().protected_mode == ProtectedMode::Iso);
      resize(on ? 132 : 80, rows_);
      modes_.set(mode, on);
      active_screen().erase_rows(0, rows_, active_screen().protected_mode == ProtectedMode::Iso);
      cursor_position({.row = 1, .col = 1});
      return;
    case Mode::Origin:
      modes_.set(mode, on);
      cursor_position({.row = 1, .col = 1});
      return;
    case Mode::MouseX10:
    case Mode::MouseNormal:
    case Mode::MouseButton:
    case Mode::MouseAny: {
      modes_.set(mode, on);
      const MouseEvent selected = mode == Mode::MouseX10      ? MouseEvent::X10
                                  : mode == Mode::MouseNormal ? MouseEvent::Normal
                                  : mode == Mode::MouseButton ? MouseEvent::Button
                                                              : MouseEvent::Any;
      mouse_event_ = on ? selected : MouseEvent::None;
      return;
    }
    case Mode::MouseUtf8:
    case Mode::MouseSgr:
    case Mode::MouseUrxvt:
    case Mode::MouseSgrPixels: {
      modes_.set(mode, on);
      const MouseFormat selected = mode == Mode::MouseUtf8  ? MouseFormat::Utf8
                                   : mode == Mode::MouseSgr ? MouseFormat::Sgr
                                   : mode == Mode::MouseUrxvt ? MouseFormat::Urxvt
                                                              : MouseFormat::SgrPixels;
      mouse_format_ = on ? selected : MouseFormat::Default;
      return;
    }
    case Mode::AltScreenLegacy:
    case Mode::AltScreen:
    case Mode::AltScreenSaveCursorClear:
      set_alternate_screen_mode(mode, on);
      return;
    case Mode::SaveCursor:
      modes_.set(mode, on);
      if (on) {
        save_cursor();
      } else {
        restore_cursor();
      }
      return;
    case Mode::Enable132Columns:
      modes_.set(mode, on);
      apply_history_limits();
      return;
    case Mode::LeftRightMargins:
      modes_.set(mode, on);
      if (!on) {
        region_.left = 0;
        region_.right = static_cast<std::uint16_t>(cols_ - 1);
      }
      return;
    default:
      modes_.set(mode, on);
      return;
  }
}

void Terminal::save_mode(Mode mode) { modes_.save(mode); }

void Terminal::restore_mode(Mode mode) { set_mode(mode, modes_.saved(mode)); }

// ---- Cursor save and restore -------------------------------------------------------

void Terminal::save_cursor() {
  Screen& s = active_screen();
  const Cursor& c = s.cursor();
  s.saved = SavedCursor{c.col, c.row, c.pending_wrap, c.protect, modes_.get(Mode::Origin), c.pen, c.charsets};
}

void Terminal::restore_cursor() {
  Screen& s = active_screen();
  const SavedCursor saved = s.saved.value_or(SavedCursor{});
  Cursor& c = s.cursor();
  s.set_pen(saved.pen);
  c.charsets = saved.charsets;
  c.protect = saved.protect;
  modes_.set(Mode::Origin, saved.origin);
  c.col = std::min<std::uint16_t>(saved.col, static_cast<std::uint16_t>(cols_ - 1));
  c.row = std::min<std::uint16_t>(saved.row, static_cast<std::uint16_t>(rows_ - 1));
  if (saved.origin) {
    // In origin mode the cursor never leaves the margins; one saved outside
    // margins set since comes back at their nearest edge.
    c.row = std::clamp(c.row, region_.top, region_.bottom);
    c.col = std::clamp(c.col, region_.left, region_.right);
  }
  c.pending_wrap = saved.pending_wrap;
}

// ---- Character sets -----------------------------------------------------------------

void Terminal::configure_charset(CharsetSlot slot, Charset set) {
  active_screen().cursor().charsets.g[static_cast<std::size_t>(slot)] = set;
}

void Terminal::invoke_charset(CharsetBank bank, CharsetSlot slot, bool locking) {
  CharsetState& cs = active_screen().cursor().charsets;
  if (!locking) {
    // Single shifts always go through GL, for the next character only.
    cs.single_shift_pending = true;
    cs.single_shift = slot;
  } else if (bank == CharsetBank::GL) {
    cs.gl = slot;
  } else {
    cs.gr = slot;
  }
}

// ---- Rendition and hyperlinks -------------------------------------------------------

void Terminal::set_attribute(const SgrAttribute& attr) {
  Style pen = active_screen().cursor().pen;
  apply_sgr(pen, attr);
  // Interning is lazy (at the next print), so changing the pen cannot fail.
  active_screen().set_pen(pen);
}

void Terminal::hyperlink_start(HyperlinkStart link) { active_screen().start_hyperlink(link.uri, link.id); }

void Terminal::hyperlink_end() { active_screen().end_hyperlink(); }

// ---- Colours --------------------------------------------------------------------------

namespace {
DynamicColorState* dynamic_target(ColorState& colors, std::uint8_t number) {
  switch (number) {
    case 10: return &colors.foreground;
    case 11: return &colors.background;
    case 12: return &colors.cursor;
    default: return nullptr;  // 13-19 are accepted and kept nowhere
  }
}

void reset_palette_entry(ColorState& colors, std::uint8_t i) {
  colors.palette[i] = colors.initial[i];
  colors.mask.reset(i);
}
}  // namespace

void Terminal::color_operations(std::span<const ColorOp> ops, OscTerminator) {
  for (const ColorOp& op : ops) {
    using K = ColorOp::Kind;
    using T = ColorTarget::Kind;
    switch (op.kind) {
      case K::Set:
        if (op.target.kind == T::Palette) {
          colors_.palette[op.target.index] = op.rgb;
          colors_.mask.set(op.target.index);
        } else if (op.target.kind == T::Dynamic) {
          if (auto* d = dynamic_target(colors_, op.target.index)) d->override_color = op.rgb;
        }
        break;
      case K::Reset:
        if (op.target.kind == T::Palette) {
          reset_palette_entry(colors_, op.target.index);
        } else if (op.target.kind == T::Dynamic) {
          if (auto* d = dynamic_target(colors_, op.target.index)) d->override_color = d->default_color;
        }
        break;
      case K::ResetPalette:
        for (std::size_t i = 0; i < 256; ++i)
          if (colors_.mask.test(i)) colors_.palette[i] = colors_.initial[i];
        colors_.mask.reset();
        break;
      case K::Query:
        break;
    }
  }
}

void Terminal::kitty_color_operations(std::span<const KittyColorOp> ops, OscTerminator) {
  using Key = KittyColorOp::Key;
  for (const KittyColorOp& op : ops) {
    DynamicColorState* d = op.key == Key::Foreground   ? &colors_.foreground
                           : op.key == Key::Background ? &colors_.background
                           : op.key == Key::Cursor     ? &colors_.cursor
                                                       : nullptr;
    switch (op.kind) {
      case KittyColorOp::Kind::Set:
        if (op.key == Key::Palette) {
          colors_.palette[op.index] = op.rgb;
          colors_.mask.set(op.index);
        } else if (d != nullptr) {
          d->override_color = op.rgb;
        }
        break;
      case KittyColorOp::Kind::Reset:
        if (op.key == Key::Palette) {
          reset_palette_entry(colors_, op.index);
        } else if (d != nullptr) {
          d->override_color = d->default_color;
        }
        break;
      case KittyColorOp::Kind::Query:
        break;
    }
  }
}

bool Terminal::check_invariants() const {
  if (primary_.cols() != cols_ || primary_.rows() != rows_) return false;
  if (alternate_ && (alternate_->cols() != cols_ || alternate_->rows() != rows_)) return false;
  if (alt_active_ && !alternate_) return false;
  if (region_.top > region_.bottom || region_.bottom >= rows_ || region_.left > region_.right ||
      region_.right >= cols_)
    return false;
  if (tabs_.cols() != cols_) return false;
  if (!primary_.check_invariants()) return false;
  return !alternate_ || alternate_->check_invariants();
}

}  // namespace quorl::vtcore
