#include "base/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

TEST(IoError, Texts) {
  EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EAGAIN).kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer").to_string(),
            "failed to fill whole buffer");
  EXPECT_EQ(errno_name_and_description(ENOBUFS), "ENOBUFS: No buffer space available");
}

}  // namespace
}  // namespace quorl::base
