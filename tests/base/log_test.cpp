#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace quorl::base {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

constexpr std::uint64_t limit = 4096;
constexpr mode_t log_mode = 0600;

// A forked child that runs the next step of `body` each time the test asks,
// so the test can look at the files and change the directory in between. Its
// descriptors 1 and 2 move to the log; the test runner's stay.
class StepChild {
 public:
  explicit StepChild(std::function<void(int step)> body) {
    int go[2], done[2];
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(done[0]);
      char c;
      for (int step = 0; ::read(go[0], &c, 1) == 1; ++step) {
        body(step);
        if (::write(done[1], "x", 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    go_ = go[1];
    done_ = done[0];
  }
  StepChild(const StepChild&) = delete;
  StepChild& operator=(const StepChild&) = delete;
  ~StepChild() { finish(); }

  // False when the child died or hung in the step.
  bool run_step() {
    if (::write(go_, "x", 1) != 1) return false;
    pollfd p{done_, POLLIN, 0};
    const auto limit_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(test::wait_limit(std::chrono::seconds(30)));
    char c;
    return ::poll(&p, 1, static_cast<int>(limit_ms.count())) == 1 && ::read(done_, &c, 1) == 1;
  }

  // True when the child ended with status 0.
  bool finish() {
    if (pid_ <= 0) return exited_ok_;
    ::close(go_);
    ::close(done_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    exited_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return exited_ok_;
  }

 private:
  pid_t pid_ = 0;
  int go_ = -1;
  int done_ = -1;
  bool exited_ok_ = false;
};

// Lines of varying length, some past the stack buffer of log_line, each
// telling its writer, its number and how many x it carries.
std::size_t pad_of(int writer, int n) { return n % 97 == 5 ? 1500 : static_cast<std::size_t>((n * 7 + writer) % 60); }

std::string line_of(int writer, int n) {
  return "t=" + std::to_string(writer) + " n=" + std::to_string(n) + " " + std::string(pad_of(writer, n), 'x') + " end";
}

// A state directory in `tmp`, private as the daemon's is.
fs::path private_state(const TempDir& tmp) {
  const fs::path state = tmp / "state";
  EXPECT_TRUE(fs::create_directory(state));
  EXPECT_EQ(::chmod(state.c_str(), 0700), 0);
  return state;
}

// A child's steps: the first bounds its log in `state`, each later one logs
// `lines(step)` numbered lines as writer `step`.
std::function<void(int)> logging_steps(const fs::path& state, std::function<int(int)> lines) {
  return [state, lines = std::move(lines)](int step) {
    if (step == 0) {
      if (!log_to_bounded_file(state, "daemon.log", log_mode, limit)) ::_exit(2);
      return;
    }
    for (int n = 0; n < lines(step); ++n) log_line(line_of(step, n));
  };
}

// Writer 0 sends every tenth short line through the exception logger.
void log_numbered(int writer, int n) {
  if (writer == 0 && n % 10 == 0 && pad_of(writer, n) < 100) {
    try {
      throw std::runtime_error(line_of(writer, n));
    } catch (...) {
      log_current_exception("worker");
    }
  } else {
    log_line(line_of(writer, n));
  }
}

struct Parsed {
  std::map<int, std::vector<int>> numbers;  // writer -> its line numbers, in file order
  std::vector<std::string> other;           // lines that are not numbered ones
  std::vector<std::string> torn;            // numbered lines cut or run together
};

Parsed parse(const std::string& text) {
  static const std::regex numbered(R"(^(worker: )?t=(\d+) n=(\d+) (x*) end$)");
  Parsed out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, numbered)) {
      const int writer = std::stoi(m[2]);
      const int n = std::stoi(m[3]);
      if (m[4].length() != static_cast<std::ptrdiff_t>(pad_of(writer, n))) {
        out.torn.push_back(line);
      } else {
        out.numbers[writer].push_back(n);
      }
    } else if (line.find("t=") != std::string::npos) {
      out.torn.push_back(line.substr(0, 200));
    } else {
      out.other.push_back(line);
    }
  }
  if (!text.empty() && text.back() != '\n') out.torn.push_back("(no newline at the end)");
  return out;
}

std::string first_of(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.front(); }

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Checks that each writer's lines in `older` and `newer` (in this order) run
// on, none lost in between and none twice, up to its last one: only whole
// older files are gone.
void expect_lines_run_on(const Parsed& older, const Parsed& newer, int writers, int lines_each) {
  for (int t = 0; t < writers; ++t) {
    std::vector<int> all;
    if (auto it = older.numbers.find(t); it != older.numbers.end()) all = it->second;
    if (auto it = newer.numbers.find(t); it != newer.numbers.end()) {
      all.insert(all.end(), it->second.begin(), it->second.end());
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i], lines_each - static_cast<int>(all.size()) + static_cast<int>(i)) << "writer " << t;
    }
  }
}

TEST(BoundedLog, RotatesPastTheLimitKeepingLinesWholeAndTheNewestInTheLog) {
  TempDir tmp;
  const fs::path state = private_state(tmp);
  const fs::path log = state / "daemon.log";
  const fs::path previous = state / "daemon.log.1";
  constexpr int writers = 4;
  constexpr int lines_each = 2000;
  // First lines from several threads at once, then from one alone.
  constexpr int alone = writers + 1;
  constexpr int lines_alone = 200;
  StepChild child([&](int step) {
    if (step == 1) {
      for (int n = 0; n < lines_alone; ++n) log_line(line_of(alone, n));
      return;
    }
    if (!log_to_bounded_file(state, "daemon.log", log_mode, limit)) ::_exit(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < lines_each; ++n) log_numbered(t, n);
      });
    }
    for (auto& th : threads) th.join();
    // Descriptor 1 went to the fresh file as well.
    const std::string last = line_of(writers, 0) + "\n";
    if (::write(1, last.data(), last.size()) != static_cast<ssize_t>(last.size())) ::_exit(3);
  });

  ASSERT_TRUE(child.run_step());
  ASSERT_TRUE(fs::is_regular_file(log));
  ASSERT_TRUE(fs::is_regular_file(previous));
  EXPECT_EQ(test::mode_of(log), log_mode);
  EXPECT_EQ(test::mode_of(previous), log_mode);
  // Writers never wait for a rotation, so lines written while one is under
  // way still go to the file being moved: no tight bound here.
  const std::uint64_t longest_line = line_of(alone, 5).size() + 1;
  EXPECT_GT(size_of(previous) + longest_line, limit);
  {
    const std::string text = read_file(log);
    const Parsed now = parse(text);
    const Parsed before = parse(read_file(previous));
    EXPECT_TRUE(now.torn.empty()) << first_of(now.torn);
    EXPECT_TRUE(before.torn.empty()) << first_of(before.torn);
    EXPECT_TRUE(now.other.empty()) << first_of(now.other);
    EXPECT_TRUE(before.other.empty()) << first_of(before.other);
    EXPECT_TRUE(text.ends_with(line_of(writers, 0) + "\n"));
    expect_lines_run_on(before, now, writers, lines_each);
  }

  // One writer rotates before the line that would take the file past the
  // limit.
  ASSERT_TRUE(child.run_step());
  ASSERT_TRUE(child.finish());
  EXPECT_LE(size_of(log), limit);
  EXPECT_LE(size_of(previous), limit);
  EXPECT_GT(size_of(previous) + longest_line, limit);
  const std::string text = read_file(log);
  const Parsed now = parse(text);
  const Parsed before = parse(read_file(previous));
  EXPECT_TRUE(now.torn.empty() && before.torn.empty() && now.other.empty() && before.other.empty());
  EXPECT_EQ(before.numbers.size(), 1u) << "the older file is all from the lone writer's lines";
  EXPECT_TRUE(text.ends_with(line_of(alone, lines_alone - 1) + "\n"));
  expect_lines_run_on(before, now, alone + 1, lines_alone);
}

// While one daemon hands over to the next, both log into the same file and
// both may find it full at once: it is rotated once, and no line is lost.
TEST(BoundedLog, TwoProcessesSharingTheLogRotateItOnce) {
  constexpr int lines_each = 2000;
  // Both writers' lines together are between one and two limits long.
  constexpr std::uint64_t shared_limit = 160 * 1024;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir tmp;
    const fs::path state = private_state(tmp);
    const auto body = [&](int writer) {
      return [&state, writer](int step) {
        if (step == 0) {
          if (!log_to_bounded_file(state, "daemon.log", log_mode, shared_limit)) ::_exit(2);
          return;
        }
        for (int n = 0; n < lines_each; ++n) log_line(line_of(writer, n));
      };
    };
    StepChild first(body(0)), second(body(1));
    ASSERT_TRUE(first.run_step() && second.run_step());
    bool first_ok = false, second_ok = false;
    std::thread other([&] { second_ok = second.run_step(); });
    first_ok = first.run_step();
    other.join();
    // The second child holds copies of the first one's pipes: it ends first.
    ASSERT_TRUE(first_ok && second_ok && second.finish() && first.finish());

    const Parsed before = parse(read_file(state / "daemon.log.1"));
    const Parsed now = parse(read_file(state / "daemon.log"));
    EXPECT_TRUE(before.torn.empty() && now.torn.empty());
    EXPECT_TRUE(before.other.empty()) << first_of(before.other);
    EXPECT_TRUE(now.other.empty()) << first_of(now.other);
    for (int writer = 0; writer < 2; ++writer) {
      std::set<int> seen;
      for (const Parsed* p : {&before, &now}) {
        if (auto it = p->numbers.find(writer); it != p->numbers.end()) seen.insert(it->second.begin(), it->second.end());
      }
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(lines_each)) << "writer " << writer;
    }
  }
}

// The other process's rotation may stall between its look at the file and
// the move: while it holds the lock, the file is left to it (moved by both, the
// second move would replace the first's rotated file), unless the lock is
// never let go, which must not let the log grow without bound.
TEST(BoundedLog, ALogLockedByAnotherRotationIsLeftToItsHolder) {
  constexpr int lines = 120;  // about one and a half limits
  constexpr int after = 20;   // well within one
  for (const bool holder_rotates : {true, false}) {
    SCOPED_TRACE(holder_rotates ? "the holder rotates and lets go" : "the lock is never let go");
    TempDir tmp;
    const fs::path state = private_state(tmp);
    StepChild child(logging_steps(state, [&](int step) { return step == 2 && holder_rotates ? after : lines; }));
    ASSERT_TRUE(child.run_step());
    const UniqueFd holder(::open((state / "daemon.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    ASSERT_TRUE(child.run_step());
    EXPECT_FALSE(fs::exists(state / "daemon.log.1"));
    EXPECT_GT(size_of(state / "daemon.log"), limit);
    if (holder_rotates) {
      fs::rename(state / "daemon.log", state / "daemon.log.1");
      test::write_file(state / "daemon.log", "");
      ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
      ASSERT_TRUE(child.run_step());
      const Parsed before = parse(read_file(state / "daemon.log.1"));
      const Parsed now = parse(read_file(state / "daemon.log"));
      EXPECT_TRUE(before.torn.empty() && now.torn.empty() && before.other.empty() && now.other.empty());
      ASSERT_TRUE(before.numbers.contains(1) && now.numbers.contains(2));
      EXPECT_EQ(before.numbers.at(1).size(), static_cast<std::size_t>(lines)) << "the held file kept whole";
      EXPECT_FALSE(now.numbers.contains(1));
      // The next lines: in the held file up to the writer's next look, then in
      // the fresh one, none lost.
      std::vector<int> next = before.numbers.contains(2) ? before.numbers.at(2) : std::vector<int>{};
      next.insert(next.end(), now.numbers.at(2).begin(), now.numbers.at(2).end());
      std::vector<int> all(after);
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(next, all);
    } else {
      for (int more = 0; more < 3 && !fs::exists(state / "daemon.log.1"); ++more) ASSERT_TRUE(child.run_step());
      const Parsed before = parse(read_file(state / "daemon.log.1"));
      const Parsed now = parse(read_file(state / "daemon.log"));
      EXPECT_TRUE(before.torn.empty() && now.torn.empty() && before.other.empty() && now.other.empty());
      EXPECT_FALSE(before.numbers.empty()) << "moved in the end";
      EXPECT_LT(size_of(state / "daemon.log.1"), 4 * limit);
    }
    ASSERT_TRUE(child.finish());
  }
}

// A log already past the limit, left by a run before the bound, is rotated
// whole before the first line.
TEST(BoundedLog, AnOversizedLogFromBeforeMovesAsideAtTheFirstLine) {
  TempDir tmp;
  const fs::path state = private_state(tmp);
  std::string earlier;
  while (earlier.size() < 3 * limit) earlier += "a line of an earlier run\n";
  test::write_file(state / "daemon.log", earlier);
  ASSERT_EQ(::chmod((state / "daemon.log").c_str(), 0644), 0);

  StepChild child([&](int) {
    if (!log_to_bounded_file(state, "daemon.log", log_mode, limit)) ::_exit(2);
    log_line("first");
  });
  ASSERT_TRUE(child.run_step());
  ASSERT_TRUE(child.finish());
  EXPECT_EQ(read_file(state / "daemon.log.1"), earlier);
  EXPECT_EQ(read_file(state / "daemon.log"), "first\n");
  EXPECT_EQ(test::mode_of(state / "daemon.log"), log_mode);
  EXPECT_EQ(test::mode_of(state / "daemon.log.1"), log_mode);
}

// A state directory that another user can change is never renamed in nor
// written to: lines go on into the open file, a refusal is logged now and
// then (not for every line), and once the directory is private again the
// log rotates.
TEST(BoundedLog, NoRotationWhileTheDirectoryIsNotPrivate) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a directory to another user needs root (CI runs as root)";
  constexpr uid_t other_user = 65534;
  struct Case {
    const char* name;
    std::function<void(const fs::path& state, const fs::path& moved)> spoil;
    std::function<void(const fs::path& state, const fs::path& moved)> mend;
    bool log_moves;  // whether the open log goes with `moved`
  };
  const std::vector<Case> cases = {
      {"group-writable", [](auto& s, auto&) { ::chmod(s.c_str(), 0770); },
       [](auto& s, auto&) { ::chmod(s.c_str(), 0700); }, false},
      {"writable by others", [](auto& s, auto&) { ::chmod(s.c_str(), 0703); },
       [](auto& s, auto&) { ::chmod(s.c_str(), 0700); }, false},
      {"owned by another user", [](auto& s, auto&) { (void)!::chown(s.c_str(), other_user, -1); },
       [](auto& s, auto&) { (void)!::chown(s.c_str(), 0, -1); }, false},
      {"replaced by another user's",
       [](auto& s, auto& m) {
         fs::rename(s, m);
         fs::create_directory(s);
         ::chmod(s.c_str(), 0700);
         (void)!::chown(s.c_str(), other_user, -1);
       },
       [](auto& s, auto& m) {
         fs::remove(s);
         fs::rename(m, s);
       },
       true},
  };
  constexpr int lines = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path state = private_state(tmp);
    const fs::path moved = tmp / "moved";
    StepChild child(logging_steps(state, [](int) { return lines; }));
    ASSERT_TRUE(child.run_step());
    c.spoil(state, moved);
    ASSERT_TRUE(child.run_step());

    const fs::path log = (c.log_moves ? moved : state) / "daemon.log";
    const std::string text = read_file(log);
    const Parsed parsed = parse(text);
    EXPECT_TRUE(parsed.torn.empty()) << first_of(parsed.torn);
    EXPECT_EQ(parsed.numbers.at(1).size(), static_cast<std::size_t>(lines)) << "every line in the open file";
    EXPECT_GT(text.size(), 4 * limit);
    EXPECT_FALSE(fs::exists(state / "daemon.log.1"));
    EXPECT_FALSE(fs::exists(moved / "daemon.log.1"));
    if (c.log_moves) {
      EXPECT_FALSE(fs::exists(state / "daemon.log")) << "nothing made in another user's directory";
    }
    const std::size_t refusals = count_of(text, "daemon.log not rotated: unsafe log directory");
    EXPECT_EQ(refusals, parsed.other.size()) << first_of(parsed.other);
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, text.size() / (limit / 4) + 1);

    c.mend(state, moved);
    ASSERT_TRUE(child.run_step());
    ASSERT_TRUE(child.finish());
    EXPECT_TRUE(fs::exists(state / "daemon.log.1"));
    EXPECT_TRUE(read_file(state / "daemon.log").ends_with(line_of(2, lines - 1) + "\n"));
    EXPECT_LE(size_of(state / "daemon.log"), limit);
  }
}

}  // namespace
}  // namespace quorl::base
