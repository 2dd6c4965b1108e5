// Text from a web page made harmless for the user's terminal: a page's text
// must not clear the screen, set the clipboard or move the cursor when `quorl`
// prints it. Used only where the output is a terminal; pipes and files get the
// bytes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quorl::quorl_cli {

// `text` with every control character except line feed and tab shown as
// "\xNN" per byte: C0 controls, DEL and the C1 controls U+0080..U+009F (both
// bytes of their UTF-8 form), and any byte that is not part of valid UTF-8
// (a lone 0x9B is CSI to an 8-bit terminal). Everything else is unchanged.
std::string visible_controls(std::string_view text);

}  // namespace quorl::quorl_cli
