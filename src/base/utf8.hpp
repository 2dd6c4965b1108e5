// UTF-8 checks and decoding on raw byte strings: validity, code points, and the
// lossy rendering used when a path or value of unknown encoding is shown in a
// message. Invalid input is measured in maximal subparts (the Unicode practice:
// one U+FFFD per subpart).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::base {

inline constexpr char32_t replacement_char = U'\uFFFD';

struct Utf8Decoded {
  char32_t code_point;  // replacement_char when !valid
  std::size_t len;      // bytes consumed: the sequence, or the maximal invalid subpart (>= 1)
  bool valid;
};

// Decodes the code point at the front of `bytes`, which must not be empty.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
Utf8Decoded decode_utf8(std::string_view bytes) noexcept;

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t utf8_valid_prefix_len(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return utf8_valid_prefix_len(bytes) == bytes.size();
}

// Whether `text` holds a C0 control (below U+0020), DEL or a C1 control
// (U+0080..U+009F). Such characters in a name move the cursor or start escape
// sequences wherever the name is printed. Invalid sequences are not controls.
bool has_control_chars(std::string_view text) noexcept;

// Each maximal invalid subsequence becomes U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// `text` without the Unicode white space (the White_Space property) at either
// end. Invalid sequences are not white space and stop the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;
// `text` without the white space at its end.
std::string_view trim_end_white_space(std::string_view text) noexcept;
// The words of `text`: its maximal runs without white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// Writes the UTF-8 form of a Unicode scalar value to out[0..3]; returns its length.
std::size_t encode_utf8(char32_t code_point, char* out) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quorl::base
