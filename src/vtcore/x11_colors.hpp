// The X11 colour names (rgb.txt), for colour strings such as
// "OSC 4;1;DarkSlateGray". The table itself is generated: x11_colors.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "vtcore/color.hpp"

namespace quorl::vtcore {

// Longest name once spaces are removed; longer input is no colour name.
inline constexpr std::size_t x11_color_name_max = 32;

// The colour a name stands for, ignoring case and spaces ("Alice Blue").
std::optional<Rgb> x11_color(std::string_view name);

}  // namespace quorl::vtcore
