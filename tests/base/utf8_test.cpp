/*
 * Exercises the UTF-8 helpers through table-driven cases: validity and lossy rendering,
 * control-character detection, single-character decoding and encoding, and white-space trimming
 * and splitting. Each table pairs an input byte string with the expected result, and SCOPED_TRACE
 * names the failing row. Invalid input is covered alongside valid input throughout, so each test
 * pins down how its helper treats bytes that do not decode.
 */
#include "base/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

// Validity and lossy rendering are checked on the same rows, so every valid input must come back
// from utf8_lossy unchanged. Invalid input gets one replacement per maximal ill-formed subpart: a
// truncated sequence collapses into one, while overlong, surrogate and out-of-range forms give one
// per byte.
TEST(Utf8, ValidityAndLossyRendering) {
  // The replacement bytes that utf8_lossy writes for each ill-formed subpart; the expected strings
  // are built by concatenating it.
  const std::string rep = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"ascii", "/bin/zsh", true, "/bin/zsh"},
      {"NUL is valid", std::string("\0", 1), true, std::string("\0", 1)},
      {"multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"edges of each length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                               "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80" "b", false, "a" + rep + "b"},
      {"truncated 3-byte sequence is one maximal subpart", "a\xE2\x82", false, "a" + rep},
      {"truncated then ascii", "\xE2\x82z", false, rep + "z"},
      {"overlong slash", "\xC0\xAF", false, rep + rep},
      {"overlong 3-byte", "\xE0\x9F\xBF", false, rep + rep + rep},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false, rep + rep + rep + rep},
      {"surrogate", "\xED\xA0\x80", false, rep + rep + rep},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, rep + rep + rep + rep},
      {"0xFF", "sh\xff", false, "sh" + rep},
      // The example of the Unicode standard's section on U+FFFD substitution.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + rep + rep + rep + "b" + rep + "c" + rep + rep + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls run on every row, so a row fails if either helper disagrees with the expected
    // value.
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
  // The two ASCII bytes, the three-byte sequence and 'c' make 2 + 3 + 1 = 6 valid bytes, and the
  // count stops at 0xFF.
  EXPECT_EQ(utf8_valid_prefix_len("ab\xE2\x82\xAC" "c\xFF" "d"), 6u);
}

// has_control_chars judges decoded characters rather than raw bytes. A C1 control counts only as a
// whole two-byte character; the same byte values inside a multi-byte sequence, or standing alone
// as invalid input, are not controls.
TEST(Utf8, ControlCharactersAreC0DelAndC1) {
  struct Case {
    const char* name;
    std::string in;
    bool controls;
  };
  const std::vector<Case> cases = {
      {"plain", "work-1 ~/src", false},
      {"empty", "", false},
      {"printable edges", " ~\xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80", false},
      {"NUL", std::string("a\0b", 3), true},
      {"line feed", "a\nrunning\tpid=1", true},
      {"escape", "\x1B]52;c;Zm9v\x07", true},
      {"unit separator", "\x1F", true},
      {"DEL", "a\x7F", true},
      {"C1 CSI as a character", "a\xC2\x9B" "31m", true},
      {"last C1", "\xC2\x9F", true},
      // Bytes 0x80..0x9F are continuation bytes here, not controls.
      {"multi-byte with continuation bytes in the C1 range", "\xE2\x80\x94\xF0\x9F\x98\x80", false},
      {"lone C1-valued byte is invalid, not a control", "a\x9B" "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_control_chars(c.in), c.controls);
  }
}

// For invalid input decode_utf8 reports the replacement character and, as len, the length of the
// maximal ill-formed subpart, so a caller can step past exactly that many bytes.
TEST(Utf8, DecodesCodePointsAndMeasuresInvalidSubparts) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t len;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9x", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF1\x80\x80\xE1", replacement_char, 3, false},  // valid prefix of 3, then a new lead
      {"\xE1\x80\xC2", replacement_char, 2, false},
      {"\xED\xA0\x80", replacement_char, 1, false},       // A0 is not allowed after ED
      {"\xC2", replacement_char, 1, false},
      {"\x80\x80", replacement_char, 1, false},
  };
  for (const auto& c : cases) {
    // The case bytes are printed escaped, since the raw input may not be readable as a trace name.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Utf8Decoded d = decode_utf8(c.bytes);
    EXPECT_EQ(d.code_point, c.cp);
    EXPECT_EQ(d.len, c.len);
    EXPECT_EQ(d.valid, c.valid);
  }
}

// The code points sit at both ends of each encoded length, and decoding the appended bytes must
// give back the same code point with len equal to the whole string.
TEST(Utf8, AppendEncodesEveryLength) {
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    // The code point is traced as a number, so a failing round trip shows which length boundary
    // broke.
    SCOPED_TRACE(static_cast<unsigned>(cp));
    const Utf8Decoded d = decode_utf8(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, cp);
    EXPECT_EQ(d.len, s.size());
  }
}

// Trimming removes only Unicode white space, and only from the ends. It stops at the first
// character that is not white space, and any invalid byte counts as such, which is why " \xFF \xA0
// " keeps everything between its outer spaces.
TEST(Utf8, TrimWhiteSpaceTakesUnicodeWhiteSpaceFromBothEndsOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only white space", " \t\n\r\v\f", ""},
      {"ascii around", "\n  Bootstrap failed: 5: Input/output error  \n", "Bootstrap failed: 5: Input/output error"},
      {"inner white space kept", " a  b ", "a  b"},
      {"NEL, NBSP, ideographic space", "\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"invalid bytes stop the trimming", " \xFF \xA0 ", "\xFF \xA0"},
      {"NUL is not white space", std::string("\0 ", 2), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.in), c.want);
  }
}

// trim_end_white_space and split_white_space share one white-space rule, so each row checks both.
// Invalid bytes and the zero-width space count as word characters.
TEST(Utf8, TrimEndAndSplitUseTheSameWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string trimmed_end;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", {}},
      {"only white space", " \t\n", "", {}},
      {"leading kept by trim_end", "  Linux x86_64\n", "  Linux x86_64", {"Linux", "x86_64"}},
      {"runs of mixed white space", "a \t\n b\xC2\xA0\xE3\x80\x80" "c", "a \t\n b\xC2\xA0\xE3\x80\x80" "c", {"a", "b", "c"}},
      {"zero-width space joins", "a\xE2\x80\x8B b", "a\xE2\x80\x8B b", {"a\xE2\x80\x8B", "b"}},
      {"invalid bytes are word characters", "\xFF \xA0 ", "\xFF \xA0", {"\xFF", "\xA0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_end_white_space(c.in), c.trimmed_end);
    std::vector<std::string> words;
    // Each piece is copied into an owned string so the result can be compared with the expected
    // vector.
    for (std::string_view w : split_white_space(c.in)) words.emplace_back(w);
    EXPECT_EQ(words, c.words);
  }
}

}  // namespace
}  // namespace quorl::base
