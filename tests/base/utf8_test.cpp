#include "base/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

TEST(Utf8, ValidityAndLossyRendering) {
  const std::string rep = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"ascii", "/bin/zsh", true, "/bin/zsh"},
      {"multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", false, "a" + rep + "b"},
      {"truncated 3-byte sequence is one maximal subpart", "a\xE2\x82", false, "a" + rep},
      {"truncated then ascii", "\xE2\x82z", false, rep + "z"},
      {"overlong slash", "\xC0\xAF", false, rep + rep},
      {"surrogate", "\xED\xA0\x80", false, rep + rep + rep},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, rep + rep + rep + rep},
      {"0xFF", "sh\xff", false, "sh" + rep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

}  // namespace
}  // namespace quorl::base
