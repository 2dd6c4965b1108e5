// UTF-8 checks on raw byte strings: validity, and the lossy rendering used when
// a path or value of unknown encoding is shown in a message.
#pragma once

#include <string>
#include <string_view>

namespace quorl::base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Each maximal invalid subsequence becomes U+FFFD (the Unicode "maximal subpart"
// practice); valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorl::base
