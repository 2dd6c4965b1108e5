// Colour strings in OSC colour commands, as XParseColor reads them:
// "rgb:R/G/B" with 1-4 hex digits per component, "#RGB" with 3, 6, 9 or 12
// hex digits, or an X11 colour name. Pure functions; no terminal state.
#pragma once

#include <optional>
#include <string_view>

#include "vtcore/color.hpp"

namespace quorl::vtcore {

// The 8-bit colour a colour string stands for, or nothing when it is none.
// A component of n hex digits is scaled from its n-digit range to 0-255, so
// "rgb:f/f/f", "rgb:ffff/ffff/ffff" and "#fff" are all white.
std::optional<Rgb> parse_color_spec(std::string_view spec);

}  // namespace quorl::vtcore
