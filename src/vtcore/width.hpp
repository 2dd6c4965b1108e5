// Display width of a code point in cells: 0 (combines with the previous
// character), 1 or 2. Code points up to 0xFF are width 1, so C0, DEL and C1
// code points that reach printing take a cell like any other character.
#pragma once

#include <utf8proc.h>

namespace quorl::vtcore {

inline int char_width(char32_t cp) {
  if (cp <= 0xFF) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w > 2 ? 2 : w;
}

}  // namespace quorl::vtcore
