// One cell of a row: 8 bytes. A zeroed Cell is blank (no code point, narrow,
// default style, unprotected). The style id refers to the owning screen's
// StyleTable and holds one reference there while it is not 0.
#pragma once

#include <cstdint>

namespace quorl::vtcore {

// How a cell takes part in a character's width. A wide character is a Wide
// cell followed by a SpacerTail; a wide character that did not fit at the end
// of a soft-wrapped row leaves a SpacerHead there and continues on the next row.
enum class Width : std::uint8_t { Narrow = 0, Wide = 1, SpacerTail = 2, SpacerHead = 3 };

struct Cell {
  std::uint32_t cp : 21 = 0;        // code point; 0 = nothing written
  std::uint32_t width : 2 = 0;      // Width
  std::uint32_t protect : 1 = 0;    // survives selective and ISO-protected erases
  std::uint32_t grapheme : 1 = 0;   // extra code points wait in the row's extras
  std::uint32_t unused : 7 = 0;
  std::uint32_t style = 0;          // StyleTable id; 0 = default style, no link

  [[nodiscard]] Width width_class() const { return static_cast<Width>(width); }
  [[nodiscard]] bool has_text() const { return cp != 0; }
};
static_assert(sizeof(Cell) == 8);

}  // namespace quorl::vtcore
