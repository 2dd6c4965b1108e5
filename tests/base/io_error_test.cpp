/*
 * Checks how IoError reads from an errno value and from a custom text, errno_name_and_description,
 * and where read_to_end stops. It reads one byte past its limit from /dev/zero, but only exactly
 * the limit from a pipe that carries that many bytes and then closes.
 */
#include "base/io_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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

// A bounded read stops just past its limit, even on a source without end.
TEST(IoError, ReadToEndStopsJustPastItsLimit) {
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  // /dev/zero never ends, so the only stop is the limit: 200'000 plus the one byte that shows it
  // was passed.
  const auto endless = read_to_end(zero, 200'000);
  ::close(zero);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->size(), 200'001u);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The writer has its own thread because 70'000 bytes may not fit in the pipe before the reader
  // starts taking them.
  std::thread writer([w = p[1]] {
    const std::string chunk(70'000, 'x');
    (void)write_all(w, {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    ::close(w);
  });
  const auto whole = read_to_end(p[0], 70'000);
  writer.join();
  ::close(p[0]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 70'000u) << "exactly the limit is not past it";
}

}  // namespace
}  // namespace quorl::base
