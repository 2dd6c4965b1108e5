// A Handler that records every action and query as a short line ("print
// U+0041", "linefeed", "cursor_position 5 1", ...), for tests of the byte
// stream and of the parser; it is its own actions. A colour command shows once,
// as its action. Its log is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vtcore/handler.hpp"
#include "vtcore/log.hpp"

namespace quorl::test {

// Both pointers are the caller's and must be non-null and outlive the recorder. Each Handler call
// turns into one line pushed onto `events`, in call order, and nothing else is kept, so a test
// compares the vector with the lines it expects.
struct Recorder {
  std::vector<std::string>* events;
  vtcore::Log* log_sink;

  // Every other member ends here, so the vector grows by exactly one line per call.
  void add(std::string e) { events->push_back(std::move(e)); }
  // Numbers print in decimal after one space. A bool passed as `a` or `b` converts to 0 or 1, so
  // erase_display(m, true) logs "erase_display <m> 1".
  void add(const char* name, std::uint32_t a) { add(std::string(name) + " " + std::to_string(a)); }
  void add(const char* name, std::uint32_t a, std::uint32_t b) {
    add(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b));
  }

  // Hands back the caller's log untouched; the recorder itself never writes to it.
  vtcore::Log& log() { return *log_sink; }
  // Returning itself makes the handler its own action set, so actions reached through here log
  // into the same vector.
  Recorder& actions() { return *this; }
  void print(char32_t cp) {
    char buf[24];
    // %04X gives uppercase hex padded to at least four digits: 'A' (0x41) logs "print U+0041", and
    // 0x1F600 logs "print U+1F600". Eight hex digits at most, plus "print U+" and the terminator,
    // fit in 24 bytes.
    std::snprintf(buf, sizeof buf, "print U+%04X", static_cast<unsigned>(cp));
    add(buf);
  }
  void print_repeat(std::uint16_t n) { add("print_repeat", n); }
  void backspace() { add("backspace"); }
  void carriage_return() { add("carriage_return"); }
  void linefeed() { add("linefeed"); }
  void index() { add("index"); }
  void next_line() { add("next_line"); }
  void reverse_index() { add("reverse_index"); }
  void horizontal_tab(std::uint16_t n) { add("horizontal_tab", n); }
  void horizontal_tab_back(std::uint16_t n) { add("horizontal_tab_back", n); }
  void cursor_up(std::uint16_t n) { add("cursor_up", n); }
  void cursor_down(std::uint16_t n) { add("cursor_down", n); }
  void cursor_left(std::uint16_t n) { add("cursor_left", n); }
  void cursor_right(std::uint16_t n) { add("cursor_right", n); }
  // Row first, then column, as the struct holds them.
  void cursor_position(vtcore::CursorPosition p) { add("cursor_position", p.row, p.col); }
  void cursor_column(std::uint16_t n) { add("cursor_column", n); }
  void cursor_row(std::uint16_t n) { add("cursor_row", n); }
  void cursor_column_relative(std::uint16_t n) { add("cursor_column_relative", n); }
  void cursor_row_relative(std::uint16_t n) { add("cursor_row_relative", n); }
  void erase_display(vtcore::EraseDisplay m, bool s) { add("erase_display", static_cast<unsigned>(m), s); }
  void erase_line(vtcore::EraseLine m, bool s) { add("erase_line", static_cast<unsigned>(m), s); }
  void erase_chars(std::uint16_t n) { add("erase_chars", n); }
  void delete_chars(std::uint16_t n) { add("delete_chars", n); }
  void insert_blanks(std::uint16_t n) { add("insert_blanks", n); }
  void insert_lines(std::uint16_t n) { add("insert_lines", n); }
  void delete_lines(std::uint16_t n) { add("delete_lines", n); }
  void scroll_up(std::uint16_t n) { add("scroll_up", n); }
  void scroll_down(std::uint16_t n) { add("scroll_down", n); }
  void tab_set() { add("tab_set"); }
  void tab_clear(vtcore::TabClear w) { add("tab_clear", static_cast<unsigned>(w)); }
  void tab_reset() { add("tab_reset"); }
  // Logs the number mode_info gives for the mode, not the enum's own value, then 0 or 1 for `on`.
  void set_mode(vtcore::Mode m, bool on) { add("set_mode", vtcore::mode_info(m).number, on); }
  void save_mode(vtcore::Mode m) { add("save_mode", vtcore::mode_info(m).number); }
  void restore_mode(vtcore::Mode m) { add("restore_mode", vtcore::mode_info(m).number); }
  void set_top_bottom_margin(std::uint16_t t, std::uint16_t b) { add("set_top_bottom_margin", t, b); }
  void set_left_right_margin(std::uint16_t l, std::uint16_t r) { add("set_left_right_margin", l, r); }
  void set_left_right_margin_ambiguous() { add("set_left_right_margin_ambiguous"); }
  void save_cursor() { add("save_cursor"); }
  void restore_cursor() { add("restore_cursor"); }
  void decaln() { add("decaln"); }
  void full_reset() { add("full_reset"); }
  void configure_charset(vtcore::CharsetSlot s, vtcore::Charset c) {
    add("configure_charset", static_cast<unsigned>(s), static_cast<unsigned>(c));
  }
  void invoke_charset(vtcore::CharsetBank b, vtcore::CharsetSlot s, bool locking) {
    // Built by hand because it needs three numbers. std::to_string on the bool prints 0 or 1.
    add("invoke_charset " + std::to_string(static_cast<unsigned>(b)) + " " +
        std::to_string(static_cast<unsigned>(s)) + " " + std::to_string(locking));
  }
  // Only the attribute's kind is recorded, so two attributes of the same kind with different
  // values give the same line.
  void set_attribute(const vtcore::SgrAttribute& a) { add("set_attribute", static_cast<unsigned>(a.kind)); }
  void set_cursor_style(vtcore::CursorStyleRequest s) { add("set_cursor_style", s.value); }
  void set_protected_mode(vtcore::ProtectedMode m) { add("set_protected_mode", static_cast<unsigned>(m)); }
  void set_mouse_shift_capture(bool on) { add("set_mouse_shift_capture", on); }
  void set_modify_key_format(vtcore::ModifyKeyFormat f) { add("set_modify_key_format", static_cast<unsigned>(f)); }
  void set_status_display(vtcore::StatusDisplay d) { add("set_status_display", static_cast<unsigned>(d)); }
  void set_mouse_shape(vtcore::MouseShape s) { add("set_mouse_shape", static_cast<unsigned>(s)); }
  void kitty_keyboard_push(std::uint8_t f) { add("kitty_keyboard_push", f); }
  void kitty_keyboard_pop(std::uint16_t n) { add("kitty_keyboard_pop", n); }
  void kitty_keyboard_set(vtcore::KittySetMode m, std::uint8_t f) {
    add("kitty_keyboard_set", static_cast<unsigned>(m), f);
  }
  void hyperlink_start(vtcore::HyperlinkStart l) {
    // Id and uri are joined with one space as given, so an empty id leaves two spaces after the
    // word.
    add("hyperlink_start " + std::string(l.id) + " " + std::string(l.uri));
  }
  void hyperlink_end() { add("hyperlink_end"); }
  void semantic_prompt(vtcore::SemanticPrompt p) { add(std::string("semantic_prompt ") + p.command); }
  // Only how many operations there were and the terminator are logged, not what each one asks.
  void color_operations(std::span<const vtcore::ColorOp> ops, vtcore::OscTerminator t) {
    add("color_operations", static_cast<std::uint32_t>(ops.size()), static_cast<unsigned>(t));
  }
  void kitty_color_operations(std::span<const vtcore::KittyColorOp> ops, vtcore::OscTerminator t) {
    add("kitty_color_operations", static_cast<std::uint32_t>(ops.size()), static_cast<unsigned>(t));
  }
  void device_attributes(vtcore::DeviceAttributes d) { add("device_attributes", static_cast<unsigned>(d)); }
  void device_status(vtcore::DeviceStatus d) { add("device_status", static_cast<unsigned>(d)); }
  void request_mode(std::uint16_t n) { add("request_mode", n); }
  void size_report(vtcore::SizeReport) { add("size_report"); }
  void xtversion() { add("xtversion"); }
  void kitty_keyboard_query() { add("kitty_keyboard_query"); }
  // Records no line at all, so colour queries leave the event list unchanged.
  void color_queries(std::span<const vtcore::ColorOp>, vtcore::OscTerminator) {}
};
// Fails the build here if Recorder lacks any member the Handler concept requires, or has one with
// the wrong signature.
static_assert(vtcore::Handler<Recorder>);

}  // namespace quorl::test
