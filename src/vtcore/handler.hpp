// The actions that the escape-sequence dispatch calls, and their parameter
// types. Dispatch is a template over a type that models `Handler`: the
// terminal's forwarding handler in production (vtcore::TerminalHandler, or the
// shim's responding handler, which answers queries first), a recorder in tests.
// Calls are direct and inlinable: no virtual function on the feed path.
//
// Optional: `void print_ascii(std::span<const std::uint8_t>)`, a run of
// printable ASCII with the effect of print() per byte; the stream uses it for
// runs in the ground state when the handler has it.
//
// Conventions: counts and positions arrive raw, as the sequence carried them
// (unsigned 16-bit, 1-based where they are positions, 0 passed through); each
// action applies its own zero and clamp rules. Only the actions that return
// `ActionResult` can fail (out of memory); they throw std::bad_alloc, which
// ends the feed with -12. Every other action is noexcept in effect.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "vtcore/action_params.hpp"
#include "vtcore/charset.hpp"
#include "vtcore/modes.hpp"

namespace quorl::vtcore {

class Log;

// ---- The handler contract -------------------------------------------------

template <class H>
concept Handler = requires(H& h, char32_t cp, std::uint16_t n, bool on, Mode mode,
                           CursorPosition pos, const SgrAttribute& attr,
                           std::span<const ColorOp> color_ops,
                           std::span<const KittyColorOp> kitty_ops, OscTerminator term,
                           HyperlinkStart link, SemanticPrompt prompt) {
  // Engine log with its per-terminal rate limit (stream, parser and action lines).
  { h.log() } -> std::same_as<Log&>;

  // Printing and line control.
  h.print(cp);                     // may throw bad_alloc; records the previous character
  h.print_repeat(n);               // REP: max(n,1) copies of the previous character
  h.backspace();                   // BS: cursor left 1 (reverse-wrap rules)
  h.carriage_return();             // CR: to the left margin or column 0
  h.linefeed();                    // LF/VT/FF: index, then CR when LNM; may throw
  h.index();                       // IND: down, scrolling at the bottom margin; may throw
  h.next_line();                   // NEL: index + CR; may throw
  h.reverse_index();               // RI: up, scrolling down at the top margin
  h.horizontal_tab(n);             // HT/CHT: n tab stops forward, 0 = nothing
  h.horizontal_tab_back(n);        // CBT: n tab stops back, 0 = nothing

  // Cursor movement (n = 0 acts as 1 unless the action says otherwise).
  h.cursor_up(n);
  h.cursor_down(n);
  h.cursor_left(n);
  h.cursor_right(n);
  h.cursor_position(pos);          // CUP/HVP
  h.cursor_column(n);              // CHA/HPA
  h.cursor_row(n);                 // VPA
  h.cursor_column_relative(n);     // HPR
  h.cursor_row_relative(n);        // VPR

  // Erasing and editing. `on` = selective (DECSED/DECSEL: keep protected cells).
  h.erase_display(EraseDisplay{}, on);
  h.erase_line(EraseLine{}, on);
  h.erase_chars(n);                // ECH
  h.delete_chars(n);               // DCH
  h.insert_blanks(n);              // ICH
  h.insert_lines(n);               // IL
  h.delete_lines(n);               // DL
  h.scroll_up(n);                  // SU; may throw
  h.scroll_down(n);                // SD

  // Tab stops.
  h.tab_set();                     // HTS, CTC 0
  h.tab_clear(TabClear{});         // TBC 0/3, CTC 2/5
  h.tab_reset();                   // DECST8C

  // Modes. set_mode and restore_mode apply side effects and may throw.
  h.set_mode(mode, on);
  h.save_mode(mode);               // XTSAVE
  h.restore_mode(mode);            // XTRESTORE

  // Margins (raw 1-based values; 0 = "to the edge" where the action says so).
  h.set_top_bottom_margin(n, n);   // DECSTBM
  h.set_left_right_margin(n, n);   // DECSLRM
  h.set_left_right_margin_ambiguous();  // CSI s: DECSLRM under mode 69, else save cursor

  // Cursor save/restore, alignment test, reset.
  h.save_cursor();                 // DECSC (and SCOSC via the ambiguous form)
  h.restore_cursor();              // DECRC, SCORC
  h.decaln();                      // may throw
  h.full_reset();                  // RIS: keeps colours and the parser

  // Character sets.
  h.configure_charset(CharsetSlot{}, Charset{});
  h.invoke_charset(CharsetBank{}, CharsetSlot{}, on);  // on = locking; false = single shift

  // Rendition and cursor attributes.
  h.set_attribute(attr);           // never fails visibly
  h.set_cursor_style(CursorStyleRequest{});
  h.set_protected_mode(ProtectedMode{});  // DECSCA / SPA / EPA
  h.set_mouse_shift_capture(on);   // XTSHIFTESCAPE
  h.set_modify_key_format(ModifyKeyFormat{});
  h.set_status_display(StatusDisplay{});
  h.set_mouse_shape(MouseShape{});

  // Kitty keyboard stack of the active screen.
  h.kitty_keyboard_push(std::uint8_t{});
  h.kitty_keyboard_pop(n);
  h.kitty_keyboard_set(KittySetMode{}, std::uint8_t{});

  // OSC commands with an effect.
  h.hyperlink_start(link);         // may throw
  h.hyperlink_end();
  h.semantic_prompt(prompt);       // may throw
  h.color_operations(color_ops, term);       // queries answered first, then changes
  h.kitty_color_operations(kitty_ops, term);

  // Queries: a bare terminal answers nothing; the responding handler replies.
  h.device_attributes(DeviceAttributes{});   // DA1/DA2/DA3 and DECID
  h.device_status(DeviceStatus{});           // DSR 5, 6, ?996
  h.request_mode(n);                         // DECRQM for a DEC private mode number
  h.size_report(SizeReport{});               // CSI 18 t
  h.xtversion();                             // CSI > q
  h.kitty_keyboard_query();                  // CSI ? u
};

}  // namespace quorl::vtcore
