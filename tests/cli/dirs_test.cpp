// The default directories under HOME, the socket path, and the test whether a
// pair of directories is the default pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cli/daemon_client/dirs.hpp"
#include "support/scoped_env.hpp"

namespace quorl::quorl_session::commands {
namespace {

using std::filesystem::path;

// HOME is used as given: a trailing slash is not doubled, an empty HOME yields relative
// directories, and a relative HOME stays relative.
TEST(DirsTest, DefaultsComeFromHomeAsGiven) {
  struct Case {
    const char* home;
    const char* runtime;
    const char* state;
  };
  for (const Case& c : {Case{"/home/u", "/home/u/.quorl/run", "/home/u/.quorl/state"},
                        Case{"/home/u/", "/home/u/.quorl/run", "/home/u/.quorl/state"},
                        Case{"", ".quorl/run", ".quorl/state"},
                        Case{"rel", "rel/.quorl/run", "rel/.quorl/state"}}) {
    SCOPED_TRACE(c.home);
    quorl::test::ScopedEnv home("HOME", c.home);
    // nullopt means no option was given, so the directory under HOME is used.
    EXPECT_EQ(resolve_runtime_dir(std::nullopt).value().native(), c.runtime);
    EXPECT_EQ(resolve_state_dir(std::nullopt).value().native(), c.state);
    // The socket is sessiond.sock inside the runtime directory, e.g. "/home/u/" gives
    // "/home/u/.quorl/run/sessiond.sock".
    EXPECT_EQ(socket_path(std::nullopt).value().native(), std::string(c.runtime) + "/sessiond.sock");
    // The default pair resolves whenever HOME is set, even to the empty string.
    const auto root = default_session_root();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->runtime_dir.native(), c.runtime);
    EXPECT_EQ(root->state_dir.native(), c.state);
  }
}

TEST(DirsTest, OptionsWinAndAreTakenAsGiven) {
  quorl::test::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(socket_path(path("r")).value().native(), "r/sessiond.sock");
  // A trailing slash on the option is not doubled: "r/" gives "r/sessiond.sock".
  EXPECT_EQ(socket_path(path("r/")).value().native(), "r/sessiond.sock");
  // Options are neither made absolute nor normalised; "../x" stays as written.
  EXPECT_EQ(resolve_runtime_dir(path("../x")).value().native(), "../x");
  EXPECT_EQ(resolve_state_dir(path("/s")).value().native(), "/s");
}

TEST(DirsTest, MissingHomeFailsOnlyWhereADefaultIsNeeded) {
  // nullptr unsets HOME for the length of this test.
  quorl::test::ScopedEnv home("HOME", nullptr);
  // Each resolver that needs a default, default_home_subdir included, fails with the same message.
  for (const auto& result : {resolve_runtime_dir(std::nullopt), resolve_state_dir(std::nullopt),
                             socket_path(std::nullopt), default_home_subdir("bin")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "HOME must be set to resolve the default quorl-session directories");
  }
  // With an explicit directory HOME is never read, so these succeed while it is unset.
  EXPECT_EQ(socket_path(path("/r")).value().native(), "/r/sessiond.sock");
  EXPECT_EQ(resolve_state_dir(path("/s")).value().native(), "/s");
  EXPECT_FALSE(default_session_root().has_value());
}

TEST(DirsTest, SamePathComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The comparison is lexical, component by component. Repeated slashes, a trailing slash and "."
  // components after the first are ignored. A ".." is not collapsed, case matters, and a relative
  // path never equals an absolute one.
  const Case cases[] = {
      {"/home/u/.quorl/run", "/home/u/.quorl/run", true},
      {"/home/u/.quorl/run/", "/home/u/.quorl/run", true},
      {"/home//u///.quorl/run", "/home/u/.quorl/run", true},
      {"//home/u", "/home/u", true},
      {"/home/./u/.", "/home/u", true},
      {"a/./b", "a/b", true},
      {"./a", "./a/", true},
      {"./a", "a", false},  // a leading "." is a component
      {"/home/u/../u", "/home/u", false},
      {"/Home/u", "/home/u", false},
      {"home/u", "/home/u", false},
      {"/home/u/x", "/home/u", false},
      {"", "", true},
      {"", ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path_components(path(c.a), path(c.b)), c.same);
    // Both orders are checked, so the relation must be symmetric for every case.
    EXPECT_EQ(same_path_components(path(c.b), path(c.a)), c.same);
  }
}

TEST(DirsTest, UsesDefaultSessionRoot) {
  const SessionRoot defaults{.runtime_dir = "/home/u/.quorl/run",
                             .state_dir = "/home/u/.quorl/state"};
  struct Case {
    const char* name;
    std::optional<path> runtime;
    std::optional<path> state;
    bool want;
  };
  // A missing option counts as the default; a given option must match the default component by
  // component, under the rules of the previous test.
  const Case cases[] = {
      {"no options", std::nullopt, std::nullopt, true},
      {"both named", path("/home/u/.quorl/run"), path("/home/u/.quorl/state"), true},
      {"trailing slash", path("/home/u/.quorl/run/"), std::nullopt, true},
      {"doubled slash", path("/home/u//.quorl/run"), path("/home/u/.quorl//state/"), true},
      {"through ..", path("/home/u/x/../.quorl/run"), std::nullopt, false},
      {"other state", std::nullopt, path("/tmp/state"), false},
      {"other runtime", path("/tmp/run"), std::nullopt, false},
      {"relative", path("home/u/.quorl/run"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uses_default_session_root(c.runtime, c.state, defaults), c.want);
  }
}

TEST(DirsTest, SymlinkToTheDefaultIsNotTheDefault) {
  // The comparison never consults the file system, even where the link exists.
  const path dir = std::filesystem::temp_directory_path() /
                   ("quorl-dirs-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const SessionRoot defaults{.runtime_dir = dir / "real", .state_dir = dir / "state"};
  // On disk the link leads to the default runtime directory, yet it compares unequal, because only
  // the components of the path are compared.
  EXPECT_FALSE(uses_default_session_root(dir / "link", std::nullopt, defaults));
  // Appending "" adds a trailing slash, which the comparison ignores.
  EXPECT_TRUE(uses_default_session_root(dir / "real" / "", std::nullopt, defaults));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorl::quorl_session::commands
