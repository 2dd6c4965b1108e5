// Log messages built from session output: what is escaped, and that the cut
// at the message capacity never leaves half a character or half an escape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtcore/log.hpp"

namespace quorl::vtcore {
namespace {

std::string escaped(std::string_view prefix, std::string_view text) {
  LogMessage m;
  m.append(prefix);
  m.append_escaped(text);
  return std::string(m.view());
}

TEST(LogMessageTest, EscapesControlsC1AndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"esc\x1b[2J", "esc\\x1b[2J"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b ok \xc2\xa0", "c1 \\xc2\\x9b ok \xc2\xa0"},
      {"bad \xff \xc3\x28 \xe2\x82", "bad \\xff \\xc3( \\xe2\\x82"},
      {"wide \xe7\x95\x8c emoji \xf0\x9f\x98\x80", "wide \xe7\x95\x8c emoji \xf0\x9f\x98\x80"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escaped("", c.in), c.want);
  }
}

TEST(LogMessageTest, CutKeepsCharactersAndEscapesWhole) {
  const std::size_t cap = LogMessage::capacity;
  // Three bytes of room left: a 4-byte escape does not fit, nor does a
  // 4-byte character; a 3-byte one does.
  const std::string fill(cap - 3, 'x');
  EXPECT_EQ(escaped(fill, "\x01"), fill);
  EXPECT_EQ(escaped(fill, "\xf0\x9f\x98\x80"), fill);
  EXPECT_EQ(escaped(fill, "\xe7\x95\x8c\xe7\x95\x8c"), fill + "\xe7\x95\x8c");
  EXPECT_EQ(escaped(fill, "ab\x01"), fill + "ab");
  EXPECT_EQ(escaped(std::string(cap - 5, 'x'), "\xc2\x9b"), std::string(cap - 5, 'x'));
  EXPECT_EQ(escaped("", std::string(1000, 'y')).size(), cap);
}

TEST(LogMessageTest, Numbers) {
  LogMessage m;
  m.append_decimal(0);
  m.append(' ');
  m.append_decimal(65535);
  m.append(' ');
  m.append_hex(0x9b);
  m.append(' ');
  m.append_hex(3);
  EXPECT_EQ(m.view(), "0 65535 9b 3");
}

}  // namespace
}  // namespace quorl::vtcore
