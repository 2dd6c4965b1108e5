// The terminal's modes: one table (number, ANSI or DEC private, default, name)
// that serves set/reset, save/restore, mode reports and the replay, in the
// order in which the replay writes them. ModeState keeps current and saved
// values as bit sets indexed by Mode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorl::vtcore {

// Enumerators follow the table order; their names spell the standard mnemonics.
enum class Mode : std::uint8_t {
  // ANSI modes
  KeyboardAction,      // KAM 2
  // IRM and the DEC private DECSCLM below share the number 4; only the ansi flag in the table
  // tells them apart.
  Insert,              // IRM 4
  SendReceive,         // SRM 12
  Linefeed,            // LNM 20
  // DEC private modes
  CursorKeys,          // DECCKM 1
  Column132,           // DECCOLM 3
  SlowScroll,          // DECSCLM 4
  ReverseVideo,        // DECSCNM 5
  Origin,              // DECOM 6
  Wraparound,          // DECAWM 7
  Autorepeat,          // DECARM 8
  MouseX10,            // 9
  CursorBlinking,      // 12
  CursorVisible,       // DECTCEM 25
  Enable132Columns,    // 40
  ReverseWrap,         // 45
  AltScreenLegacy,     // 47
  KeypadApplication,   // DECNKM 66
  LeftRightMargins,    // DECLRMM 69
  MouseNormal,         // 1000
  MouseButton,         // 1002
  MouseAny,            // 1003
  FocusEvents,         // 1004
  MouseUtf8,           // 1005
  MouseSgr,            // 1006
  MouseAlternateScroll,  // 1007
  MouseUrxvt,          // 1015
  MouseSgrPixels,      // 1016
  NumLock,             // 1035
  AltEscPrefix,        // 1036
  AltSendsEscape,      // 1039
  ReverseWrapExtended,  // 1045
  AltScreen,           // 1047
  SaveCursor,          // 1048
  AltScreenSaveCursorClear,  // 1049
  BracketedPaste,      // 2004
  SynchronizedOutput,  // 2026
  GraphemeCluster,     // 2027
  ColorSchemeReport,   // 2031
  InBandResize,        // 2048
};

// One row of mode_table; its position in the table must equal the numeric value of `mode`.
struct ModeInfo {
  Mode mode;
  std::uint16_t number;
  bool ansi;           // false: DEC private (CSI ? n h)
  bool default_value;  // the value at creation and after a full reset
  std::string_view name;
};

// The size 40 must match the rows given; a missing row would be value-initialised with mode 0 and
// then fail the enum-order check below.
inline constexpr std::array<ModeInfo, 40> mode_table{{
    {Mode::KeyboardAction, 2, true, false, "KAM"},
    {Mode::Insert, 4, true, false, "insert"},
    {Mode::SendReceive, 12, true, true, "send_receive"},
    {Mode::Linefeed, 20, true, false, "linefeed"},
    {Mode::CursorKeys, 1, false, false, "cursor_keys"},
    {Mode::Column132, 3, false, false, "132_column"},
    {Mode::SlowScroll, 4, false, false, "slow_scroll"},
    {Mode::ReverseVideo, 5, false, false, "reverse_colors"},
    {Mode::Origin, 6, false, false, "origin"},
    {Mode::Wraparound, 7, false, true, "wraparound"},
    {Mode::Autorepeat, 8, false, false, "autorepeat"},
    {Mode::MouseX10, 9, false, false, "mouse_event_x10"},
    {Mode::CursorBlinking, 12, false, false, "cursor_blinking"},
    {Mode::CursorVisible, 25, false, true, "cursor_visible"},
    {Mode::Enable132Columns, 40, false, false, "enable_mode_3"},
    {Mode::ReverseWrap, 45, false, false, "reverse_wrap"},
    {Mode::AltScreenLegacy, 47, false, false, "alt_screen_legacy"},
    {Mode::KeypadApplication, 66, false, false, "keypad_keys"},
    {Mode::LeftRightMargins, 69, false, false, "enable_left_and_right_margin"},
    {Mode::MouseNormal, 1000, false, false, "mouse_event_normal"},
    {Mode::MouseButton, 1002, false, false, "mouse_event_button"},
    {Mode::MouseAny, 1003, false, false, "mouse_event_any"},
    {Mode::FocusEvents, 1004, false, false, "focus_event"},
    {Mode::MouseUtf8, 1005, false, false, "mouse_format_utf8"},
    {Mode::MouseSgr, 1006, false, false, "mouse_format_sgr"},
    {Mode::MouseAlternateScroll, 1007, false, true, "mouse_alternate_scroll"},
    {Mode::MouseUrxvt, 1015, false, false, "mouse_format_urxvt"},
    {Mode::MouseSgrPixels, 1016, false, false, "mouse_format_sgr_pixels"},
    {Mode::NumLock, 1035, false, true, "ignore_keypad_with_numlock"},
    {Mode::AltEscPrefix, 1036, false, true, "alt_esc_prefix"},
    {Mode::AltSendsEscape, 1039, false, false, "alt_sends_escape"},
    {Mode::ReverseWrapExtended, 1045, false, false, "reverse_wrap_extended"},
    {Mode::AltScreen, 1047, false, false, "alt_screen"},
    {Mode::SaveCursor, 1048, false, false, "save_cursor"},
    {Mode::AltScreenSaveCursorClear, 1049, false, false, "alt_screen_save_cursor_clear_enter"},
    {Mode::BracketedPaste, 2004, false, false, "bracketed_paste"},
    {Mode::SynchronizedOutput, 2026, false, false, "synchronized_output"},
    {Mode::GraphemeCluster, 2027, false, false, "grapheme_cluster"},
    {Mode::ColorSchemeReport, 2031, false, false, "report_color_scheme"},
    {Mode::InBandResize, 2048, false, false, "in_band_size_reports"},
}};

constexpr std::size_t mode_count = mode_table.size();

// mode_info indexes the table by the enumerator's value, so row i must hold enumerator i; the
// static_assert turns any reordering into a compile error.
constexpr bool mode_table_in_enum_order() {
  for (std::size_t i = 0; i < mode_table.size(); ++i)
    if (static_cast<std::size_t>(mode_table[i].mode) != i) return false;
  return true;
}
static_assert(mode_table_in_enum_order());
// Together with the order check, this gives every enumerator exactly one row and no row beyond the
// last one.
static_assert(static_cast<std::size_t>(Mode::InBandResize) + 1 == mode_count);

constexpr const ModeInfo& mode_info(Mode m) { return mode_table[static_cast<std::size_t>(m)]; }

// The mode a number names in the ANSI or the DEC private list.
constexpr std::optional<Mode> mode_from_number(std::uint16_t number, bool ansi) {
  // A linear scan that returns the first match: number 4 gives Insert when ansi is true and
  // SlowScroll when false, and an unlisted number gives nullopt.
  for (const auto& info : mode_table)
    if (info.number == number && info.ansi == ansi) return info.mode;
  return std::nullopt;
}

// Sets bit i for each mode that is on by default. That means six bits: SendReceive 2, Wraparound
// 9, CursorVisible 13, MouseAlternateScroll 25, NumLock 28 and AltEscPrefix 29. Indices must stay
// below 64 for the shift to be defined; 40 modes fit.
constexpr std::uint64_t default_mode_bits() {
  std::uint64_t bits = 0;
  for (const auto& info : mode_table)
    if (info.default_value) bits |= std::uint64_t{1} << static_cast<unsigned>(info.mode);
  return bits;
}

// Current and saved values of every mode; both start at the defaults.
class ModeState {
 public:
  // Reads the bit whose index is the enumerator's value; Wraparound is bit 9.
  [[nodiscard]] bool get(Mode m) const { return (current_ >> bit(m)) & 1u; }
  // Changes only the current word; the saved copy is left alone.
  void set(Mode m, bool on) { current_ = on ? (current_ | mask(m)) : (current_ & ~mask(m)); }
  [[nodiscard]] bool saved(Mode m) const { return (saved_ >> bit(m)) & 1u; }
  // Copies the current bit into the saved word, replacing any earlier save. Nothing here copies it
  // back; a caller reads saved() and passes the value to set().
  void save(Mode m) { saved_ = get(m) ? (saved_ | mask(m)) : (saved_ & ~mask(m)); }
  [[nodiscard]] static bool default_value(Mode m) { return mode_info(m).default_value; }
  // Compares against the table default, not the saved value.
  [[nodiscard]] bool is_default(Mode m) const { return get(m) == default_value(m); }
  // Resets both words to the defaults, so a save made before the reset is lost.
  void reset() { *this = ModeState{}; }

 private:
  static constexpr unsigned bit(Mode m) { return static_cast<unsigned>(m); }
  static constexpr std::uint64_t mask(Mode m) { return std::uint64_t{1} << bit(m); }
  // Both words start at the table defaults, so saved() before any save() returns the default.
  std::uint64_t current_ = default_mode_bits();
  std::uint64_t saved_ = default_mode_bits();
};

}  // namespace quorl::vtcore
