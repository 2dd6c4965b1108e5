/*
 * Checks that visible_controls rewrites control bytes as literal \xNN text in lowercase hex, so
 * the terminal prints them instead of acting on them, while tab, LF, backslash and printable UTF-8
 * pass through unchanged.
 */
#include "quorl/visible_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorl::quorl_cli {
namespace {

// A page's text reached the terminal raw: OSC 52 wrote the clipboard, ED
// cleared the screen.
TEST(VisibleControls, ShowsControlsAndLeavesTextAlone) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // CR is escaped though LF is not. A C1 control written as a two-byte character has both bytes
  // escaped, and stray bytes of broken or truncated sequences are escaped one by one. The no-break
  // space is printable and stays.
  const Case cases[] = {
      {"plain text with line feeds and tabs", "a\tb\nc \\ d", "a\tb\nc \\ d"},
      {"printable non-ASCII", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"clipboard write", "\x1B]52;c;Zm9v\x07", "\\x1b]52;c;Zm9v\\x07"},
      {"screen clear and carriage return", "x\x1B[2J\r", "x\\x1b[2J\\x0d"},
      {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7f"},
      {"C1 CSI as a character", "\xC2\x9B" "31m", "\\xc2\\x9b31m"},
      {"lone C1 byte", "a\x9B" "b", "a\\x9bb"},
      {"truncated sequence", "z\xE2\x82", "z\\xe2\\x82"},
      {"U+00A0 is not a control", "\xC2\xA0", "\xC2\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_controls(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorl::quorl_cli
