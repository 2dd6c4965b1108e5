/*
 * Validates, decodes and encodes UTF-8 one sequence at a time, and uses that to trim and split
 * text on Unicode white space and to make any byte string valid. decode_utf8 is the single
 * decoder. The scanning functions advance by the length it returns, which for a bad sequence is
 * the bytes before the offending one, so every scan moves forward and resynchronises at the first
 * byte that broke a sequence.
 */
#include "base/utf8.hpp"

namespace quorl::base {

namespace {

// Allowed range of the second byte after each lead byte (the later bytes are
// always 80..BF); this is what rules out overlong forms, surrogates and code
// points above U+10FFFF.
struct Lead {
  // A second byte outside this range ends the sequence as invalid.
  unsigned char second_lo, second_hi;
  // Total bytes in the sequence, lead byte included.
  std::size_t len;
  char32_t bits;  // value bits the lead byte contributes
};

constexpr bool lead_of(unsigned char b, Lead& out) noexcept {
  // C0 and C1 are not leads because they could only start overlong two-byte forms. ED allows only
  // 80..9F next, which excludes the surrogates, and F4 allows only 80..8F, which caps code points
  // at U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) out = {0x80, 0xBF, 2, char32_t(b & 0x1F)};
  else if (b == 0xE0) out = {0xA0, 0xBF, 3, 0};
  else if (b == 0xED) out = {0x80, 0x9F, 3, 0xD};
  else if (b >= 0xE1 && b <= 0xEF) out = {0x80, 0xBF, 3, char32_t(b & 0x0F)};
  else if (b == 0xF0) out = {0x90, 0xBF, 4, 0};
  else if (b >= 0xF1 && b <= 0xF3) out = {0x80, 0xBF, 4, char32_t(b & 0x07)};
  else if (b == 0xF4) out = {0x80, 0x8F, 4, 4};
  else return false;
  return true;
}

}  // namespace

Utf8Decoded decode_utf8(std::string_view s) noexcept {
  // The view must not be empty; every caller here decodes only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  Lead lead{};
  if (!lead_of(b0, lead)) return {replacement_char, 1, false};
  char32_t cp = lead.bits;
  for (std::size_t i = 1; i < lead.len; ++i) {
    // A truncated or broken sequence reports i bytes, so the byte that failed is decoded next.
    // With E2 41, the length is 1 and 'A' follows.
    if (i >= s.size()) return {replacement_char, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? lead.second_lo : 0x80;
    const unsigned char hi = i == 1 ? lead.second_hi : 0xBF;
    if (b < lo || b > hi) return {replacement_char, i, false};
    // Example: E2 82 AC starts from bits 0x2, becomes 0x82 after 82, then (0x82 << 6) | 0x2C =
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, lead.len, true};
}

// Returns the byte count up to the first invalid sequence, or the whole length when every sequence
// is valid.
std::size_t utf8_valid_prefix_len(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case of everything this checks.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8(s.substr(i));
    if (!d.valid) break;
    i += d.len;
  }
  return i;
}

bool has_control_chars(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8(s.substr(i));
    // Catches C1 controls, which are encoded C2 80 through C2 9F. Invalid bytes are skipped, not
    // counted as controls.
    if (d.valid && d.code_point >= 0x80 && d.code_point <= 0x9F) return true;
    i += d.len;
  }
  return false;
}

// out must have room for four bytes. U+00E9 gives C3 A9, since 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80
// | 0x29 = 0xA9.
std::size_t encode_utf8(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

namespace {

// The code points with the White_Space property (Unicode PropList.txt).
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  // Forward decoding keeps invalid bytes from being mistaken for the tail of a
  // white-space character; the end of the last non-space character is kept.
  std::size_t begin = text.size();
  // begin stays at text.size() until a non-space is seen; end is the byte just past the last
  // non-space so far. For "  a b " this gives begin 2 and end 5, which is "a b".
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded d = decode_utf8(text.substr(pos));
    if (!d.valid || !is_white_space(d.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.len;
    }
    pos += d.len;
  }
  // All white space, or empty: returns an empty view at the end of text.
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return text.substr(0, 0);
  // Leading white space is kept; the cut falls where the trimmed view ends inside text.
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_begin = text.size();  // text.size(): not inside a word
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded d = decode_utf8(text.substr(pos));
    // Invalid bytes count as word characters, so they never split a word.
    const bool space = d.valid && is_white_space(d.code_point);
    if (space && word_begin != text.size()) {
      words.push_back(text.substr(word_begin, pos - word_begin));
      word_begin = text.size();
    } else if (!space && word_begin == text.size()) {
      word_begin = pos;
    }
    pos += d.len;
  }
  if (word_begin != text.size()) words.push_back(text.substr(word_begin));
  return words;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t ok = utf8_valid_prefix_len(s);
    out.append(s.substr(0, ok));
    s.remove_prefix(ok);
    if (s.empty()) break;
    append_utf8(out, replacement_char);
    // Each invalid sequence, as decode_utf8 measures it, becomes one replacement_char. E2 82 41
    // decodes as a 2-byte failure and gives one replacement followed by "A".
    s.remove_prefix(decode_utf8(s).len);
  }
  return out;
}

}  // namespace quorl::base
