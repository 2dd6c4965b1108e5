/*
 * Cuts valid UTF-8 after a given number of grapheme clusters, using utf8proc's stateful break
 * rules. It keeps decoding past the cut so that invalid bytes anywhere reject the text.
 */
#include "quorl/text_preview.hpp"

#include <utf8proc.h>

namespace quorl::quorl_cli {

std::optional<std::string> grapheme_prefix(std::string_view bytes, std::size_t max_clusters) {
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  std::size_t pos = 0;
  std::size_t clusters = 0;
  std::size_t cut = bytes.size();
  bool cut_found = false;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t break_state = 0;
  while (pos < bytes.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(data + pos, static_cast<utf8proc_ssize_t>(bytes.size() - pos), &cp);
    if (n < 0) return std::nullopt;
    // A cluster starts at the first code point or wherever utf8proc reports a break. With
    // max_clusters 2 and "ab", no third cluster begins, so the cut stays at the whole text.
    if (!cut_found &&
        (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &break_state))) {
      if (clusters == max_clusters) {
        cut = pos;
        cut_found = true;  // keep going: validity is decided by the whole text
      }
      ++clusters;
    }
    previous = cp;
    pos += static_cast<std::size_t>(n);
  }
  return std::string(bytes.substr(0, cut));
}

}  // namespace quorl::quorl_cli
