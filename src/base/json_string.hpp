// JSON string literals as every JSON writer of ours spells them: only '"', '\\'
// and the C0 controls escaped (the short forms where JSON has one), everything
// else kept as its UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorl::base {

// Appends `text` as a quoted JSON string. Bytes that are not valid UTF-8 are
// written as U+FFFD, one per invalid sequence, so the result is always JSON.
void append_json_string(std::string& out, std::string_view text);
// The bytes append_json_string writes for `text`, quotes included.
std::size_t json_string_size(std::string_view text);

}  // namespace quorl::base
