// The pieces of `remote-install` that its end-to-end test cannot reach: the
// process runner's refusal of an empty vector and how remote output is shown.
#include "cli/commands/remote_install.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorl::quorl_session::commands {
namespace {

TEST(RemoteInstall, EmptyArgvIsRefusedBeforeAnythingRuns) {
  const auto out = run_process({}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), base::IoErrorKind::InvalidInput);
  EXPECT_EQ(out.error().to_string(), "empty argv given to ProcessRunner");

  ProcessRunner runner;
  const auto with_file = runner.run_with_stdin_file({}, "/dev/null");
  ASSERT_FALSE(with_file);
  EXPECT_EQ(with_file.error().to_string(), "empty argv given to ProcessRunner");
}

TEST(RemoteInstall, RemoteOutputIsShownLossilyWithoutTrailingWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"trailing only", "  ssh: refused\r\n\n", "  ssh: refused"},
      {"invalid bytes replaced", "bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
      {"all white space", " \n\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorl::quorl_session::commands
