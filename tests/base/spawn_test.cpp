// Running a program to completion with its output captured: exit status texts,
// both streams read together, and what the child inherits (stdin, signals).
#include "base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/program_path.hpp"
#include "base/unique_fd.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

namespace quorl::base {
namespace {

CapturedRun sh(const std::string& script) {
  auto run = run_captured("/bin/sh", {"sh", "-c", script});
  EXPECT_TRUE(run) << run.error().to_string();
  return run ? *run : CapturedRun{};
}

TEST(Spawn, ExitStatusText) {
  struct Case {
    const char* script;
    bool success;
    const char* text;
  };
  for (const Case& c : {Case{"exit 0", true, "exit status: 0"}, Case{"exit 3", false, "exit status: 3"},
                        Case{"exit 255", false, "exit status: 255"},
                        Case{"kill -KILL $$", false, "signal: 9 (SIGKILL)"},
                        Case{"kill -TERM $$", false, "signal: 15 (SIGTERM)"}}) {
    SCOPED_TRACE(c.script);
    const CapturedRun run = sh(c.script);
    EXPECT_EQ(run.status.success(), c.success);
    EXPECT_EQ(run.status.to_string(), c.text);
  }
}

// Waited for until it ends or the watched descriptor has something to read,
// whichever comes first; a child that outlasts the wait is left running.
TEST(Spawn, AnInheritedRunIsWaitedForUntilTheWatchedDescriptorSpeaks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto ended = run_inherited_unless("/bin/sh", {"sh", "-c", "exit 3"}, read_end.get());
  ASSERT_TRUE(ended) << ended.error().to_string();
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->to_string(), "exit status: 3");

  // A child that cannot end before the test lets it, however late the wait
  // starts: it reads a pipe whose write end only the test holds.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const UniqueFd hold_read(hold[0]);
  UniqueFd hold_write(hold[1]);
  ASSERT_EQ(::fcntl(hold_read.get(), F_SETFD, 0), 0);  // the child's copy
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  const std::string script = "read -r line < /dev/fd/" + std::to_string(hold_read.get());
  auto left = run_inherited_unless("/bin/sh", {"sh", "-c", script}, read_end.get());
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_FALSE(left->has_value());
  hold_write.reset();
  int status = 0;
  EXPECT_GT(::waitpid(-1, &status, 0), 0);  // the child left running, now ended
}

TEST(Spawn, CapturesBothStreamsInFullWhateverTheirSize) {
  // Far more than a pipe holds on both streams: reading one after the other
  // would leave the child blocked on the second.
  const CapturedRun run = sh("head -c 300000 /dev/zero >&2; printf out; head -c 300000 /dev/zero >&2; printf put");
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.stdout_bytes, "output");
  EXPECT_EQ(run.stderr_bytes.size(), 600000u);
}

TEST(Spawn, LimitsKeepPartOfTheOutputAndStopAChildThatOutlivesItsTime) {
  const CaptureLimits keep_ten{.keep_bytes = 10, .time_limit = std::nullopt};
  // All of it is read, so the child finishes; only the first bytes are kept.
  auto kept = run_captured("/bin/sh", {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; echo err >&2; exit 3"},
                           keep_ten);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->stdout_bytes, "aaaaaaaaaa");
  EXPECT_EQ(kept->stderr_bytes, "err\n");
  EXPECT_EQ(kept->status.to_string(), "exit status: 3");

  const CaptureLimits brief{.keep_bytes = SIZE_MAX, .time_limit = std::chrono::milliseconds(300)};
  auto hung = run_captured("/bin/sh", {"sh", "-c", "echo started; exec sleep 1000"}, brief);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind(), IoErrorKind::TimedOut);
  EXPECT_NE(hung.error().to_string().find("did not finish within"), std::string::npos) << hung.error().to_string();

  // A child that has exited while something it started holds the pipes is
  // done once the limit passes, with its own status. The holder is told its
  // pipe's end will not be read any more only by our closing it, so it is
  // ended here by its pid. The limit leaves the shell time to exit on a
  // loaded machine.
  const CaptureLimits roomy{.keep_bytes = SIZE_MAX, .time_limit = std::chrono::seconds(3)};
  auto left_behind = run_captured("/bin/sh", {"sh", "-c", "sleep 1000 & echo $!; exit 4"}, roomy);
  ASSERT_TRUE(left_behind) << left_behind.error().to_string();
  EXPECT_EQ(left_behind->status.to_string(), "exit status: 4");
  const pid_t holder = std::stoi(left_behind->stdout_bytes);
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
}

TEST(Spawn, ChildReadsNullDeviceAndGetsDefaultSignals) {
  // As the programs do: SIGPIPE ignored here; others ignored as a starter
  // (nohup, a script's `&`) leaves them, and a blocked signal for good measure.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  constexpr std::array ignored{SIGPIPE, SIGINT, SIGHUP, SIGQUIT};
  std::array<struct sigaction, ignored.size()> old_actions{};
  for (std::size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &ignore, &old_actions[i]);
  sigset_t usr1;
  sigset_t old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto grep = find_program_on_path("grep");
  ASSERT_TRUE(grep);
  auto status = run_captured(*grep, {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  auto stdin_run = run_captured("/bin/sh", {"sh", "-c", "cat; readlink /proc/self/fd/0"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (std::size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &old_actions[i], nullptr);

  ASSERT_TRUE(status);
  const auto ign = status->stdout_bytes.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << status->stdout_bytes;
  const unsigned long long ignored_mask = std::stoull(status->stdout_bytes.substr(ign + 8, 16), nullptr, 16);
  // Only the C library's own signals (32 and 33), which it keeps to itself, may stay as our starter left them.
  EXPECT_EQ(ignored_mask & ((1ULL << 31) - 1), 0u) << status->stdout_bytes;
  EXPECT_NE(status->stdout_bytes.find("SigBlk:\t0000000000000000"), std::string::npos) << status->stdout_bytes;

  ASSERT_TRUE(stdin_run);
  EXPECT_EQ(stdin_run->stdout_bytes, "/dev/null\n");
}

TEST(Spawn, GivenStandardInputIsTheChildsOnlyCopyAndStaysOpenHere) {
  char path[] = "/tmp/quorl-spawn-stdin-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const UniqueFd file(fd);
  ::unlink(path);
  ASSERT_EQ(::write(fd, "payload", 7), 7);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  // The descriptor's own number must not reach the child: only its copy on 0.
  const std::string script = "cat; echo; test -e /proc/$$/fd/" + std::to_string(fd) + " && echo leaked; exit 0";
  const auto run = run_captured("/bin/sh", {"sh", "-c", script}, fd);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->stdout_bytes, "payload\n");
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
}

TEST(Spawn, GivenStandardInputAndEnvironmentOverrides) {
  const test::ScopedEnv replaced("QUORL_SPAWN_A", "old");
  const test::ScopedEnv kept("QUORL_SPAWN_B", "kept");
  const test::ScopedEnv added("QUORL_SPAWN_C", nullptr);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd read_end(fds[0]);
  ASSERT_EQ(::write(fds[1], "payload", 7), 7);
  ::close(fds[1]);
  static constexpr std::array<EnvOverride, 2> env{{{"QUORL_SPAWN_A", "new"}, {"QUORL_SPAWN_C", "added"}}};
  const auto run = run_captured_with_env(
      "/bin/sh",
      {"sh", "-c", "cat; printf '|%s|%s|%s|' \"$QUORL_SPAWN_A\" \"$QUORL_SPAWN_B\" \"$QUORL_SPAWN_C\"; "
                   "env | grep -c '^QUORL_SPAWN_A='"},
      read_end.get(), env);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->stdout_bytes, "payload|new|kept|added|1\n");
}

TEST(Spawn, CapturesOutputWithOurStandardDescriptorsClosed) {
  // The pipes then take the numbers 0 to 3, where the child's own 0, 1 and 2 are
  // set up: no pipe end may be replaced before it is copied into place.
  const std::string script = "printf out; printf err >&2; test -e /proc/self/fd/0 && readlink /proc/self/fd/0";
  const test::ChildOutput out = test::run_in_child([&] {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    std::string text;
    const auto null_stdin = run_captured("/bin/sh", {"sh", "-c", script});
    text += null_stdin ? null_stdin->stdout_bytes + "+" + null_stdin->stderr_bytes : null_stdin.error().to_string();
    text += ";";
    // Given input opened now takes 0 itself.
    const UniqueFd in(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    const auto given = run_captured_with_env("/bin/sh", {"sh", "-c", script}, in.get(), {});
    text += given ? given->stdout_bytes + "+" + given->stderr_bytes : given.error().to_string();
    return text;
  });
  EXPECT_EQ(out.result, "out/dev/null\n+err;out/dev/zero\n+err");
}

TEST(Spawn, ProgramsThatCannotStartAreErrors) {
  const auto missing = run_captured("/nonexistent/program", {"program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);

  const auto not_executable = run_captured("/etc/passwd", {"passwd"});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().os_errno(), EACCES);

  const auto nul = run_captured("/bin/sh", {"sh", "-c", std::string("exit\0 3", 7)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(nul.error().to_string(), "nul byte found in provided data");
}

}  // namespace
}  // namespace quorl::base
