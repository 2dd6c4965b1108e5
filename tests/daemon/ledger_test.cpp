#include "daemon/ledger.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorl::daemon::ledger {
namespace {

using proto::control::SessionState;
using test::mode_of;
using test::read_file;
using test::StderrCapture;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;

constexpr std::uint64_t now = 1'700'000'000'000;

SessionInfo running(std::string id, std::uint32_t pid = 4242) {
  return SessionInfo{.id = std::move(id),
                     .name = std::nullopt,
                     .cwd = "/tmp",
                     .state = SessionState::Running{},
                     .created_at_ms = 1'700'000'000'000,
                     .attached_clients = 1,
                     .pid = pid,
                     .meta = {},
                     .exited_at_ms = std::nullopt};
}

SessionInfo exited(std::string id, std::optional<std::uint64_t> at, std::int32_t code = 0) {
  auto r = running(std::move(id));
  r.state = SessionState::Exited{.code = code};
  r.attached_clients = 0;
  r.exited_at_ms = at;
  return r;
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> ids_of(const Ledger& l) {
  std::vector<std::string> out;
  for (const auto& [id, r] : l) {
    EXPECT_EQ(id, r.id);
    out.push_back(id);
  }
  return out;
}

TEST(Ledger, NowUnixMsReadsTheWallClock) {
  using namespace std::chrono;
  const auto ms = [] {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const auto before = ms();
  const auto got = now_unix_ms();
  const auto after = ms();
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

TEST(Ledger, WritesTheExactIndentedText) {
  TempDir dir;
  const auto state = dir / "a" / "state";  // created with its parents, 0700
  auto first = running("s1");
  first.name = std::string("tab\there \"q\" back\\slash \x1f \xC3\xA9 /x \x7f");
  first.meta = {{"b", "2"}, {"aa", "1"}, {"\xC3\xA9", "3"}, {"B", "0"}};
  auto second = exited("s2", 1'700'000'005'000, -9);
  second.cwd = std::nullopt;
  const std::vector<SessionInfo> records = {first, second};
  ASSERT_TRUE(write(state, records));
  const std::string want =
      "[\n"
      "  {\n"
      "    \"id\": \"s1\",\n"
      "    \"name\": \"tab\\there \\\"q\\\" back\\\\slash \\u001f \xC3\xA9 /x \x7f\",\n"
      "    \"cwd\": \"/tmp\",\n"
      "    \"state\": \"Running\",\n"
      "    \"created_at_ms\": 1700000000000,\n"
      "    \"attached_clients\": 1,\n"
      "    \"pid\": 4242,\n"
      "    \"meta\": {\n"
      "      \"B\": \"0\",\n"
      "      \"aa\": \"1\",\n"
      "      \"b\": \"2\",\n"
      "      \"\xC3\xA9\": \"3\"\n"
      "    },\n"
      "    \"exited_at_ms\": null\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"s2\",\n"
      "    \"name\": null,\n"
      "    \"cwd\": null,\n"
      "    \"state\": {\n"
      "      \"Exited\": {\n"
      "        \"code\": -9\n"
      "      }\n"
      "    },\n"
      "    \"created_at_ms\": 1700000000000,\n"
      "    \"attached_clients\": 0,\n"
      "    \"pid\": 4242,\n"
      "    \"meta\": {},\n"
      "    \"exited_at_ms\": 1700000005000\n"
      "  }\n"
      "]";
  EXPECT_EQ(read_file(state / "sessions.json"), want);
  EXPECT_EQ(mode_of(state / "sessions.json"), 0600u);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_FALSE(std::filesystem::exists(state / ".sessions.json.tmp"));

  ASSERT_TRUE(write(state, {}));
  EXPECT_EQ(read_file(state / "sessions.json"), "[]");
}

TEST(Ledger, WriteReplacesALeftoverTemporaryAndTightensItsMode) {
  TempDir dir;
  write_file(dir / ".sessions.json.tmp", std::string(5000, 'x'));
  ::chmod((dir / ".sessions.json.tmp").c_str(), 0644);
  const std::vector<SessionInfo> records = {running("s1")};
  ASSERT_TRUE(write(dir.path(), records));
  EXPECT_EQ(mode_of(dir / "sessions.json"), 0600u);
  EXPECT_EQ(load_and_gc(dir.path(), now).size(), 1u);
}

// Every failing step leaves the old ledger whole.
TEST(Ledger, WriteFailuresKeepTheOldFile) {
  struct Case {
    const char* name;
    void (*arrange)(const TempDir&);
    int want_errno;
  };
  const std::vector<Case> cases = {
      {"temporary is a directory",
       [](const TempDir& d) { std::filesystem::create_directories(d / ".sessions.json.tmp"); },
       EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "sessions.json", "[]");
    c.arrange(dir);
    const std::vector<SessionInfo> records = {running("s1")};
    const auto written = write(dir.path(), records);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_errno(), c.want_errno);
    EXPECT_EQ(read_file(dir / "sessions.json"), "[]");
    if (std::filesystem::exists(dir / "victim")) {
      EXPECT_EQ(read_file(dir / "victim"), "keep");
    }
  }
  TempDir dir;
  write_file(dir / "state", "a file where the directory should be");
  const auto blocked = write(dir / "state", {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_errno(), EEXIST);
}

// A state directory replaced while the daemon runs (removed by a cleaner of
// temporary files, made again by another user) gets nothing written into it:
// the ledger holds every session's metadata.
TEST(Ledger, NothingIsWrittenIntoAStateDirectoryAnotherUserCanChange) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  for (const Case& c : {Case{"owned by another user", 65534, 0700}, Case{"writable by others", ::geteuid(), 0777}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto state = dir / "state";
    std::filesystem::create_directory(state);
    ASSERT_EQ(::chown(state.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
    const std::vector<SessionInfo> records = {running("s1")};
    const auto written = write(state, records);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), base::IoErrorKind::PermissionDenied);
    EXPECT_TRUE(std::filesystem::is_empty(state));
  }
}

// A link or FIFO planted at either name is never followed or waited on: the
// FIFO blocked the writer forever, and /dev/zero behind sessions.json made the
// start-up read grow without end.
TEST(Ledger, PlantedLinksAndFifosAreNeitherFollowedNorWaitedOn) {
  const std::string target_text = "[]";
  struct Case {
    const char* name;
    const char* planted;  // which name holds the plant
    bool fifo;            // else a link to `victim`
  };
  const std::vector<Case> cases = {
      {"ledger is a link", "sessions.json", false},
      {"ledger is a FIFO", "sessions.json", true},
      {"temporary is a link", ".sessions.json.tmp", false},
      {"temporary is a FIFO", ".sessions.json.tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto victim = dir / "victim";
    write_file(victim, "[\n" + std::string(R"({"id":"v","name":null,"cwd":null,"state":"Running","created_at_ms":1,)"
                                           R"("attached_clients":0,"pid":1,"meta":{},"exited_at_ms":null})") + "]");
    const std::string before = read_file(victim);
    const auto planted = dir / c.planted;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(victim, planted);
    }
    StderrCapture err;
    EXPECT_TRUE(load_and_gc(dir.path(), now).empty());
    EXPECT_EQ(err.stop(), "");
    const std::vector<SessionInfo> records = {running("s1")};
    ASSERT_TRUE(write(dir.path(), records));
    EXPECT_EQ(ids_of(load_and_gc(dir.path(), now)), std::vector<std::string>{"s1"});
    EXPECT_EQ(read_file(victim), before);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "sessions.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// The read stops at 64 MiB: a larger ledger is moved aside whole, once, and the
// daemon starts empty; one of exactly the limit still loads.
TEST(Ledger, ALedgerLargerThanTheLimitIsMovedAsideAndNotRead) {
  TempDir dir;
  const auto path = dir / "sessions.json";
  // JSON white space around an empty array: a valid ledger of any size.
  const std::string at_limit = "[" + std::string(max_file_bytes - 2, ' ') + "]";
  write_file(path, at_limit);
  {
    StderrCapture err;
    EXPECT_TRUE(load_and_gc(dir.path(), now).empty());
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(std::filesystem::file_size(path), max_file_bytes);
  }
  write_file(path, at_limit + " ");
  StderrCapture err;
  EXPECT_TRUE(load_and_gc(dir.path(), now).empty());
  EXPECT_EQ(err.stop(), "quorl-sessiond: ledger " + path.string() + " is larger than 67108864 bytes; starting with an "
                        "empty ledger (moved aside to " + path.string() + ".rejected)\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(dir / "sessions.json.rejected"), max_file_bytes + 1);
}

TEST(Ledger, LoadWithoutAFileIsEmptyAndSilent) {
  TempDir dir;
  StderrCapture err;
  EXPECT_TRUE(load_and_gc(dir / "missing", now).empty());
  std::filesystem::create_directories(dir / "sessions.json");  // unreadable as a file
  EXPECT_TRUE(load_and_gc(dir.path(), now).empty());
  EXPECT_EQ(err.stop(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Ledger, GarbageCollectionBoundaries) {
  struct Case {
    const char* name;
    SessionInfo record;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"exited exactly seven days ago", exited("a", now - 604'800'000), true},
      {"exited one millisecond more", exited("b", now - 604'800'001), false},
      {"exited without an end time", exited("c", std::nullopt), false},
      {"exited in the future", exited("d", now + 10'000), true},
      {"running, however old", [] {
         auto r = running("e");
         r.created_at_ms = 1;
         return r;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<SessionInfo> records = {running("keep"), c.record};
    ASSERT_TRUE(write(dir.path(), records));
    const auto before = read_file(dir / "sessions.json");
    const auto inode = inode_of(dir / "sessions.json");
    StderrCapture err;
    const auto loaded = load_and_gc(dir.path(), now);
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(loaded.contains(c.record.id), c.kept);
    EXPECT_TRUE(loaded.contains("keep"));
    if (c.kept) {
      EXPECT_EQ(loaded.at(c.record.id), c.record);
      // Nothing dropped: the very same file, untouched.
      EXPECT_EQ(inode_of(dir / "sessions.json"), inode);
      EXPECT_EQ(read_file(dir / "sessions.json"), before);
    } else {
      TempDir expect_dir;
      const std::vector<SessionInfo> kept = {running("keep")};
      ASSERT_TRUE(write(expect_dir.path(), kept));
      EXPECT_EQ(read_file(dir / "sessions.json"), read_file(expect_dir / "sessions.json"));
    }
  }
}

TEST(Ledger, LaterDuplicateWinsWithoutARewrite) {
  TempDir dir;
  auto later = running("dup", 7);
  later.meta = {{"k", "v"}};
  const std::vector<SessionInfo> records = {running("dup", 1), running("a"), later};
  ASSERT_TRUE(write(dir.path(), records));
  const auto before = read_file(dir / "sessions.json");
  const auto inode = inode_of(dir / "sessions.json");
  const auto loaded = load_and_gc(dir.path(), now);
  EXPECT_EQ(ids_of(loaded), (std::vector<std::string>{"a", "dup"}));
  EXPECT_EQ(loaded.at("dup"), later);
  EXPECT_EQ(inode_of(dir / "sessions.json"), inode);
  EXPECT_EQ(read_file(dir / "sessions.json"), before);
}

TEST(Ledger, AcceptedForms) {
  const std::string tail =
      "\"state\": \"Running\", \"created_at_ms\": 5, \"attached_clients\": 0, \"pid\": 4294967295, "
      "\"meta\": {\"k\": \"v\"}";
  struct Case {
    const char* name;
    std::string text;
    std::size_t want_records;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", 0},
      {"empty array with white space", " \n[ ]\n\t", 0},
      {"unknown member skipped", "[{\"id\": \"x\", \"future\": [1, 2], " + tail + "}]", 1},
      {"optional members missing or null", "[{\"id\": \"x\", \"name\": null, " + tail + "}]", 1},
      {"array form of nine values",
       "[[\"x\", null, null, \"Running\", 5, 0, 1, {}, null]]", 1},
      {"exit code as a one-element array",
       "[{\"id\": \"x\", \"state\": {\"Exited\": [0]}, \"created_at_ms\": 5, "
       "\"attached_clients\": 0, \"pid\": 1, \"meta\": {}, \"exited_at_ms\": " +
           std::to_string(now) + "}]",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "sessions.json", c.text);
    StderrCapture err;
    EXPECT_EQ(load_and_gc(dir.path(), now).size(), c.want_records);
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(read_file(dir / "sessions.json"), c.text);
  }
}

// An unparseable ledger is ignored with one line and kept byte for byte out
// of the way of the next write, which would replace it.
TEST(Ledger, ReaderErrorTable) {
  const std::string rest =
      "\"created_at_ms\": 5, \"attached_clients\": 0, \"pid\": 1, \"meta\": {}";
  const std::string good = "{\"id\": \"ok\", \"state\": \"Running\", " + rest + "}";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // start of the reader's message
  };
  const std::vector<Case> cases = {
      {"object instead of array", good, "invalid type: map"},
      {"truncated", "[" + good.substr(0, 30), "EOF while parsing"},
      {"missing meta",
       "[{\"id\": \"x\", \"state\": \"Running\", \"created_at_ms\": 5, \"attached_clients\": 0, "
       "\"pid\": 1}]",
       "missing field `meta`"},
      {"missing id and state names id", "[{" + rest + "}]", "missing field `id`"},
      {"duplicate member",
       "[{\"id\": \"x\", \"id\": \"y\", \"state\": \"Running\", " + rest + "}]",
       "duplicate field `id`"},
      {"negative pid",
       "[{\"id\": \"x\", \"state\": \"Running\", \"created_at_ms\": 5, \"attached_clients\": 0, "
       "\"pid\": -1, \"meta\": {}}]",
       "invalid value: integer `-1`"},
      {"pid out of range",
       "[{\"id\": \"x\", \"state\": \"Running\", \"created_at_ms\": 5, \"attached_clients\": 0, "
       "\"pid\": 4294967296, \"meta\": {}}]",
       "invalid value: integer `4294967296`, expected u32"},
      {"exit code out of range",
       "[{\"id\": \"x\", \"state\": {\"Exited\": {\"code\": 2147483648}}, " + rest + "}]",
       "invalid value: integer `2147483648`"},
      {"bare Exited", "[{\"id\": \"x\", \"state\": \"Exited\", " + rest + "}]",
       "invalid type: unit variant, expected struct variant"},
      {"unknown state", "[{\"id\": \"x\", \"state\": \"Paused\", " + rest + "}]",
       "unknown variant `Paused`, expected `Running` or `Exited`"},
      {"trailing characters", "[]x", "trailing characters"},
      {"array form too short", "[[\"x\", null, null, \"Running\", 5, 0, 1, {}]]",
       "invalid length 8, expected struct SessionInfo with 9 elements"},
      {"one bad record spoils the file", "[" + good + ", {\"id\": 5, \"state\": \"Running\", " +
                                             rest + "}]",
       "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "sessions.json", c.text);
    StderrCapture err;
    EXPECT_TRUE(load_and_gc(dir.path(), now).empty());
    const std::string line = err.stop();
    const std::string prefix =
        "quorl-sessiond: ignoring unparseable ledger " + (dir / "sessions.json").string() + ": ";
    EXPECT_EQ(line.substr(0, prefix.size() + c.want.size()), prefix + c.want) << line;
    EXPECT_NE(line.find(" at line "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" (moved aside to " + (dir / "sessions.json.rejected").string() + ")\n")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(read_file(dir / "sessions.json.rejected"), c.text);
    EXPECT_FALSE(std::filesystem::exists(dir / "sessions.json"));
  }
}

// A ledger set aside and not yet mended is not replaced by the next one set
// aside: each damaged file is kept under a name of its own.
TEST(Ledger, LedgersSetAsideOneAfterAnotherAreAllKept) {
  TempDir dir;
  const auto path = dir / "sessions.json";
  std::vector<std::string> names = {"sessions.json.rejected"};
  for (int n = 1; n <= 9; ++n) names.push_back("sessions.json.rejected." + std::to_string(n));
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    write_file(path, "[damaged " + std::to_string(i));
    StderrCapture err;
    bool whole = true;
    EXPECT_TRUE(load_and_gc(dir.path(), now, &whole).empty());
    EXPECT_FALSE(whole);
    EXPECT_TRUE(err.stop().ends_with(" (moved aside to " + (dir / names[i]).string() + ")\n"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_file(dir / names[i]), "[damaged " + std::to_string(i));
  // With every name taken, the last one is replaced.
  write_file(path, "[damaged again");
  StderrCapture err;
  EXPECT_TRUE(load_and_gc(dir.path(), now).empty());
  EXPECT_TRUE(err.stop().ends_with(" (moved aside to " + (dir / names.back()).string() + ")\n"));
  EXPECT_EQ(read_file(dir / names.back()), "[damaged again");
  EXPECT_EQ(read_file(dir / names.front()), "[damaged 0");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Whether the records loaded are all there are: a missing file is an empty
// ledger, not an unread one.
TEST(Ledger, LoadSaysWhetherItReadEveryRecord) {
  TempDir dir;
  const auto path = dir / "sessions.json";
  bool whole = false;
  EXPECT_TRUE(load_and_gc(dir.path(), now, &whole).empty());
  EXPECT_TRUE(whole) << "no file";
  write_file(path, "[]");
  whole = false;
  EXPECT_TRUE(load_and_gc(dir.path(), now, &whole).empty());
  EXPECT_TRUE(whole) << "an empty ledger";
  write_file(dir / "sessions.json.rejected.4", "[");
  whole = true;
  EXPECT_TRUE(load_and_gc(dir.path(), now, &whole).empty());
  EXPECT_FALSE(whole) << "a ledger set aside earlier";
  std::filesystem::remove(dir / "sessions.json.rejected.4");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  whole = true;
  EXPECT_TRUE(load_and_gc(dir.path(), now, &whole).empty());
  EXPECT_FALSE(whole) << "a directory at the name";
}

// A ledger this user cannot read (left by a run under another user) is set
// aside like a damaged one: the first write would replace it.
TEST(Ledger, ALedgerThisUserCannotReadIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file another user cannot read";
  TempDir dir;
  const auto path = dir / "sessions.json";
  write_file(path, "[]");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    bool whole = true;
    const bool empty = load_and_gc(dir.path(), now, &whole).empty();
    const bool moved = !std::filesystem::exists(path) && std::filesystem::exists(dir / "sessions.json.rejected");
    ::_exit(empty && !whole && moved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(dir / "sessions.json.rejected"), "[]");
}

TEST(Ledger, FailedGcRewriteKeepsTheOldFileAndTheCollectedLedger) {
  TempDir dir;
  const std::vector<SessionInfo> records = {running("keep"), exited("old", std::uint64_t{1})};
  ASSERT_TRUE(write(dir.path(), records));
  const auto before = read_file(dir / "sessions.json");
  std::filesystem::create_directories(dir / ".sessions.json.tmp");
  StderrCapture err;
  const auto loaded = load_and_gc(dir.path(), now);
  EXPECT_EQ(err.stop(), "quorl-sessiond: failed to rewrite GC'd ledger " +
                              (dir / "sessions.json").string() +
                              ": Is a directory (os error 21)\n");
  EXPECT_EQ(ids_of(loaded), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(dir / "sessions.json"), before);
}

TEST(Ledger, ReconcileMarksOnlyUnownedRunningRecords) {
  Ledger l;
  for (auto r : {running("owned", 11), running("lost", 22), exited("done", 5, 3)}) {
    l.emplace(r.id, r);
  }
  l.at("lost").attached_clients = 2;
  l.at("lost").meta = {{"k", "v"}};
  const auto untouched_done = l.at("done");
  const auto untouched_owned = l.at("owned");
  EXPECT_EQ(reconcile_unowned_running(l, now, {"owned"}), 1u);
  EXPECT_EQ(l.at("owned"), untouched_owned);
  EXPECT_EQ(l.at("done"), untouched_done);
  const auto& lost = l.at("lost");
  EXPECT_EQ(lost.state, SessionState(SessionState::Exited{.code = -1}));
  EXPECT_EQ(lost.exited_at_ms, now);
  EXPECT_EQ(lost.pid, 22u);
  EXPECT_EQ(lost.attached_clients, 2u);
  EXPECT_EQ(lost.meta, (proto::control::Meta{{"k", "v"}}));
  EXPECT_EQ(reconcile_unowned_running(l, now, {}), 1u);  // now "owned" too
  EXPECT_EQ(reconcile_unowned_running(l, now, {}), 0u);
}

// Sees each completed ledger write as the rename that puts it in place.
class WriteWatcher {
 public:
  explicit WriteWatcher(const std::filesystem::path& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~WriteWatcher() { ::close(fd_); }

  // Waits for the next write; false at the deadline.
  bool wait_for_write(std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (pending_ > 0) {
        --pending_;
        return true;
      }
      drain();
      if (pending_ > 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  // Writes seen but not yet waited for.
  int count_unclaimed() {
    drain();
    return pending_;
  }

 private:
  void drain() {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string(ev->name) == "sessions.json") ++pending_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
  int fd_ = -1;
  int pending_ = 0;
};

Snapshot numbered(int n) {
  Snapshot s;
  for (int i = 0; i < n; ++i) s.push_back(running("s" + std::to_string(100 + i)));
  return s;
}

TEST(Persister, CoalescesWithinTheSpacingAndFlushesOnShutdown) {
  TempDir dir;
  WriteWatcher watch(dir.path());
  auto p = Persister::start(dir.path());
  ASSERT_TRUE(p);
  const auto t0 = std::chrono::steady_clock::now();
  (*p)->send(numbered(1));
  ASSERT_TRUE(watch.wait_for_write());  // the first snapshot goes out at once
  EXPECT_EQ(load_and_gc(dir.path(), now).size(), 1u);
  for (int i = 2; i <= 11; ++i) (*p)->send(numbered(i));  // ten changes in well under 100 ms
  ASSERT_TRUE(watch.wait_for_write());
  // Guaranteed by the spacing, not a speed figure: the second write cannot start
  // before 500 ms after the first ended, which was after t0.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, persist_spacing);
  EXPECT_EQ(load_and_gc(dir.path(), now).size(), 11u);  // the tenth change

  (*p)->send(numbered(20));
  (*p)->shutdown();  // waits out the spacing, writes, joins
  EXPECT_EQ(load_and_gc(dir.path(), now).size(), 20u);
  EXPECT_EQ(watch.count_unclaimed(), 1);  // exactly one write per batch
  (*p)->shutdown();                       // a second call returns at once
  (*p)->send(numbered(30));               // dropped after shutdown
  EXPECT_EQ(load_and_gc(dir.path(), now).size(), 20u);
}

// A Live Handoff hands the file to another process: a pause lets out what is
// pending (or not), and after it returns nothing is written, not even by a
// shutdown, until a resume writes the newest snapshot kept meanwhile.
TEST(Persister, PauseHoldsEveryWriteUntilResumed) {
  TempDir dir;
  auto p = Persister::start(dir.path());
  ASSERT_TRUE(p);
  const auto on_disk = [&] { return load_and_gc(dir.path(), now).size(); };

  (*p)->send(numbered(1));
  (*p)->flush();
  EXPECT_EQ(on_disk(), 1u);
  (*p)->send(numbered(2));
  (*p)->pause(true);  // waits out the spacing and writes it
  EXPECT_EQ(on_disk(), 2u);
  (*p)->send(numbered(3));
  (*p)->send(numbered(4));
  (*p)->resume();
  (*p)->flush();
  EXPECT_EQ(on_disk(), 4u);

  // Without writing what is pending: it may have started already, but nothing
  // starts once the pause has returned.
  (*p)->send(numbered(5));
  (*p)->pause(false);
  const auto at_pause = on_disk();
  EXPECT_TRUE(at_pause == 4u || at_pause == 5u) << at_pause;
  (*p)->send(numbered(6));
  (*p)->shutdown();
  EXPECT_EQ(on_disk(), at_pause);
}

TEST(Persister, EmptySnapshotIsWrittenAsEmptyArray) {
  TempDir dir;
  auto p = Persister::start(dir.path());
  ASSERT_TRUE(p);
  (*p)->send({});
  (*p)->shutdown();
  EXPECT_EQ(read_file(dir / "sessions.json"), "[]");
}

TEST(Persister, FailedWritesAreLoggedAndTheNextSnapshotTriesAgain) {
  TempDir dir;
  write_file(dir / "state", "a file where the directory should be");
  const std::string line =
      "quorl-sessiond: failed to write sessions.json: File exists (os error 17)\n";
  StderrCapture err;
  auto p = Persister::start(dir / "state");
  ASSERT_TRUE(p);
  (*p)->send(numbered(1));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (err.text().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);  // polling for the line, not timing anything
  }
  EXPECT_EQ(err.text(), line);
  (*p)->send(numbered(2));
  (*p)->shutdown();
  EXPECT_EQ(err.stop(), line + line);
}

// A write that failed on a full or failing disk had confirmed changes in it;
// once the disk takes writes again they must reach the file without waiting
// for some later change, and at the latest when the daemon shuts down.
class PersisterAfterAFailedWrite : public ::testing::Test {
 protected:
  // Starts a persister whose first write, of `records` records, fails on a
  // directory in the ledger's place; returns once the failure is logged.
  void fail_first_write(int records) {
    std::filesystem::create_directories(blocker());
    auto started = Persister::start(dir / "state");
    ASSERT_TRUE(started);
    persister = std::move(*started);
    persister->send(numbered(records));
    ASSERT_TRUE(poll_until([&] { return !err.text().empty(); }));
  }
  template <class Pred>
  bool poll_until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);  // polling for a condition, not timing anything
    }
    return pred();
  }
  [[nodiscard]] std::filesystem::path blocker() const { return dir / "state" / "sessions.json"; }
  [[nodiscard]] std::size_t on_disk() const { return load_and_gc(dir / "state", now).size(); }
  void TearDown() override {
    if (persister) persister->shutdown();
    err.stop();
  }

  TempDir dir;
  StderrCapture err;
  std::unique_ptr<Persister> persister;
};

TEST_F(PersisterAfterAFailedWrite, TheSnapshotIsWrittenOnceTheDiskTakesItWithoutANewerOne) {
  fail_first_write(3);
  std::filesystem::remove(blocker());
  EXPECT_TRUE(poll_until([&] { return on_disk() == 3; }));
}

TEST_F(PersisterAfterAFailedWrite, AShutdownWritesIt) {
  fail_first_write(2);
  std::filesystem::remove(blocker());
  persister->shutdown();
  EXPECT_EQ(on_disk(), 2u);
}

// Ledgers of two lengths written by two processes at once: every read in
// between, and the end, must find a whole ledger from one of them.
TEST(Ledger, TwoProcessesWritingOneDirectoryNeverLeaveAPartialFile) {
  TempDir dir;
  ASSERT_TRUE(write(dir.path(), numbered(1)));
  std::vector<pid_t> children;
  for (int sizes : {3, 40}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto snapshot = numbered(sizes);
      for (int i = 0; i < 200; ++i) {
        if (!write(dir.path(), snapshot)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int reads = 0, bad = 0, failed_writers = 0;
  while (!children.empty()) {
    const auto n = load_and_gc(dir.path(), now).size();
    ++reads;
    if (n != 1 && n != 3 && n != 40) ++bad;
    std::erase_if(children, [&](pid_t pid) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_writers;
      return true;
    });
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(failed_writers, 0);  // no writer ever loses its temporary to the other
  const auto final_size = load_and_gc(dir.path(), now).size();
  EXPECT_TRUE(final_size == 3 || final_size == 40) << final_size;
}

}  // namespace
}  // namespace quorl::daemon::ledger
