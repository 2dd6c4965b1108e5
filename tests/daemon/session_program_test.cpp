// What a session's program starts with, through the real daemon socket and real ptys:
// its descriptors, session, environment and descriptor limit, the login shell, and
// spawn failures that leave nothing behind.
#include "daemon/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/login_shell.hpp"
#include "proto/control.hpp"
#include "proto/debug_text.hpp"
#include "sessions_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "../proto/control_print.hpp"

namespace quorl::daemon {
namespace {

using proto::control::ControlMsg;
using test::Sessions;
using test::argv_spec;

// Starts one session whose program only sleeps, then reads /proc to check what that program was
// given: its descriptors, its session and controlling terminal, its argv and environment, the
// session thread's name, and that a kill gives back every thread and descriptor the session took.
TEST_F(Sessions, ProgramDescriptorsSessionAndEnvironment) {
  const test::TempDir dir;
  // Found only through the session's own PATH, not the daemon's.
  const auto sleep_path = std::filesystem::canonical("/bin/sleep");
  // The link's directory comes first only in the spec's PATH, so the program can be found only
  // through that PATH, and cmdline[0] must show the name as given, "qsleep", not the link's
  // target.
  std::filesystem::create_symlink(sleep_path, dir.path() / "qsleep");
  // The session thread named below is found under /proc/self/task, so the daemon runs in this
  // process and its environment is this process's: QUORL_TEST_DAEMON_VAR must reach the program,
  // and QUORL_SURFACE_ID must not, even though the spec sets it too.
  const test::ScopedEnv daemon_surface("QUORL_SURFACE_ID", "from-daemon");
  const test::ScopedEnv daemon_var("QUORL_TEST_DAEMON_VAR", "kept");
  auto control = daemon_.client();
  // A descriptor of the daemon without close-on-exec still stays out of the program.
  const base::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  // Both counts are taken before the session exists; after the kill they must come back to exactly
  // these values.
  const auto threads = test::count_entries("/proc/self/task");
  const auto fds = test::count_entries("/proc/self/fd");

  const std::string id = "environment-check";
  auto spec = argv_spec(id, {"qsleep", "1000"});
  // "A" is given twice and must arrive once, with the later value, 3. QUORL_SESSION_ID "fake" must
  // be replaced by the session's id. The other two QUORL_ names must be dropped even when the spec
  // itself sets them.
  spec.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"},
              {"A", "1"},
              {"B", "2"},
              {"A", "3"},
              {"QUORL_SURFACE_ID", "x"},
              {"QUORL_SESSION_ID", "fake"},
              {"QUORL_SECURE_INPUT_SOCKET", "y"}};
  const auto created = control.request(ControlMsg::New{.spec = spec});
  const auto* ok = created.get_if<ControlMsg::NewOk>();
  ASSERT_NE(ok, nullptr) << proto::control::debug_text(created);
  const auto pid = static_cast<pid_t>(ok->info.pid);

  // Exactly 0, 1 and 2, all on the session's pty (once the program's own
  // start-up, which opens and closes locale files, is over).
  std::map<int, std::string> fd_map;
  // Polled, because the program opens and closes locale files during its start-up; a single early
  // look could see more than three descriptors.
  test::eventually([&] {
    fd_map = test::proc_fds(pid);
    return fd_map.size() == 3;
  });
  ASSERT_EQ(fd_map.size(), 3u) << [&] {
    std::string all;
    for (const auto& [fd, target] : fd_map) all += std::to_string(fd) + " -> " + target + "\n";
    return all;
  }();
  // An ordered map holding three distinct keys whose first is 0 and last is 2 can only hold 0, 1
  // and 2.
  EXPECT_EQ(fd_map.begin()->first, 0);
  EXPECT_EQ(fd_map.rbegin()->first, 2);
  const std::string pts = fd_map.at(0);
  EXPECT_TRUE(pts.starts_with("/dev/pts/")) << pts;
  EXPECT_EQ(fd_map.at(1), pts);
  EXPECT_EQ(fd_map.at(2), pts);
  // It leads its own session and process group, with that pty as its terminal.
  const auto stat = test::proc_stat_after_comm(pid);
  ASSERT_GT(stat.size(), 4u);
  EXPECT_EQ(stat[2], std::to_string(pid));
  EXPECT_EQ(stat[3], std::to_string(pid));
  struct stat pts_stat {};
  ASSERT_EQ(::stat(pts.c_str(), &pts_stat), 0);
  EXPECT_EQ(std::stoul(stat[4]), static_cast<unsigned long>(pts_stat.st_rdev));
  EXPECT_EQ(test::proc_list(pid, "cmdline").at(0), "qsleep");

  std::map<std::string, std::vector<std::string>> env;
  // Each entry is split at its first '=', and values are gathered per name, so a duplicated
  // variable would appear here as two values, not one.
  for (const auto& var : test::proc_list(pid, "environ")) {
    const auto eq = var.find('=');
    env[var.substr(0, eq)].push_back(var.substr(eq + 1));
  }
  using Values = std::vector<std::string>;
  EXPECT_EQ(env["A"], Values{"3"});
  EXPECT_EQ(env["B"], Values{"2"});
  EXPECT_EQ(env["QUORL_SESSION_ID"], Values{id});
  EXPECT_EQ(env["QUORL_TEST_DAEMON_VAR"], Values{"kept"});
  EXPECT_EQ(env["PATH"], Values{dir.path().string() + ":/usr/bin:/bin"});
  EXPECT_FALSE(env.contains("QUORL_SURFACE_ID"));
  EXPECT_FALSE(env.contains("QUORL_SECURE_INPUT_SOCKET"));

  // The session thread carries the id in its name, cut to 15 bytes.
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    named = named || test::read_text_file(task.path() / "comm") == "session-environ\n";
  }
  EXPECT_TRUE(named);

  EXPECT_EQ(control.request(ControlMsg::Kill{.id = id}), ControlMsg(ControlMsg::KillOk{}));
  // Nothing of the session stays in the daemon: its thread, pty, pipes.
  EXPECT_TRUE(test::eventually([&] {
    return test::count_entries("/proc/self/task") == threads && test::count_entries("/proc/self/fd") == fds;
  })) << "threads " << test::count_entries("/proc/self/task") << " (was " << threads << "), fds "
      << test::count_entries("/proc/self/fd") << " (was " << fds << ")";
}

// A relative PATH entry is found from the session's working directory. With
// a relative working directory too, the path found was relative and ran again
// from inside that directory: another program than the one found.
TEST_F(Sessions, RelativePathEntriesAreFoundFromARelativeWorkingDirectory) {
  const test::TempDir dir;
  const auto program = [&](const std::filesystem::path& at, const std::string& says) {
    std::filesystem::create_directories(at.parent_path());
    // Each script records which copy ran, then execs sleep so the session stays alive until it is
    // killed.
    test::write_file(at, "#!/bin/sh\necho " + says + " > '" + (dir.path() / "ran").string() + "'\nexec sleep 1000\n");
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  };
  program(dir.path() / "sub" / "qprog", "found");
  program(dir.path() / "sub" / "sub" / "qprog", "other");
  const auto before = std::filesystem::current_path();
  // The working directory is process-wide, so the daemon resolves "sub" against dir; the old
  // directory is restored right after the request, before any assertion can end the test early.
  std::filesystem::current_path(dir.path());
  auto control = daemon_.client();
  auto spec = argv_spec("relative", {"qprog"});
  // With cwd "sub" and PATH ".", the right program is dir/sub/qprog. A relative result such as
  // "sub/qprog", run again after the change into sub, would run dir/sub/sub/qprog, which writes
  // "other".
  spec.cwd = "sub";
  spec.env = {{"PATH", ".:/usr/bin:/bin"}};
  const auto created = control.request(ControlMsg::New{.spec = spec});
  std::filesystem::current_path(before);
  ASSERT_EQ(created.kind(), ControlMsg::Kind::NewOk) << proto::control::debug_text(created);
  EXPECT_TRUE(test::eventually([&] { return test::read_text_file(dir.path() / "ran") == "found\n"; }))
      << test::read_text_file(dir.path() / "ran");
  EXPECT_EQ(control.request(ControlMsg::Kill{.id = "relative"}), ControlMsg(ControlMsg::KillOk{}));
}

// Each bad spec must come back as a spawn-failed error with the exact message, leave no zombie
// child, register no session and keep no extra thread.
TEST_F(Sessions, SpawnFailuresLeaveNothingBehind) {
  const test::TempDir dir;
  test::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    proto::control::SessionSpec spec;
    std::string msg;
  };
  auto with_cwd = [](proto::control::SessionSpec s, std::string cwd) {
    s.cwd = std::move(cwd);
    return s;
  };
  auto with_env = [](proto::control::SessionSpec s, std::string name, std::string value) {
    s.env = {{std::move(name), std::move(value)}};
    return s;
  };
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would
  // stop at it.
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"missing cwd", with_cwd(argv_spec("f", {"/bin/sh"}), dir.path() / "missing"),
       "spawn \"/bin/sh\" failed: No such file or directory (os error 2)"},
      {"program not on PATH", argv_spec("f", {"no-such-program-here"}),
       "spawn \"no-such-program-here\" failed: No such file or directory (os error 2)"},
      {"program not executable", argv_spec("f", {(dir.path() / "not-executable").string()}),
       "spawn " + proto::control::quote_text((dir.path() / "not-executable").string()) +
           " failed: Permission denied (os error 13)"},
      {"NUL in an argument", argv_spec("f", {"/bin/sh", "-c", nul}),
       "spawn \"/bin/sh\" failed: nul byte found in provided data"},
      {"NUL in the program", argv_spec("f", {nul}), "spawn \"a\\0b\" failed: nul byte found in provided data"},
      {"NUL in an environment value", with_env(argv_spec("f", {"/bin/sh"}), "X", nul),
       "spawn \"/bin/sh\" failed: nul byte found in provided data"},
      {"NUL in an environment name", with_env(argv_spec("f", {"/bin/sh"}), nul, "x"),
       "spawn \"/bin/sh\" failed: nul byte found in provided data"},
      {"NUL in the cwd", with_cwd(argv_spec("f", {"/bin/sh"}), "/tmp/" + nul),
       "spawn \"/bin/sh\" failed: nul byte found in provided data"},
  };
  auto client = daemon_.client();
  const auto threads = test::count_entries("/proc/self/task");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.request(ControlMsg::New{.spec = c.spec}),
              ControlMsg(ControlMsg::Err{.code = "spawn-failed", .msg = c.msg}));
    // Checked after every case, so a child left unreaped by any single failure shows up under that
    // case's trace.
    EXPECT_TRUE(test::zombie_children().empty());
  }
  // An empty list means none of the failed specs left a session registered.
  EXPECT_EQ(client.request(ControlMsg::ListAll{}), ControlMsg(ControlMsg::ListAllOk{}));
  EXPECT_EQ(test::count_entries("/proc/self/task"), threads);
}

TEST_F(Sessions, NoArgvRunsTheShellAsALoginShell) {
  const auto record = login_shell::lookup_passwd(::getuid());
  // Skipped both when the lookup fails and when it succeeds but finds no record for this user.
  if (!record || !*record) GTEST_SKIP() << "a login shell needs a password-database record for this user";
  const test::ScopedEnv shell("SHELL", "/bin/sh");
  auto control = daemon_.client();
  // No argv and an empty one both start the login shell.
  for (const bool empty_argv : {false, true}) {
    SCOPED_TRACE(empty_argv ? "empty argv" : "no argv");
    const test::TempDir home;
    test::write_file(home.path() / ".profile", "echo ran > \"$HOME/profile-ran\"\n");
    proto::control::SessionSpec spec;
    spec.id = empty_argv ? "login-empty" : "login-none";
    if (empty_argv) spec.argv = std::vector<std::string>{};
    spec.env = {{"HOME", home.path().string()}};
    spec.cols = 80;
    spec.rows = 24;
    const auto created = control.request(ControlMsg::New{.spec = spec});
    const auto* ok = created.get_if<ControlMsg::NewOk>();
    ASSERT_NE(ok, nullptr) << proto::control::debug_text(created);
    const auto pid = static_cast<pid_t>(ok->info.pid);
    // The shell reads .profile from the HOME given in the spec, so the file it writes shows the
    // shell ran as a login shell.
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(home.path() / "profile-ran"); }));
    // bash replaced itself with the shell, a dash before its name.
    EXPECT_TRUE(test::eventually([&] {
      const auto argv = test::proc_list(pid, "cmdline");
      return !argv.empty() && argv[0].starts_with("-") && argv[0].ends_with("sh");
    })) << test::proc_list(pid, "cmdline").at(0);
    EXPECT_EQ(control.request(ControlMsg::Kill{.id = spec.id}), ControlMsg(ControlMsg::KillOk{}));
  }
}

// Calls spawn_session directly, without the daemon socket, so the limit handed to Shared::create
// is the only place the child's limit can come from.
TEST(SpawnSession, ChildGetsTheDescriptorLimitTheDaemonStartedWith) {
  const test::TempDir dir;
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  // The soft limit is capped at 1000 so that it differs from a larger current one: with a current
  // soft limit of 1048576, the child must report 1000.
  const rlimit original{.rlim_cur = std::min<rlim_t>(ours.rlim_cur, 1000), .rlim_max = ours.rlim_max};
  auto shared = state::Shared::create(dir.path(), false, original);
  ASSERT_TRUE(shared.has_value());
  auto entry = session::spawn_session(*shared, argv_spec("limits", {"/bin/sleep", "1000"}));
  ASSERT_TRUE(entry.has_value()) << entry.error();
  const auto pid = static_cast<pid_t>(entry->pid);
  std::string line;
  std::istringstream limits(test::read_text_file("/proc/" + std::to_string(pid) + "/limits"));
  // Skips lines up to "Max open files"; after that label the first two fields are the soft and
  // hard limits.
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(original.rlim_cur));
  // Dropped unsent: the thread still reaps its killed child.
  ASSERT_EQ(::killpg(pid, SIGKILL), 0);
  // Assigning an error drops the session entry without sending it anywhere; /proc/<pid> stays
  // while the child is an unreaped zombie, so its going away shows that the child was reaped.
  entry = unexpected(std::string("dropped"));
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace quorl::daemon
