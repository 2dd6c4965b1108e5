// The terminal: size, the primary screen and an alternate screen made on first
// use, modes, mouse and keyboard flags, the scrolling region, tab stops, colour
// state, and the `Actions` of the handler contract (handler.hpp) as verbs on
// that state; it answers no query. Knows nothing of bytes or of the parser;
// the stream calls it.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vtcore/color.hpp"
#include "vtcore/handler.hpp"
#include "vtcore/log.hpp"
#include "vtcore/modes.hpp"
#include "vtcore/screen.hpp"
#include "vtcore/tab_stops.hpp"

namespace quorl::vtcore {

enum class MouseEvent : std::uint8_t { None, X10, Normal, Button, Any };
enum class MouseFormat : std::uint8_t { Default, Utf8, Sgr, Urxvt, SgrPixels };

// An optional override and an optional default, both absent at creation; the
// default stays absent for the terminal's life.
struct DynamicColorState {
  std::optional<Rgb> override_color;
  std::optional<Rgb> default_color;
};

struct ColorState {
  Palette palette = default_palette();
  Palette initial = default_palette();  // never changes
  std::bitset<256> mask;                // entry set since creation or its last reset
  DynamicColorState foreground;
  DynamicColorState background;
  DynamicColorState cursor;
};

class Terminal {
 public:
  // Throws std::bad_alloc. cols and rows are at least 1.
  Terminal(std::uint16_t cols, std::uint16_t rows);

  [[nodiscard]] std::uint16_t cols() const { return cols_; }
  [[nodiscard]] std::uint16_t rows() const { return rows_; }

  [[nodiscard]] const Screen& screen() const { return alt_active_ ? *alternate_ : primary_; }
  [[nodiscard]] const Screen& primary() const { return primary_; }
  [[nodiscard]] const Screen* alternate() const { return alternate_.get(); }
  [[nodiscard]] bool alternate_active() const { return alt_active_; }

  Log& log() { return log_; }

  // ---- State read by replies and the replay formatter; only the actions change it ----
  [[nodiscard]] const ModeState& modes() const { return modes_; }
  [[nodiscard]] MouseEvent mouse_event() const { return mouse_event_; }
  [[nodiscard]] MouseFormat mouse_format() const { return mouse_format_; }
  [[nodiscard]] MouseShiftCapture mouse_shift_capture() const { return mouse_shift_capture_; }
  [[nodiscard]] bool modify_other_keys_numeric() const { return modify_other_keys_numeric_; }
  [[nodiscard]] const Region& region() const { return region_; }
  [[nodiscard]] const TabStops& tabs() const { return tabs_; }
  [[nodiscard]] const ColorState& colors() const { return colors_; }
  [[nodiscard]] std::optional<char32_t> previous_char() const { return previous_char_; }
  [[nodiscard]] StatusDisplay status_display() const { return status_display_; }
  [[nodiscard]] MouseShape mouse_shape() const { return mouse_shape_; }

  [[nodiscard]] Region full_region() const {
    return {0, static_cast<std::uint16_t>(rows_ - 1), 0, static_cast<std::uint16_t>(cols_ - 1)};
  }

  // ---- Size and history budget ----
  // New size: both screens follow, the primary screen's lines rewrapped to a
  // new width (the alternate screen's rows are cut or padded), tab stops go
  // back to their defaults when the width changes, the scrolling region
  // becomes the full screen. Throws std::bad_alloc; the terminal stays valid.
  void resize(std::uint16_t cols, std::uint16_t rows);
  // The byte budget behind the history limits the primary screen keeps while
  // bytes are fed; the end-of-feed pass (enforce_scrollback_budget) trims to the
  // exact allowance.
  void set_scrollback_budget(std::uint32_t budget_bytes);
  [[nodiscard]] std::uint32_t scrollback_budget() const { return budget_bytes_; }
  void enforce_scrollback_budget() noexcept;

  // ---- Actions (the `Actions` half of the handler contract) ----
  void print(char32_t cp);
  // Printable ASCII (0x20-0x7E) in bulk; the same effect as print() per byte.
  void print_ascii(std::span<const std::uint8_t> run);
  // The printable ASCII at the front of `text`, found while printing it;
  // returns the bytes taken (see the handler's print_ascii_prefix). Inline:
  // the stream calls it once per line of plain text.
  std::size_t print_ascii_prefix(std::span<const std::uint8_t> text) {
    Screen& s = active_screen();
    const CharsetState& cs = s.cursor().charsets;
    const Charset gl = cs.at(cs.gl);
    if (cs.single_shift_pending || (gl != Charset::Utf8 && gl != Charset::Ascii)) return 0;
    const std::size_t used = s.print_ascii_prefix(text, print_context());
    if (used != 0) previous_char_ = text[used - 1];
    return used;
  }
  // UTF-8 text in bulk; the same effect as print() per character taken.
  // Returns the bytes taken (see the handler's print_utf8).
  std::size_t print_utf8(std::span<const std::uint8_t> text);
  void print_repeat(std::uint16_t n);
  void backspace();
  void carriage_return();
  void linefeed();
  void index();
  void next_line();
  void reverse_index();
  void horizontal_tab(std::uint16_t n);
  void horizontal_tab_back(std::uint16_t n);

  void cursor_up(std::uint16_t n);
  void cursor_down(std::uint16_t n);
  void cursor_left(std::uint16_t n);
  void cursor_right(std::uint16_t n);
  void cursor_position(CursorPosition pos);
  void cursor_column(std::uint16_t n);
  void cursor_row(std::uint16_t n);
  void cursor_column_relative(std::uint16_t n);
  void cursor_row_relative(std::uint16_t n);

  void erase_display(EraseDisplay mode, bool selective);
  void erase_line(EraseLine mode, bool selective);
  void erase_chars(std::uint16_t n);
  void delete_chars(std::uint16_t n);
  void insert_blanks(std::uint16_t n);
  void insert_lines(std::uint16_t n);
  void delete_lines(std::uint16_t n);
  void scroll_up(std::uint16_t n);
  void scroll_down(std::uint16_t n);

  void tab_set();
  void tab_clear(TabClear which);
  void tab_reset();

  void set_mode(Mode mode, bool on);
  void save_mode(Mode mode);
  void restore_mode(Mode mode);

  void set_top_bottom_margin(std::uint16_t top, std::uint16_t bottom);
  void set_left_right_margin(std::uint16_t left, std::uint16_t right);
  void set_left_right_margin_ambiguous();

  void save_cursor();
  void restore_cursor();
  void decaln();
  void full_reset();

  void configure_charset(CharsetSlot slot, Charset set);
  void invoke_charset(CharsetBank bank, CharsetSlot slot, bool locking);

  void set_attribute(const SgrAttribute& attr);
  // The pen of the active screen, read and replaced whole: a sequence of
  // attributes then changes it once.
  [[nodiscard]] const Style& pen() { return active_screen().cursor().pen; }
  void set_pen(const Style& pen) noexcept { active_screen().set_pen(pen); }
  void set_cursor_style(CursorStyleRequest style);
  void set_protected_mode(ProtectedMode mode);
  void set_mouse_shift_capture(bool on);
  void set_modify_key_format(ModifyKeyFormat format);
  void set_status_display(StatusDisplay display);
  void set_mouse_shape(MouseShape shape);

  void kitty_keyboard_push(std::uint8_t flags);
  void kitty_keyboard_pop(std::uint16_t n);
  void kitty_keyboard_set(KittySetMode mode, std::uint8_t flags);

  void hyperlink_start(HyperlinkStart link);
  void hyperlink_end();
  void semantic_prompt(SemanticPrompt prompt);
  // The change pass of a colour command; queries are the responder's.
  void color_operations(std::span<const ColorOp> ops, OscTerminator term);
  void kitty_color_operations(std::span<const KittyColorOp> ops, OscTerminator term);

  // Cursor, margins and references of both screens are consistent. For tests.
  [[nodiscard]] bool check_invariants() const;

 private:
  // Sets state directly where a test needs it without an action's side effects.
  friend struct TerminalTestAccess;

  Screen& active_screen() { return alt_active_ ? *alternate_ : primary_; }
  [[nodiscard]] PrintContext print_context() const {
    return {region_, modes_.get(Mode::Wraparound), modes_.get(Mode::Insert)};
  }
  void switch_screen(bool to_alternate);
  // 47, 1047 and 1049 with their own rules; afterwards only the mode that
  // made the alternate screen active is set, and none while the primary is.
  void set_alternate_screen_mode(Mode mode, bool on);
  [[nodiscard]] CursorPosition cursor_position_now() const;
  [[nodiscard]] bool cursor_in_region() const;
  // History rows the primary screen keeps during a feed at `cols` columns.
  [[nodiscard]] std::size_t history_limit(std::uint16_t cols) const;
  void apply_history_limits() noexcept;

  ModeState modes_;
  MouseEvent mouse_event_ = MouseEvent::None;
  MouseFormat mouse_format_ = MouseFormat::Default;
  MouseShiftCapture mouse_shift_capture_ = MouseShiftCapture::Unset;
  bool modify_other_keys_numeric_ = false;
  Region region_{};  // full screen unless margins are set
  TabStops tabs_;
  ColorState colors_;
  std::optional<char32_t> previous_char_;
  StatusDisplay status_display_ = StatusDisplay::Main;
  MouseShape mouse_shape_ = MouseShape::Default;
  std::uint16_t cols_;
  std::uint16_t rows_;
  Screen primary_;
  std::unique_ptr<Screen> alternate_;
  bool alt_active_ = false;
  std::uint32_t budget_bytes_ = 0xFFFFFFFFu;
  Log log_;
};

static_assert(Actions<Terminal>);

}  // namespace quorl::vtcore
