/*
 * Checks that grapheme_prefix keeps at most max_clusters extended grapheme clusters from the start
 * of the bytes, and returns nullopt when the input is not valid UTF-8.
 */
#include "quorl/text_preview.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorl::quorl_cli {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::size_t max_clusters;
  std::optional<std::string> want;
};

TEST(GraphemePrefix, CutsAtClusterBoundariesAndRejectsInvalidUtf8) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string flag_fr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::string flag_de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  // A cut never splits a cluster: a base with a combining accent, CR LF, a pair of regional
  // indicators, and a joiner sequence each count as one. Validity covers the whole input, not just
  // the kept prefix, so "aaa\xFF" fails even with a cut of 1. NUL counts as valid, while
  // truncated, surrogate, overlong and above-U+10FFFF sequences do not.
  const Case cases[] = {
      {"empty", "", 500, ""},
      {"shorter than the cut", "abc", 500, "abc"},
      {"plain cut", "abcdef", 2, "ab"},
      {"combining accent stays with its base", "e\xCC\x81x", 1, "e\xCC\x81"},
      {"CR LF is one cluster", "\r\nx", 1, "\r\n"},
      {"flags pair regional indicators", flag_fr + flag_de, 1, flag_fr},
      {"zero-width joiner sequence", family + "x", 1, family},
      {"NUL is valid", std::string("a\0b", 3), 5, std::string("a\0b", 3)},
      {"invalid byte after the cut", "aaa\xFF", 1, std::nullopt},
      {"truncated sequence", "a\xC3", 5, std::nullopt},
      {"surrogate", "\xED\xA0\x80", 5, std::nullopt},
      {"overlong", "\xC0\xAF", 5, std::nullopt},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grapheme_prefix(c.bytes, c.max_clusters), c.want);
  }
}

}  // namespace
}  // namespace quorl::quorl_cli
