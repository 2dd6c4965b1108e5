/*
 * Tests how the daemon picks a user's shell and builds the argv that starts a session. Shells
 * builds a temporary directory of executables, a non-executable file, a directory, links and a
 * non-UTF-8 name. The table tests drive is_executable_file, choose_shell and session_argv_for with
 * explicit inputs, while default_session_argv reads the real SHELL and passwd lookup. Tests that
 * change uids skip unless run as root and unless unknown_uid has no record, and they do the change
 * inside run_in_child. The last test starts the built vector on a pty and checks that a login
 * shell ran .profile.
 */
#include "daemon/login_shell.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "daemon/health.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorl::daemon::login_shell {
namespace {

using test::TempDir;
using test::write_file;

// A uid no test machine gives a passwd record (checked before use).
constexpr uid_t unknown_uid = 54321;

// Parent directories are created first because the quoted and blank shells sit in subdirectories
// ("it's", "opt"). The script only exits 0, and mode 0755 gives execute permission to owner, group
// and others.
void make_executable(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
}

// A directory of stand-in shells for the choice rules.
struct Shells {
  // Each string field holds a path built under dir.
  TempDir dir;
  std::string exe, quoted, blank, noexec, directory, link, dangling, non_utf8;
  Shells() {
    exe = (dir / "zsh").string();
    quoted = (dir / "it's" / "sh").string();
    blank = (dir / "opt" / "my shell").string();
    noexec = (dir / "noexec").string();
    directory = (dir / "etc").string();
    link = (dir / "link").string();
    dangling = (dir / "dangling").string();
    // A lone 0xff byte is not valid UTF-8, so this name drives the UTF-8 checks; the expected
    // errors show it as the replacement character.
    non_utf8 = (dir / "sh\xff").string();
    make_executable(exe);
    make_executable(quoted);
    make_executable(blank);
    make_executable(non_utf8);
    // The shebang is present but mode 0644 sets no execute bit, so this is a regular file that
    // must still be refused.
    write_file(noexec, "#!/bin/sh\n");
    ::chmod(noexec.c_str(), 0644);
    std::filesystem::create_directories(directory);
    // link resolves to exe and must count as executable, while dangling points at a name that
    // never exists.
    std::filesystem::create_symlink(exe, link);
    std::filesystem::create_symlink(dir / "nowhere", dangling);
  }
};

TEST(LoginShell, IsExecutableFile) {
  Shells s;
  EXPECT_TRUE(is_executable_file(s.exe));
  EXPECT_TRUE(is_executable_file(s.link));  // links are followed
  EXPECT_FALSE(is_executable_file(s.noexec));
  EXPECT_FALSE(is_executable_file(s.directory));
  EXPECT_FALSE(is_executable_file(s.dangling));
  EXPECT_FALSE(is_executable_file(s.dir.path().string() + "/missing"));
  // The path is exe followed by a NUL and 'x'. If the check stopped at the NUL it would see exe
  // itself, which is executable, so false here shows the embedded NUL is refused.
  EXPECT_FALSE(is_executable_file(s.exe + std::string("\0x", 2)));
  EXPECT_FALSE(is_executable_file("/" + std::string(8000, 'a')));  // any length, no crash
}

TEST(LoginShell, ChooseShellTable) {
  Shells s;
  const std::string not_exec = " is not an executable file";
  // env stands for SHELL and passwd for the record's shell, with nullopt meaning unset or
  // unavailable; want is the chosen shell when ok, else the error text.
  struct Case {
    const char* name;
    std::optional<std::string> env, passwd;
    std::string want;  // the shell, or the error text
    bool ok;
  };
  // The rows fix the precedence. A non-empty SHELL is judged alone, and its errors are not rescued
  // by a valid record ("slash but relative"). Only an empty or unset SHELL falls back to the
  // record. A bare name without a slash is accepted unchecked. For the record, the absolute-path
  // test runs before the UTF-8 test.
  const std::vector<Case> cases = {
      {"SHELL decides alone, record not consulted", s.exe, "relative-and-bad", s.exe, true},
      {"bare command name", "zsh", std::nullopt, "zsh", true},
      {"link to an executable", s.link, std::nullopt, s.link, true},
      {"blank inside an absolute path", s.blank, std::nullopt, s.blank, true},
      {"slash but relative", "bin/zsh", s.exe,
       "SHELL is set to bin/zsh, which is not an absolute path; SHELL must be an absolute path",
       false},
      {"command name with a blank", "zsh -l", s.exe,
       "SHELL is set to zsh -l, which contains whitespace; SHELL must be a single command name "
       "or an absolute path",
       false},
      {"command name with a no-break space", "zsh\u00a0x", std::nullopt,
       "SHELL is set to zsh\u00a0x, which contains whitespace; SHELL must be a single command "
       "name or an absolute path",
       false},
      {"directory", s.directory, s.exe, "SHELL is set to " + s.directory + ", which" + not_exec,
       false},
      {"no execute bit", s.noexec, s.exe, "SHELL is set to " + s.noexec + ", which" + not_exec,
       false},
      {"dangling link", s.dangling, std::nullopt,
       "SHELL is set to " + s.dangling + ", which" + not_exec, false},
      {"empty SHELL falls back to the record", "", s.exe, s.exe, true},
      {"record shell relative", std::nullopt, "sh",
       "the passwd entry's login shell sh is not an absolute path", false},
      {"record shell relative and not UTF-8: the path test comes first", std::nullopt, "sh\xff",
       "the passwd entry's login shell sh\xEF\xBF\xBD is not an absolute path", false},
      {"record shell not executable", std::nullopt, s.noexec,
       "the passwd entry's login shell " + s.noexec + not_exec, false},
      {"record shell not UTF-8", std::nullopt, s.non_utf8,
       "the passwd entry's shell " + s.dir.path().string() + "/sh\xEF\xBF\xBD is not valid UTF-8",
       false},
      {"neither", std::nullopt, std::nullopt,
       "cannot determine the user's shell: SHELL is unset and the passwd entry is unavailable",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optionals become string_views into c, which outlives the call.
    std::optional<std::string_view> env, passwd;
    if (c.env) env = *c.env;
    if (c.passwd) passwd = *c.passwd;
    const auto got = choose_shell(env, passwd);
    // Checking ok first stops the case before the wrong side of the expected is read, and prints
    // whichever side came back.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

TEST(LoginShell, SessionArgvBothPlatforms) {
  Shells s;
  // The shell field is never expected in any output while SHELL is non-empty; the entry supplies
  // the user name that the macOS vector logs in as.
  const PasswdEntry alice{.user_name = "alice", .shell = "not-consulted"};
  struct Case {
    const char* name;
    Platform platform;
    std::optional<std::string> env;
    std::optional<PasswdEntry> entry;
    std::vector<std::string> want;
  };
  // On both platforms bash runs with no startup files and takes the command as its last argument.
  const std::string bash_prefix[] = {"/bin/bash", "--noprofile", "--norc", "-c"};
  auto linux_login = [&](const std::string& cmd) {
    std::vector<std::string> v(std::begin(bash_prefix), std::end(bash_prefix));
    v.push_back(cmd);
    return v;
  };
  auto mac_login = [&](const std::string& cmd) {
    std::vector<std::string> v = {"/usr/bin/login", "-q", "-flp", "alice"};
    v.insert(v.end(), std::begin(bash_prefix), std::end(bash_prefix));
    v.push_back(cmd);
    return v;
  };
  // The shell path is single-quoted, and an embedded quote becomes '\'' (close, escaped quote,
  // reopen), so it's turns into 'it'\''s'.
  const std::string quoted_cmd =
      "exec -l '" + s.dir.path().string() + "/it'\\''s/sh'";
  // Without a passwd entry, the chosen shell is returned alone, with no login or bash wrapper.
  const std::vector<Case> cases = {
      {"macOS login shell", Platform::MacOs, s.exe, alice, mac_login("exec -l '" + s.exe + "'")},
      {"Linux login shell", Platform::Linux, s.exe, alice, linux_login("exec -l '" + s.exe + "'")},
      {"macOS bare name", Platform::MacOs, "zsh", alice, mac_login("exec -l 'zsh'")},
      {"Linux bare name", Platform::Linux, "zsh", alice, linux_login("exec -l 'zsh'")},
      {"macOS single quote", Platform::MacOs, s.quoted, alice, mac_login(quoted_cmd)},
      {"Linux single quote", Platform::Linux, s.quoted, alice, linux_login(quoted_cmd)},
      {"Linux blank stays inside the quotes", Platform::Linux, s.blank, alice,
       linux_login("exec -l '" + s.blank + "'")},
      {"record's shell when SHELL is empty", Platform::Linux, "",
       PasswdEntry{.user_name = "alice", .shell = s.exe},
       linux_login("exec -l '" + s.exe + "'")},
      {"shell alone on macOS", Platform::MacOs, "fish", std::nullopt, {"fish"}},
      {"shell alone on Linux", Platform::Linux, "/bin/sh", std::nullopt, {"/bin/sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    const auto got = session_argv_for(c.platform, env, c.entry);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // An error of the choice comes back unchanged, with a record or without.
  const auto bad = session_argv_for(Platform::Linux, "bin/zsh", alice);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "SHELL is set to bin/zsh, which is not an absolute path; SHELL must be an absolute path");
  EXPECT_FALSE(session_argv_for(Platform::MacOs, std::nullopt, std::nullopt));
}

// Folding either outcome into one string lets success and failure be compared with a single
// EXPECT_EQ that prints readably.
std::string join(const expected<std::vector<std::string>, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& a : *r) out += "[" + a + "]";
  return out;
}

TEST(LoginShell, DefaultSessionArgvWithARecord) {
  quorl::test::ScopedEnv restore("SHELL");
  Shells s;
  ::setenv("SHELL", s.exe.c_str(), 1);
  const auto got = default_session_argv();
  ASSERT_TRUE(got) << got.error();
  // 5 and 9 are the lengths of the linux_login and mac_login vectors above.
  EXPECT_EQ(got->size(), host_platform == Platform::Linux ? 5u : 9u);
  EXPECT_EQ(got->back(), "exec -l '" + s.exe + "'");
  // Invalid UTF-8 in SHELL counts as unset: the record's shell is used.
  ::setenv("SHELL", "/bin/\xff", 1);
  const auto fallback = default_session_argv();
  // The outer result says whether the lookup ran and the inner one whether the uid has a record;
  // both must hold to build the expected vector.
  const auto entry = lookup_passwd(::getuid());
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(join(fallback), join(session_argv_for(host_platform, std::nullopt, *entry)));
}

// A lookup that fails counts the same as one that finds no record.
bool uid_has_record(uid_t uid) {
  const auto found = lookup_passwd(uid);
  return found && found->has_value();
}

TEST(LoginShell, DefaultSessionArgvWithoutARecordRunsTheShellAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change uids";
  if (uid_has_record(unknown_uid)) GTEST_SKIP() << "uid " << unknown_uid << " has a record here";
  // Expected stderr: the daemon reports the failed lookup and goes on without login(1).
  const std::string line =
      "quorl-sessiond: cannot look up the passwd entry for uid 54321: no passwd entry for this "
      "uid; starting the shell without login(1)\n";
  struct Case {
    const char* name;
    std::optional<std::string> shell;
    std::string want;
  };
  for (const auto& c : {Case{"SHELL set", "/bin/bash", "[/bin/bash]"},
                        Case{"SHELL unset", std::nullopt,
                             "error: cannot determine the user's shell: SHELL is unset and the "
                             "passwd entry is unavailable"}}) {
    SCOPED_TRACE(c.name);
    // Only the real uid changes: the lookup must follow getuid.
    const auto out = test::run_in_child([&] {
      if (c.shell) {
        ::setenv("SHELL", c.shell->c_str(), 1);
      } else {
        ::unsetenv("SHELL");
      }
      // Only the real uid becomes unknown_uid, while effective and saved stay 0, so just a lookup
      // keyed on getuid meets a uid with no record.
      if (::setresuid(unknown_uid, 0, 0) != 0) return std::string("setresuid failed");
      return join(default_session_argv());
    });
    // With SHELL set the result is the shell alone; unset, it is choose_shell's "neither" error.
    EXPECT_EQ(out.result, c.want);
    EXPECT_EQ(out.stderr_text, line);  // written even when the choice then fails
  }
}

TEST(Health, UserLookupFollowsTheEffectiveUid) {
  // Checked first as the test's own uid, before any change.
  EXPECT_TRUE(health::user_lookup_ok());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change uids";
  if (uid_has_record(unknown_uid)) GTEST_SKIP() << "uid " << unknown_uid << " has a record here";
  struct Case {
    const char* name;
    uid_t ruid, euid;
    std::string want;
  };
  for (const auto& c : {Case{"effective uid without a record", 0, unknown_uid, "false"},
                        Case{"only the real uid without one", unknown_uid, 0, "true"}}) {
    SCOPED_TRACE(c.name);
    const auto out = test::run_in_child([&] {
      if (::setresuid(c.ruid, c.euid, 0) != 0) return std::string("setresuid failed");
      return std::string(health::user_lookup_ok() ? "true" : "false");
    });
    EXPECT_EQ(out.result, c.want);
    EXPECT_EQ(out.stderr_text, "");
  }
}

// The host's login shell vector started for real: bash must run the chosen
// shell as a login shell, which for sh means a dash before argv[0] and
// $HOME/.profile read.
TEST(LoginShell, LoginShellVectorStartsALoginShellOnARealPty) {
  // Without a record the vector is the shell alone, so there is no login vector to start.
  if (!uid_has_record(::getuid())) GTEST_SKIP() << "no passwd record: the shell runs alone";
  quorl::test::ScopedEnv restore("SHELL");
  TempDir dir;
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  // The profile writes $0 to a marker and exits 7. Exit status 7 shows the profile ran in the
  // shell that was started, and $0 shows how that shell was named.
  write_file(home / ".profile", "printf '%s\\n' \"$0\" > \"$HOME/login-marker\"\nexit 7\n");
  // The "it's" directory makes a real bash parse the '\'' quoting.
  for (const std::string& sub : {std::string("plain"), std::string("it's")}) {
    SCOPED_TRACE(sub);
    std::filesystem::create_directories(dir / sub);
    const auto shell = dir / sub / "sh";
    // The shell is an absolute, executable path whose last part is sh, in a directory the test
    // chooses.
    std::filesystem::create_symlink("/bin/sh", shell);
    // Removing the marker keeps the previous iteration's file from satisfying the check.
    std::filesystem::remove(home / "login-marker");
    ::setenv("SHELL", shell.c_str(), 1);
    const auto argv = default_session_argv();
    ASSERT_TRUE(argv) << argv.error();
    const auto run = test::run_on_pty(
        *argv, {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "SHELL=" + shell.string()},
        home.string());
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 7) << run.output;
    // exec -l names the shell with a leading dash, so $0 is "-" followed by the full path.
    EXPECT_EQ(test::read_file(home / "login-marker"), "-" + shell.string() + "\n") << run.output;
  }
}

}  // namespace
}  // namespace quorl::daemon::login_shell
