/*
 * Reads a colour string by its prefix: "rgb:" goes to the slash-separated form, "#" to the
 * fixed-width hex form, and anything else to the X11 name lookup. Both numeric forms use one
 * helper that checks 1-4 hex digits and scales them to 8 bits.
 */
#include "vtcore/color_spec.hpp"

#include "vtcore/x11_colors.hpp"

namespace quorl::vtcore {

namespace {
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1-4 hex digits, scaled from 0..16^n-1 to 0..255 (truncating).
std::optional<std::uint8_t> scaled_component(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  // For n digits the top is 16^n-1, and the division truncates: "8" gives 8*255/15 = 136, while
  // "80" gives 128*255/255 = 128.
  const std::uint32_t max = (1u << (4 * digits.size())) - 1;
  return static_cast<std::uint8_t>(v * 255 / max);
}

std::optional<Rgb> parse_rgb_form(std::string_view body) {
  std::optional<std::uint8_t> c[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t slash = body.find('/');
    const bool last = i == 2;
    // The first two components must end at a slash and the third must not, so "rgb:1/2" and
    // "rgb:1/2/3/4" both fail.
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    c[i] = scaled_component(body.substr(0, slash));
    if (!c[i]) return std::nullopt;
    body = last ? std::string_view{} : body.substr(slash + 1);
  }
  return Rgb{*c[0], *c[1], *c[2]};
}

std::optional<Rgb> parse_hash_form(std::string_view digits) {
  if (digits.empty() || digits.size() % 3 != 0 || digits.size() > 12) return std::nullopt;
  const std::size_t n = digits.size() / 3;
  const auto r = scaled_component(digits.substr(0, n));
  const auto g = scaled_component(digits.substr(n, n));
  const auto b = scaled_component(digits.substr(2 * n, n));
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}
}  // namespace

std::optional<Rgb> parse_color_spec(std::string_view spec) {
  if (spec.starts_with("rgb:")) return parse_rgb_form(spec.substr(4));
  if (spec.starts_with('#')) return parse_hash_form(spec.substr(1));
  return x11_color(spec);
}

}  // namespace quorl::vtcore
