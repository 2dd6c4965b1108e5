// The start of an answer as a user would read it: the first N grapheme clusters of
// valid UTF-8, or nothing when the bytes are not valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::quorl_cli {

// The whole of `bytes` is checked, also past the cut. nullopt when invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
std::optional<std::string> grapheme_prefix(std::string_view bytes, std::size_t max_clusters);

}  // namespace quorl::quorl_cli
