// The LaunchAgent installer against a temporary HOME: the install lock, the
// executable copy, the property list byte for byte, and the launchctl calls,
// run through the stand-in `launchctl` (tests/fixtures), which also starts the
// job from the property list as launchd would.
#include "cli/daemon_client/launch_agent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorl::quorl_session::launch_agent {
namespace {

using std::filesystem::path;
using test::mode_of;
using test::read_file;
using test::write_file;

// A temporary HOME with the stand-in first on PATH, its state inside HOME.
class LaunchAgentTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so tmp_ exists before HOME points at it. PATH
  // puts the fixtures directory first, so its launchctl is found before any other. Both
  // LAUNCHCTL_STANDIN variables are unset, so values in the outer environment cannot change how
  // that launchctl behaves.
  LaunchAgentTest()
      : home_env_("HOME", tmp_.path().c_str()),
        path_env_("PATH", (std::string(QUORL_FIXTURES_DIR) + ":" + std::getenv("PATH")).c_str()),
        fail_env_("LAUNCHCTL_STANDIN_FAIL", nullptr),
        standin_env_("LAUNCHCTL_STANDIN_DIR", nullptr) {}

  path home() const { return tmp_.path(); }
  // Where the fixture launchctl keeps calls.log; it sits under the temporary HOME, so each test
  // starts with no recorded calls.
  path standin_dir() const { return home() / ".launchctl-standin"; }
  // Used to build the expected domain and service names, "gui/<uid>" and
  // "gui/<uid>/com.quorl.sessiond".
  std::string uid_text() const { return std::to_string(::getuid()); }

  LaunchAgentInstaller<> installer() {
    // EXPECT is used instead of ASSERT because ASSERT only works in functions that return void.
    auto made = LaunchAgentInstaller<>::system();
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }

  // The stand-in's record: one JSON array per call.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // A log that does not exist yields an empty list, meaning no call has been made.
    std::ifstream in(standin_dir() / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A stand-in for the program being installed, with a modification time that
  // has nanoseconds.
  path make_executable(const std::string& body, long nsec = 123456789) {
    const path exe = home() / "build" / "quorl-session";
    std::filesystem::create_directories(exe.parent_path());
    write_file(exe, body);
    ::chmod(exe.c_str(), 0755);
    // Access and modification times share the given nanoseconds, so a test can see whether the
    // installed copy kept the source's time at full precision.
    const timespec times[2] = {{1700000000, nsec}, {1700000000, nsec}};
    EXPECT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
    return exe;
  }

  // The installer of this HOME with its lock held, and the default pair under it.
  void take_lock() {
    // agent is replaced before the lock is taken, so the held lock belongs to this installer.
    agent = installer();
    auto taken = agent.lock();
    ASSERT_TRUE(taken) << taken.error().to_string();
    // Kept in the fixture so the lock stays held for the rest of the test; install_files and the
    // launchctl methods all take it as an argument.
    lock.emplace(std::move(*taken));
  }

  // Declared before the ScopedEnv members because home_env_ reads its path while it is
  // constructed.
  test::TempDir tmp_;
  test::ScopedEnv home_env_;
  test::ScopedEnv path_env_;
  test::ScopedEnv fail_env_;
  test::ScopedEnv standin_env_;

 public:
  LaunchAgentInstaller<> agent;
  std::optional<InstallLock> lock;
  // The default runtime and state directories under HOME; they can use home() because tmp_ is
  // initialised earlier.
  const path run = home() / ".quorl" / "run";
  const path state = home() / ".quorl" / "state";
};

// A failed stat is only recorded, and the zeroed struct is returned.
struct stat stat_of(const path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Builds the exact expected bytes. Callers pass paths already escaped, and pass the log path
// separately so tests can give its escaped form.
std::string expected_plist(const std::string& exe, const std::string& run, const std::string& state,
                           const std::string& log) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.quorl.sessiond</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" + exe + "</string>\n"
         "        <string>--runtime-dir</string>\n"
         "        <string>" + run + "</string>\n"
         "        <string>--state-dir</string>\n"
         "        <string>" + state + "</string>\n"
         "        <string>daemon</string>\n"
         "        <string>--foreground</string>\n"
         "        <string>--adopt-existing</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <false/>\n"
         "    <key>KeepAlive</key>\n"
         "    <false/>\n"
         "    <key>SoftResourceLimits</key>\n"
         "    <dict>\n"
         "        <key>NumberOfFiles</key>\n"
         "        <integer>4096</integer>\n"
         "    </dict>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" + log + "</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" + log + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// Only &, < and > are replaced; quotes and apostrophes stay. An existing entity is escaped again,
// so "&amp;" becomes "&amp;amp;".
TEST(LaunchAgentText, XmlEscapeReplacesOnlyTheThreeMarkupCharacters) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"", ""}, Case{"/home/u", "/home/u"}, Case{"a&b", "a&amp;b"},
                        Case{"&amp;", "&amp;amp;"}, Case{"<x>", "&lt;x&gt;"},
                        Case{"\"it's\"", "\"it's\""}, Case{"&<>&", "&amp;&lt;&gt;&amp;"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xml_escape(c.in), c.want);
  }
}

TEST(LaunchAgentText, PropertyListEscapesPathsAndRendersInvalidBytesAsReplacement) {
  // The log path is the state directory plus "/daemon.log", escaped like the other paths.
  EXPECT_EQ(property_list_text("/h/a&b/.quorl/bin/quorl-session", "/h/a&b/.quorl/run", "/h/\"q\"/<s>"),
            expected_plist("/h/a&amp;b/.quorl/bin/quorl-session", "/h/a&amp;b/.quorl/run", "/h/\"q\"/&lt;s&gt;",
                           "/h/\"q\"/&lt;s&gt;/daemon.log"));
  // A byte that is not valid UTF-8 is rendered as U+FFFD, whose UTF-8 bytes are EF BF BD, so the
  // list stays valid UTF-8.
  EXPECT_EQ(property_list_text("/x/quorl-session", "/r\xff", "/s"),
            expected_plist("/x/quorl-session", "/r\xEF\xBF\xBD", "/s", "/s/daemon.log"));
}

TEST(LaunchAgentText, NamesOfTheDomainAndTheService) {
  EXPECT_EQ(gui_domain_target(501), "gui/501");
  EXPECT_EQ(service_name(0), "gui/0/com.quorl.sessiond");
}

TEST_F(LaunchAgentTest, SystemInstallerLivesUnderHomeAndTouchesNothing) {
  // Building the installer only computes paths from HOME; the empty HOME shows that nothing is
  // created until lock or install_files runs.
  const auto made = installer();
  EXPECT_EQ(made.agents_dir, home() / "Library" / "LaunchAgents");
  EXPECT_EQ(made.bin_dir, home() / ".quorl" / "bin");
  EXPECT_EQ(made.uid, ::getuid());
  EXPECT_EQ(made.plist_path(), home() / "Library" / "LaunchAgents" / "com.quorl.sessiond.plist");
  EXPECT_TRUE(std::filesystem::is_empty(home()));

  test::ScopedEnv unset("HOME", nullptr);
  const auto failed = LaunchAgentInstaller<>::system();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "HOME must be set to install the quorl-session LaunchAgent");
  // A missing HOME is reported with kind Other, not NotFound.
  EXPECT_EQ(failed.error().kind(), base::IoErrorKind::Other);
}

TEST_F(LaunchAgentTest, LockMakesTheBinDirectoryPrivateAndIsNotInherited) {
  const path bin = home() / ".quorl" / "bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  // Taking the lock creates .install.lock in bin and tightens bin to 0700, even though it already
  // existed with 0755.
  auto taken = installer().lock();
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(mode_of(bin), 0700u);
  const path lock_file = bin / ".install.lock";
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));

  // Held: nobody else can take it.
  {
    // A second open file description of the same file: flock locks conflict between descriptions
    // even within one process, so LOCK_NB fails with EWOULDBLOCK.
    base::UniqueFd other(::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  // A program started meanwhile does not get the descriptor: it would hold the
  // lock for as long as it runs.
  auto fds = base::run_captured("/bin/sh", {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"});
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->stdout_bytes.find(".install.lock"), std::string::npos) << fds->stdout_bytes;

  // Released with the value.
  taken = unexpected(base::IoError::custom(base::IoErrorKind::Other, "dropped"));
  base::UniqueFd other(::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(LaunchAgentTest, LockIsTakenAgainOnceTheHolderLetsGo) {
  // The second installer is forked before the lock exists: a fork made while
  // holding it would share the locked file description.
  int go[2];
  int answer[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    // If the parent never signals, the read returns 0 and the child exits without trying the lock.
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    auto taken = LaunchAgentInstaller<>::system()->lock();
    byte = taken ? 'y' : 'n';
    (void)!::write(answer[1], &byte, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(answer[1]);
  auto held = installer().lock();
  ASSERT_TRUE(held);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  held = unexpected(base::IoError::custom(base::IoErrorKind::Other, "dropped"));
  char byte = 0;
  // Blocks until the child has taken the lock and answered.
  EXPECT_EQ(::read(answer[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  ::close(go[1]);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(LaunchAgentTest, LockFailsWhereTheBinDirectoryCannotBe) {
  // A regular file at ~/.quorl makes creating bin inside it fail with ENOTDIR.
  write_file(home() / ".quorl", "a file");
  const auto refused = installer().lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_errno(), ENOTDIR);
}

TEST_F(LaunchAgentTest, FirstInstallCopiesTheExecutableAndWritesThePropertyList) {
  ASSERT_NO_FATAL_FAILURE(take_lock());
  const path exe = make_executable("#!/bin/sh\nexit 0\n");
  // The result is true when the property list was written, which a first install always does.
  const auto changed = agent.install_files(*lock, exe, run, state);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(*changed);

  const path copy = agent.bin_dir / "quorl-session";
  EXPECT_EQ(read_file(copy), read_file(exe));
  EXPECT_EQ(mode_of(copy), 0755u);
  // The copy keeps the source's modification time to the nanosecond; later installs use it to
  // decide whether to copy again.
  EXPECT_EQ(stat_of(copy).st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(stat_of(copy).st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(mode_of(agent.bin_dir), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(agent.agents_dir));
  EXPECT_EQ(read_file(agent.plist_path()),
            expected_plist(copy.string(), run.string(), state.string(), (state / "daemon.log").string()));
  // No temporary file is left behind by a successful install.
  for (const auto& dir : {agent.bin_dir, agent.agents_dir}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
}

TEST_F(LaunchAgentTest, LaterInstallsRewriteOnlyWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(take_lock());
  const path exe = make_executable("build one\n");
  ASSERT_TRUE(agent.install_files(*lock, exe, run, state).value());
  const path copy = agent.bin_dir / "quorl-session";
  const auto first_copy = stat_of(copy);
  const auto first_plist = stat_of(agent.plist_path());

  // Same executable and directories: nothing copied, nothing written.
  EXPECT_FALSE(agent.install_files(*lock, exe, run, state).value());
  EXPECT_EQ(stat_of(copy).st_ino, first_copy.st_ino);
  EXPECT_EQ(stat_of(agent.plist_path()).st_ino, first_plist.st_ino);

  // Running the copy itself: it matches itself.
  EXPECT_FALSE(agent.install_files(*lock, copy, run, state).value());
  EXPECT_EQ(stat_of(copy).st_ino, first_copy.st_ino);

  // A newer build: only the nanoseconds differ, and the size stays.
  make_executable("build two\n", 987654321);
  EXPECT_FALSE(agent.install_files(*lock, exe, run, state).value());
  // A new inode shows the copy was replaced through a rename, not written in place.
  EXPECT_NE(stat_of(copy).st_ino, first_copy.st_ino);
  EXPECT_EQ(read_file(copy), "build two\n");
  EXPECT_EQ(stat_of(copy).st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(stat_of(agent.plist_path()).st_ino, first_plist.st_ino);

  // Other directories rewrite the list.
  EXPECT_TRUE(agent.install_files(*lock, exe, home() / "run2", state).value());
  EXPECT_NE(read_file(agent.plist_path()).find(">" + (home() / "run2").string() + "<"), std::string::npos);

  // So does a hand-edited one, and one that is not UTF-8.
  for (const std::string& edit : {std::string("<plist/>\n"), std::string("\xff\xfe")}) {
    write_file(agent.plist_path(), edit);
    EXPECT_TRUE(agent.install_files(*lock, exe, run, state).value());
    EXPECT_EQ(read_file(agent.plist_path()),
              expected_plist(copy.string(), run.string(), state.string(), (state / "daemon.log").string()));
  }
}

// What the job runs stays the user's to change: under an open umask, and with
// a link planted at the temporary name by whoever could write there.
TEST_F(LaunchAgentTest, TheJobsFilesAreTheUsersAloneUnderAnOpenUmaskAndOverAPlantedLink) {
  ASSERT_NO_FATAL_FAILURE(take_lock());
  const path exe = make_executable("build");
  const path victim = home() / "victim";
  write_file(victim, "precious");
  // With umask 0, new files and directories get exactly the modes the installer asks for, so the
  // checks below test those modes and not the umask.
  const mode_t old_mask = ::umask(0);
  const auto first = agent.install_files(*lock, exe, run, state);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().to_string();
  // Library, the parent of LaunchAgents, is also made 0700.
  EXPECT_EQ(mode_of(agent.agents_dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(agent.agents_dir), 0700u);
  EXPECT_EQ(mode_of(agent.plist_path()), 0644u);

  // A link at the temporary name: the next write replaces it, not what it names.
  std::filesystem::create_symlink(
      victim, agent.agents_dir / ("com.quorl.sessiond.plist." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_TRUE(agent.install_files(*lock, exe, home() / "run2", state).value());
  // The file the link names keeps its content, so the write did not follow the link.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(agent.plist_path()));
  EXPECT_NE(read_file(agent.plist_path()).find(">" + (home() / "run2").string() + "<"), std::string::npos);
  EXPECT_EQ(mode_of(agent.plist_path()), 0644u);
}

TEST_F(LaunchAgentTest, AmpersandInHomeIsEscapedEverywhere) {
  const path odd_home = home() / "Tom & Jerry";
  std::filesystem::create_directories(odd_home);
  test::ScopedEnv env("HOME", odd_home.c_str());
  // The lock is taken after HOME changes, so the installer's paths lie under odd_home.
  ASSERT_NO_FATAL_FAILURE(take_lock());
  // Every path in the list must show the ampersand escaped, the ones derived from HOME included.
  const std::string esc = (home() / "Tom &amp; Jerry").string();
  ASSERT_TRUE(agent.install_files(*lock, make_executable("x"), odd_home / ".quorl" / "run",
                                  odd_home / ".quorl" / "state")
                  .value());
  EXPECT_EQ(read_file(agent.plist_path()),
            expected_plist(esc + "/.quorl/bin/quorl-session", esc + "/.quorl/run", esc + "/.quorl/state",
                           esc + "/.quorl/state/daemon.log"));
}

TEST_F(LaunchAgentTest, FailedStepsKeepTheOldFileAndLeaveTheTemporaryOne) {
  ASSERT_NO_FATAL_FAILURE(take_lock());
  const path exe = make_executable("new build");
  const std::string pid = std::to_string(::getpid());

  // Where the copy should go there is a directory: the rename fails.
  std::filesystem::create_directories(agent.bin_dir / "quorl-session" / "inside");
  const auto copy_failed = agent.install_files(*lock, exe, run, state);
  ASSERT_FALSE(copy_failed);
  EXPECT_TRUE(std::filesystem::is_directory(agent.bin_dir / "quorl-session" / "inside"));
  // The temporary copy, a dot-prefixed name with this process id, stays in place with the new
  // content.
  EXPECT_EQ(read_file(agent.bin_dir / (".quorl-session." + pid + ".tmp")), "new build");
  // The property list step never runs once the copy has failed.
  EXPECT_FALSE(std::filesystem::exists(agent.plist_path()));
  std::filesystem::remove_all(agent.bin_dir / "quorl-session");

  // Same for the property list.
  std::filesystem::create_directories(agent.plist_path() / "inside");
  ASSERT_FALSE(agent.install_files(*lock, exe, run, state));
  // The temporary list holds the full rendered text, so this step failed only at its rename.
  EXPECT_EQ(read_file(agent.agents_dir / ("com.quorl.sessiond.plist." + pid + ".tmp")),
            property_list_text(agent.bin_dir / "quorl-session", run, state));

  // A missing executable fails before anything is touched.
  const auto missing = agent.install_files(*lock, home() / "nonexistent", run, state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);

  // And a file where the agents directory should be.
  std::filesystem::remove_all(home() / "Library");
  write_file(home() / "Library", "a file");
  const auto no_agents_dir = agent.install_files(*lock, exe, run, state);
  ASSERT_FALSE(no_agents_dir);
  // Creating LaunchAgents inside a regular file fails with ENOTDIR.
  EXPECT_EQ(no_agents_dir.error().os_errno(), ENOTDIR);
}

// Each case is a `launchctl` of its own, a shell script alone on PATH.
TEST_F(LaunchAgentTest, RunLaunchctlReportsHowTheProgramFailed) {
  const path bin = home() / "fake-bin";
  std::filesystem::create_directories(bin);
  // PATH holds only this directory, so each case's script is the only launchctl that can be found.
  test::ScopedEnv path_env("PATH", bin.c_str());
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // empty: success
  };
  // An error names the argument list, then how the program ended, then its message.
  const std::string prefix = R"(launchctl ["kickstart", "-p", "gui/7/com.quorl.sessiond"] exited with )";
  const Case cases[] = {
      {"success with output discarded", "echo out; echo err >&2; exit 0", ""},
      {"status and trimmed message", "printf '\\n  Could not find service\\t\\n\\n' >&2; exit 113",
       prefix + "exit status: 113: Could not find service"},
      {"no message", "exit 1", prefix + "exit status: 1: "},
      {"standard output is not the message", "echo visible; echo hidden >&2; exit 2",
       prefix + "exit status: 2: hidden"},
      {"invalid UTF-8 replaced", "printf 'bad \\377 byte' >&2; exit 3", prefix + "exit status: 3: bad \xEF\xBF\xBD byte"},
      {"killed by a signal", "kill -KILL $$", prefix + "signal: 9 (SIGKILL): "},
      {"standard input is the null device", "/usr/bin/readlink /proc/$$/fd/0 >&2; exit 4", prefix + "exit status: 4: /dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(bin / "launchctl", "#!/bin/sh\n" + c.script + "\n");
    ::chmod((bin / "launchctl").c_str(), 0755);
    EXPECT_TRUE(launchctl_on_path());
    const auto ran = run_launchctl({"kickstart", "-p", service_name(7)});
    if (c.want.empty()) {
      EXPECT_TRUE(ran) << ran.error().to_string();
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().to_string(), c.want);
      EXPECT_EQ(ran.error().kind(), base::IoErrorKind::Other);
    }
  }

  // Not executable, then not there at all: it cannot be started.
  ::chmod((bin / "launchctl").c_str(), 0644);
  // The file must be executable as well as present to count as found.
  EXPECT_FALSE(launchctl_on_path());
  std::filesystem::remove(bin / "launchctl");
  EXPECT_FALSE(launchctl_on_path());
  const auto absent = run_launchctl({"bootout", service_name(7)});
  ASSERT_FALSE(absent);
  // A program that cannot be started is NotFound, unlike the Other kind of a program that ran and
  // failed.
  EXPECT_EQ(absent.error().kind(), base::IoErrorKind::NotFound);
}

TEST_F(LaunchAgentTest, LoadReloadAndKickstartFollowLaunchdsAnswers) {
  ASSERT_NO_FATAL_FAILURE(take_lock());
  const path exe = make_executable("#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(agent.install_files(*lock, exe, run, state));
  const std::string plist = agent.plist_path().string();
  const std::string domain = "gui/" + uid_text();
  const std::string service = domain + "/com.quorl.sessiond";

  // Loading twice: launchd refuses the second, which is no failure here.
  agent.ensure_loaded(*lock);
  agent.ensure_loaded(*lock);
  // Reload: out and in again.
  EXPECT_TRUE(agent.reload(*lock));
  // A job that is not loaded: reload's bootout fails and is dropped.
  ASSERT_TRUE(bootout(agent.uid));
  EXPECT_TRUE(agent.reload(*lock));
  // Kickstart of a job that is not loaded: loaded by the fallback, then started.
  ASSERT_TRUE(bootout(agent.uid));
  EXPECT_TRUE(agent.kickstart(*lock));

  const std::string bootstrap_call = R"(["bootstrap", ")" + domain + R"(", ")" + plist + R"("])";
  const std::string bootout_call = R"(["bootout", ")" + service + R"("])";
  const std::string kickstart_call = R"(["kickstart", "-p", ")" + service + R"("])";
  // The log traces each step: two bootstraps from ensure_loaded; reload's bootout and bootstrap;
  // the test's bootout; reload's failing bootout and its bootstrap; the test's bootout; then a
  // failing kickstart, the bootstrap fallback and the kickstart that succeeds.
  EXPECT_EQ(calls(), (std::vector<std::string>{bootstrap_call, bootstrap_call, bootout_call, bootstrap_call,
                                               bootout_call, bootout_call, bootstrap_call, bootout_call,
                                               kickstart_call, bootstrap_call, kickstart_call}));
}

TEST_F(LaunchAgentTest, KickstartReportsTheFirstFailure) {
  ASSERT_NO_FATAL_FAILURE(take_lock());
  ASSERT_TRUE(agent.install_files(*lock, make_executable("#!/bin/sh\n"), run, state));
  const std::string service = "gui/" + uid_text() + "/com.quorl.sessiond";

  // Not loaded: launchd's own refusal, twice; the first one is reported.
  test::ScopedEnv fail("LAUNCHCTL_STANDIN_FAIL", "bootstrap");
  const auto unloaded = agent.kickstart(*lock);
  ASSERT_FALSE(unloaded);
  // The text comes from the first kickstart, not from the bootstrap or the second kickstart.
  EXPECT_EQ(unloaded.error().to_string(), R"(launchctl ["kickstart", "-p", ")" + service +
                                              R"("] exited with exit status: 113: Could not find service )"
                                              R"("com.quorl.sessiond" in domain for user gui: )" +
                                              uid_text());

  // Loaded, but every kickstart fails.
  ::unsetenv("LAUNCHCTL_STANDIN_FAIL");
  agent.ensure_loaded(*lock);
  ::setenv("LAUNCHCTL_STANDIN_FAIL", "kickstart", 1);
  const auto failing = agent.kickstart(*lock);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().to_string(),
            R"(launchctl ["kickstart", "-p", ")" + service +
                R"("] exited with exit status: 5: kickstart failed: 5: Input/output error (injected))");
}

// The stand-in's side of the contract: a kickstarted job runs the listed
// arguments with launchd's environment, from "/", output appended to the log.
TEST_F(LaunchAgentTest, KickstartedJobRunsTheListedProgram) {
  ASSERT_NO_FATAL_FAILURE(take_lock());
  // An ampersand in the state directory checks that the escaped path in the list still leads the
  // job to the real directory.
  const path odd_state = home() / "st&te";
  std::filesystem::create_directories(odd_state);
  // Earlier content must survive, because the job's output is appended.
  write_file(odd_state / "daemon.log", "earlier run\n");
  const path exe = make_executable(
      "#!/bin/sh\n"
      "echo \"args: $*\"\n"
      "echo \"cwd: $(pwd) path: $PATH home: $HOME\"\n"
      "echo \"files: $(ulimit -n)\" >&2\n"
      "echo \"stdin: $(readlink /proc/$$/fd/0)\"\n"
      "echo done > \"$(dirname \"$0\")/finished\"\n");
  ASSERT_TRUE(agent.install_files(*lock, exe, run, odd_state));
  agent.ensure_loaded(*lock);
  ASSERT_TRUE(agent.kickstart(*lock));

  const path finished = agent.bin_dir / "finished";
  // The job runs on its own, so the test polls for its marker file every 20 ms for up to 20
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(finished) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(finished));
  rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The list asks for 4096 open files, but a soft limit cannot exceed the hard limit, so the
  // expected value is the smaller of the two.
  const rlim_t want_files = files.rlim_max < 4096 ? files.rlim_max : 4096;
  // Standard output and standard error share one log, in the order the job wrote them.
  EXPECT_EQ(read_file(odd_state / "daemon.log"),
            "earlier run\n"
            "args: --runtime-dir " + run.string() + " --state-dir " + odd_state.string() +
                " daemon --foreground --adopt-existing\n"
                "cwd: / path: /usr/bin:/bin:/usr/sbin:/sbin home: " + home().string() + "\n"
                "files: " + std::to_string(want_files) + "\n"
                "stdin: /dev/null\n");
}

}  // namespace
}  // namespace quorl::quorl_session::launch_agent
