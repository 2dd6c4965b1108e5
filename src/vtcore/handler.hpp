// The contract between the escape-sequence dispatch and what it drives, in
// two parts. `Actions` change terminal state: the terminal models them
// directly (and a recorder in tests). `Queries` ask for a reply and change
// nothing: the shim's responding handler answers them, through the record's
// responder. A `Handler`, over which the stream, the parser and the dispatch
// are templates, gives the engine log, the actions it drives (`actions()`)
// and the queries. Calls are direct and inlinable: no virtual function on the
// feed path.
//
// Optional actions: `void print_ascii(std::span<const std::uint8_t>)`, a run of
// printable ASCII with the effect of print() per byte; the stream hands whole
// runs in the ground state to actions that have it. `std::size_t
// print_ascii_prefix(std::span<const std::uint8_t>)`: the printable ASCII at
// the front of the text, with the effect of print() per byte taken; it
// returns the bytes taken and may stop anywhere before the first other byte
// (the stream then takes the rest as above). `std::size_t
// print_utf8(std::span<const std::uint8_t>)`: text beyond ASCII, with the
// effect of print() per character of the well-formed UTF-8 and printable
// ASCII it takes from the front; it returns the bytes taken and may stop
// anywhere before the first other byte (the stream then goes on one
// character at a time).
//
// Conventions: counts and positions arrive raw, as the sequence carried them
// (unsigned 16-bit, 1-based where they are positions, 0 passed through); each
// action applies its own zero and clamp rules. Only the actions marked "may
// throw" can fail (out of memory); they throw std::bad_alloc, which ends the
// feed with -12. Every other action, and every query, is noexcept in effect.
// Which screen a screen-switching mode selects is decided by the terminal; the
// dispatch only names the mode.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>

#include "vtcore/action_params.hpp"
#include "vtcore/charset.hpp"
#include "vtcore/modes.hpp"

namespace quorl::vtcore {

class Log;

template <class A>
concept Actions = requires(A& a, char32_t cp, std::uint16_t n, bool on, Mode mode,
                           CursorPosition pos, const SgrAttribute& attr,
                           std::span<const ColorOp> color_ops,
                           std::span<const KittyColorOp> kitty_ops, OscTerminator term,
                           HyperlinkStart link, SemanticPrompt prompt) {
  // Printing and line control.
  a.print(cp);                     // may throw bad_alloc; records the previous character
  a.print_repeat(n);               // REP: max(n,1) copies of the previous character
  a.backspace();                   // BS: cursor left 1 (reverse-wrap rules)
  a.carriage_return();             // CR: to the left margin or column 0
  a.linefeed();                    // LF/VT/FF: index, then CR when LNM; may throw
  a.index();                       // IND: down, scrolling at the bottom margin; may throw
  a.next_line();                   // NEL: index + CR; may throw
  a.reverse_index();               // RI: up, scrolling down at the top margin
  a.horizontal_tab(n);             // HT/CHT: n tab stops forward, 0 = nothing
  a.horizontal_tab_back(n);        // CBT: n tab stops back, 0 = nothing

  // Cursor movement (n = 0 acts as 1 unless the action says otherwise).
  a.cursor_up(n);
  a.cursor_down(n);
  a.cursor_left(n);
  a.cursor_right(n);
  a.cursor_position(pos);          // CUP/HVP
  a.cursor_column(n);              // CHA/HPA
  a.cursor_row(n);                 // VPA
  a.cursor_column_relative(n);     // HPR
  a.cursor_row_relative(n);        // VPR

  // Erasing and editing. `on` = selective (DECSED/DECSEL: keep protected cells).
  a.erase_display(EraseDisplay{}, on);
  a.erase_line(EraseLine{}, on);
  a.erase_chars(n);                // ECH
  a.delete_chars(n);               // DCH
  a.insert_blanks(n);              // ICH
  a.insert_lines(n);               // IL
  a.delete_lines(n);               // DL
  a.scroll_up(n);                  // SU; may throw
  a.scroll_down(n);                // SD

  // Tab stops.
  a.tab_set();                     // HTS, CTC 0
  a.tab_clear(TabClear{});         // TBC 0/3, CTC 2/5
  a.tab_reset();                   // DECST8C

  // Modes. set_mode and restore_mode apply side effects and may throw.
  a.set_mode(mode, on);
  a.save_mode(mode);               // XTSAVE
  a.restore_mode(mode);            // XTRESTORE

  // Margins (raw 1-based values; 0 = "to the edge" where the action says so).
  a.set_top_bottom_margin(n, n);   // DECSTBM
  a.set_left_right_margin(n, n);   // DECSLRM
  a.set_left_right_margin_ambiguous();  // CSI s: DECSLRM under mode 69, else save cursor

  // Cursor save/restore, alignment test, reset.
  a.save_cursor();                 // DECSC (and SCOSC via the ambiguous form)
  a.restore_cursor();              // DECRC, SCORC
  a.decaln();                      // may throw
  a.full_reset();                  // RIS: keeps colours and the parser

  // Character sets.
  a.configure_charset(CharsetSlot{}, Charset{});
  a.invoke_charset(CharsetBank{}, CharsetSlot{}, on);  // on = locking; false = single shift

  // Rendition and cursor attributes.
  a.set_attribute(attr);           // never fails visibly
  a.set_cursor_style(CursorStyleRequest{});
  a.set_protected_mode(ProtectedMode{});  // DECSCA / SPA / EPA
  a.set_mouse_shift_capture(on);   // XTSHIFTESCAPE
  a.set_modify_key_format(ModifyKeyFormat{});
  a.set_status_display(StatusDisplay{});
  a.set_mouse_shape(MouseShape{});

  // Kitty keyboard stack of the active screen.
  a.kitty_keyboard_push(std::uint8_t{});
  a.kitty_keyboard_pop(n);
  a.kitty_keyboard_set(KittySetMode{}, std::uint8_t{});

  // OSC commands with an effect.
  a.hyperlink_start(link);         // may throw
  a.hyperlink_end();
  a.semantic_prompt(prompt);       // may throw
  a.color_operations(color_ops, term);       // the changes; Queries answers the queries first
  a.kitty_color_operations(kitty_ops, term);
};

template <class Q>
concept Queries = requires(Q& q, std::uint16_t n, std::span<const ColorOp> color_ops, OscTerminator term) {
  q.device_attributes(DeviceAttributes{});   // DA1/DA2/DA3 and DECID
  q.device_status(DeviceStatus{});           // DSR 5, 6, ?996
  q.request_mode(n);                         // DECRQM for a DEC private mode number
  q.size_report(SizeReport{});               // CSI 18 t
  q.xtversion();                             // CSI > q
  q.kitty_keyboard_query();                  // CSI ? u
  // The Query requests of a colour command, answered with the colours as they
  // are before its changes (Actions::color_operations) apply.
  q.color_queries(color_ops, term);
};

template <class H>
concept Handler = Queries<H> && requires(H& h) {
  // Engine log with its per-terminal rate limit (stream, parser and action lines).
  { h.log() } -> std::same_as<Log&>;
  // By reference: the actions change the handler's terminal, never a copy.
  requires std::is_lvalue_reference_v<decltype(h.actions())> &&
               Actions<std::remove_reference_t<decltype(h.actions())>>;
};

}  // namespace quorl::vtcore
