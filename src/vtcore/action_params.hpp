// The parameter types of the terminal actions and queries: what the dispatch
// makes of a sequence's parameters before it calls the handler. Plain values
// with no behaviour, so the screen, the OSC and SGR parsers and the terminal
// can name them without seeing the handler contract.
#pragma once

#include <cstdint>
#include <string_view>

#include "vtcore/color.hpp"
#include "vtcore/style.hpp"

namespace quorl::vtcore {

enum class EraseDisplay : std::uint8_t { Below, Above, Complete, Scrollback, ScrollComplete };
enum class EraseLine : std::uint8_t { Right, Left, Complete };
enum class TabClear : std::uint8_t { Current, All };
enum class ProtectedMode : std::uint8_t { Off, Iso, Dec };
enum class StatusDisplay : std::uint8_t { Main, StatusLine };
enum class KittySetMode : std::uint8_t { Set, Or, Not };
enum class DeviceAttributes : std::uint8_t { Primary, Secondary, Tertiary };
enum class DeviceStatus : std::uint8_t { OperatingStatus, CursorPosition, ColorScheme };
enum class OscTerminator : std::uint8_t { Bel, St };
enum class MouseShiftCapture : std::uint8_t { Unset, Off, On };

// XTMODKEYS formats; only OtherKeysNumeric is remembered (the replay writes it).
enum class ModifyKeyFormat : std::uint8_t { Legacy, CursorKeys, FunctionKeys, OtherKeys, OtherKeysNumeric };

// DECSCUSR 0-6: 0 steady block (not "default"), 1 blinking block, 2 steady
// block, 3 blinking underline, 4 steady underline, 5 blinking bar, 6 steady bar.
struct CursorStyleRequest {
  std::uint8_t value = 0;
};

struct CursorPosition {
  std::uint16_t row = 1;  // 1-based, 0 treated as 1
  std::uint16_t col = 1;
};

// One attribute out of an SGR sequence.
struct SgrAttribute {
  enum class Kind : std::uint8_t {
    Reset,  // 0 or no parameters
    Bold, Faint, Italic, Blink, Inverse, Invisible, Strikethrough, Overline,
    ResetBoldFaint,  // 22
    ResetItalic, ResetBlink, ResetInverse, ResetInvisible, ResetStrikethrough, ResetOverline,
    Underline,       // `underline` holds the style; None for 24 and 4:0
    Foreground, Background, UnderlineColor,                  // `color`
    ResetForeground, ResetBackground, ResetUnderlineColor,   // 39, 49, 59
    Unknown,         // ignored: the pen stays as it is
  };
  Kind kind = Kind::Unknown;
  Underline underline = Underline::None;
  Color color{};
};

// Dynamic colours of OSC 10-19.
enum class DynamicColor : std::uint8_t {
  Foreground = 10, Background, Cursor, PointerForeground, PointerBackground,
  TektronixForeground, TektronixBackground, HighlightBackground, TektronixCursor,
  HighlightForeground,
};

// g++ 12 takes the scoped enumerators named Palette below for declarations
// that shadow the type `Palette`; only a qualified name reaches either.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
struct ColorTarget {
  enum class Kind : std::uint8_t { Palette, Special, Dynamic };
  Kind kind = Kind::Palette;
  std::uint8_t index = 0;  // palette index, special colour number, or DynamicColor value
};

// One request of an OSC 4/5/10-19/104/110-119 command, in command order.
struct ColorOp {
  enum class Kind : std::uint8_t { Set, Query, Reset, ResetPalette };
  Kind kind = Kind::Query;
  ColorTarget target{};
  Rgb rgb{};  // for Set
};

// One key=value item of OSC 21 (kitty colour protocol).
struct KittyColorOp {
  enum class Kind : std::uint8_t { Set, Reset, Query };
  enum class Key : std::uint8_t {
    Palette, Foreground, Background, SelectionForeground, SelectionBackground, Cursor,
    CursorText, VisualBell, SecondTransparentBackground,
  };
  Kind kind = Kind::Query;
  Key key = Key::Palette;
  std::uint8_t index = 0;  // for Key::Palette
  Rgb rgb{};               // for Set
};
#pragma GCC diagnostic pop

// OSC 8. An empty `id` means the link has no explicit id.
struct HyperlinkStart {
  std::string_view uri;
  std::string_view id;
};

// OSC 133: the command letter (A, B, C, D, ...) and its raw options text.
struct SemanticPrompt {
  char command = 'A';
  std::string_view options;
};

// OSC 22 pointer shapes: the CSS cursor names, one table for names and values.
enum class MouseShape : std::uint8_t {
  Default, ContextMenu, Help, Pointer, Progress, Wait, Cell, Crosshair, Text, VerticalText,
  Alias, Copy, Move, NoDrop, NotAllowed, Grab, Grabbing, AllScroll, ColResize, RowResize,
  NResize, EResize, SResize, WResize, NeResize, NwResize, SeResize, SwResize, EwResize,
  NsResize, NeswResize, NwseResize, ZoomIn, ZoomOut,
};

// XTWINOPS requests that reach the handler: only 18 is answered.
enum class SizeReport : std::uint8_t { TextAreaChars /*18*/ };

}  // namespace quorl::vtcore
