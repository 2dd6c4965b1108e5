/*
 * Checks the per-session history store under a state directory: history/<id>.raw is the active
 * file and history/<id>.raw.1 the single rotated one. HistoryWriter::open creates or continues the
 * active file with private modes, and append rotates before a chunk that would push a non-empty
 * file past the limit. read_persisted joins the rotated bytes and then the active ones, and
 * remove_all or remove_all_in delete both files. Every entry point refuses ids that are not one
 * path component, directories owned by another uid, symlinks and FIFOs, and stays usable while no
 * descriptor is free.
 */
#include "daemon/history.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorl::daemon::history {
namespace {

using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// One path component, so the file names below are this id plus ".raw" and ".raw.1".
constexpr const char* id = "01HZXSESSION";

TEST(History, OpenCreatesPrivateDirectoryAndFile) {
  TempDir dir;
  const auto state = dir / "state";  // missing: created with its parents
  // A zero umask makes the checked modes, 0700 and 0600, those open itself requests. The old mask
  // is restored right after.
  const mode_t old_mask = ::umask(0);
  auto w = HistoryWriter::open(state, id, default_limit_bytes);
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(w->size_bytes(), 0u);
  EXPECT_EQ(mode_of(state / "history"), 0700u);
  EXPECT_EQ(mode_of(active_path(state, id)), 0600u);
  EXPECT_EQ(active_path(state, id), state / "history" / "01HZXSESSION.raw");
  EXPECT_EQ(rotated_path(state, id), state / "history" / "01HZXSESSION.raw.1");
}

// As the ledger: a state directory another user made again meanwhile gets no
// history directory or file (they hold what the session showed).
TEST(History, OpenRefusesAStateDirectoryAnotherUserOwns) {
  TempDir dir;
  const auto state = dir / "state";
  std::filesystem::create_directory(state);
  // Changing the owner to another uid needs privilege to chown. The ASSERT makes the test fail
  // rather than pass vacuously without it.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  auto w = HistoryWriter::open(state, id, default_limit_bytes);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), base::IoErrorKind::PermissionDenied);
  // The refusal comes before anything is created, so the state directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(state));
}

// Nor is another user's history read: the state directory removed since
// start (by a cleaner of /tmp, say) and one of theirs put at its path would
// bring their file up as a new session's screen.
TEST(History, AnotherUsersHistoryDirectoryIsNotRead) {
  TempDir dir;
  std::filesystem::create_directories(dir / "history");
  write_file(active_path(dir.path(), id), "\x1b[2Jtheirs");
  ASSERT_EQ(::chown((dir / "history").c_str(), 65534, 65534), 0);
  // With "history" owned by another uid, has_persisted says nothing is there, read_persisted fails
  // with PermissionDenied, open fails, and the file keeps its content.
  EXPECT_FALSE(has_persisted(dir.path(), id));
  auto got = read_persisted(dir.path(), id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), base::IoErrorKind::PermissionDenied);
  EXPECT_FALSE(HistoryWriter::open(dir.path(), id, default_limit_bytes));
  EXPECT_EQ(read_file(active_path(dir.path(), id)), "\x1b[2Jtheirs");
}

TEST(History, OpenContinuesExistingFileAndTightensItsMode) {
  TempDir dir;
  std::filesystem::create_directories(dir / "history");
  write_file(active_path(dir.path(), id), std::string(4096, 'x'));
  ::chmod(active_path(dir.path(), id).c_str(), 0644);
  // open takes the size from the existing 4096 bytes and resets the 0644 mode to 0600, and append
  // writes after the old content.
  auto w = HistoryWriter::open(dir.path(), id, default_limit_bytes);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size_bytes(), 4096u);
  EXPECT_EQ(mode_of(active_path(dir.path(), id)), 0600u);
  ASSERT_TRUE(w->append(bytes_of("tail")));
  EXPECT_EQ(read_file(active_path(dir.path(), id)), std::string(4096, 'x') + "tail");
}

// Chunks are filled with 'a', 'b', ... in order so the files show which went where.
TEST(History, RotationTable) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string existing;  // active file content before open
    std::vector<std::size_t> chunks;
    std::string want_rotated;  // "<missing>" when no rotation happened
    std::string want_active;
    std::uint64_t want_size;
  };
  // The rule these cases trace: before an append, a non-empty active file whose size plus the
  // chunk exceeds the limit is renamed over the rotated one. With limit 10, 6 + 6 = 12 rotates,
  // while 4 + 6 = 10 and 10 + 0 do not. A 25-byte chunk goes whole into an empty file.
  const std::vector<Case> cases = {
      {"6 then 6 rotates before the second", 10, "", {6, 6}, "aaaaaa", "bbbbbb", 6},
      {"4 then 6 fills exactly to the limit", 10, "", {4, 6}, "<missing>", "aaaabbbbbb", 10},
      {"oversize chunk into an empty file", 10, "", {25}, "<missing>", std::string(25, 'a'), 25},
      {"anything after an oversize chunk rotates", 10, "", {25, 1}, std::string(25, 'a'), "b", 1},
      {"rotation replaces the older rotated file", 10, "", {6, 6, 6}, "bbbbbb", "cccccc", 6},
      {"file at exactly the limit rotates on the next byte", 10, "0123456789", {1}, "0123456789",
       "a", 1},
      {"empty chunk onto a full file does not rotate", 10, "0123456789", {0}, "<missing>",
       "0123456789", 10},
      {"oversize chunk onto a non-empty file rotates first", 10, "xy", {25}, "xy",
       std::string(25, 'a'), 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only non-empty content is written first, so the "" cases start with no history directory and
    // open must create it.
    if (!c.existing.empty()) {
      std::filesystem::create_directories(dir / "history");
      write_file(active_path(dir.path(), id), c.existing);
    }
    auto w = HistoryWriter::open(dir.path(), id, c.limit);
    ASSERT_TRUE(w);
    char fill = 'a';
    for (std::size_t n : c.chunks) {
      ASSERT_TRUE(w->append(bytes_of(std::string(n, fill++))));
    }
    // read_file gives "<missing>" where no rotated file exists, which is what the no-rotation
    // cases expect.
    EXPECT_EQ(read_file(rotated_path(dir.path(), id)), c.want_rotated);
    EXPECT_EQ(read_file(active_path(dir.path(), id)), c.want_active);
    EXPECT_EQ(w->size_bytes(), c.want_size);
    // After a rotation the freshly created active file must again be 0600.
    if (c.want_rotated != "<missing>") {
      EXPECT_EQ(mode_of(active_path(dir.path(), id)), 0600u);
    }
  }
}

TEST(History, ReadBackTable) {
  struct Case {
    const char* name;
    std::optional<std::string> rotated, active;
    std::optional<std::string> want;  // nullopt: "nothing persisted"
  };
  const std::vector<Case> cases = {
      {"neither file", std::nullopt, std::nullopt, std::nullopt},
      {"active only", std::nullopt, "abc", "abc"},
      {"rotated only", "old", std::nullopt, "old"},
      {"rotated bytes come first", "old-", "new", "old-new"},
      {"empty active is empty, not nothing", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "history");
    if (c.rotated) write_file(rotated_path(dir.path(), id), *c.rotated);
    if (c.active) write_file(active_path(dir.path(), id), *c.active);
    auto got = read_persisted(dir.path(), id);
    ASSERT_TRUE(got) << got.error().to_string();
    // The outer result is success, and the inner optional separates "nothing persisted" (nullopt)
    // from an empty history.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), *c.want);
    }
    // has_persisted is true whenever either file exists, including an empty active file.
    EXPECT_EQ(has_persisted(dir.path(), id), c.rotated || c.active);
  }
}

TEST(History, ReadFailureOnRotatedStopsBeforeActive) {
  TempDir dir;
  // A directory at the rotated name makes the read fail there, and the active file is not read.
  std::filesystem::create_directories(rotated_path(dir.path(), id));  // a directory: read fails
  write_file(active_path(dir.path(), id), "abc");
  auto got = read_persisted(dir.path(), id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "not a regular file");
}

TEST(History, RemoveAll) {
  struct Case {
    const char* name;
    bool rotated, active;
  };
  // remove_all also succeeds when one or both files are missing.
  for (const auto& c : {Case{"neither", false, false}, Case{"rotated only", true, false},
                        Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "history");
    if (c.rotated) write_file(rotated_path(dir.path(), id), "r");
    if (c.active) write_file(active_path(dir.path(), id), "a");
    ASSERT_TRUE(HistoryWriter::remove_all(dir.path(), id));
    EXPECT_FALSE(has_persisted(dir.path(), id));
  }
}

TEST(History, RemoveAllStopsAtFirstFailure) {
  TempDir dir;
  // A non-empty directory at the active name cannot be unlinked.
  std::filesystem::create_directories(active_path(dir.path(), id) / "x");
  write_file(rotated_path(dir.path(), id), "r");
  auto removed = HistoryWriter::remove_all(dir.path(), id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(read_file(rotated_path(dir.path(), id)), "r");
}

// Every descriptor the process may still open is taken while this lives.
class NoDescriptorFree {
 public:
  // The soft limit is lowered to at most 512 so that filling it takes few opens. Then /dev/null is
  // opened until open fails, leaving no descriptor free.
  NoDescriptorFree() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  // The held descriptors are closed before the saved limit is restored.
  ~NoDescriptorFree() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorFree(const NoDescriptorFree&) = delete;
  NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// A rotation that finds no descriptor free keeps writing the file it would
// have rotated, and rotates once one is free: nothing is lost meanwhile.
TEST(History, ARotationWithNoDescriptorFreeWaitsForOne) {
  TempDir dir;
  // Limit 4: "old." fills it exactly, and "first" rotates it out. Under exhaustion "-second" and
  // "-third" cannot rotate and are appended. "fourth" then rotates "first-second-third" over
  // "old.".
  auto writer = HistoryWriter::open(dir.path(), id, 4);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append(bytes_of("old.")));
  ASSERT_TRUE(writer->append(bytes_of("first")));
  {
    NoDescriptorFree exhausted;
    ASSERT_TRUE(writer->append(bytes_of("-second")));
    ASSERT_TRUE(writer->append(bytes_of("-third")));
  }
  EXPECT_FALSE(std::filesystem::exists(rotated_path(dir.path(), id)));
  EXPECT_EQ(read_file(active_path(dir.path(), id)), "first-second-third");
  ASSERT_TRUE(writer->append(bytes_of("fourth")));
  EXPECT_EQ(read_file(rotated_path(dir.path(), id)), "first-second-third");
  EXPECT_EQ(read_file(active_path(dir.path(), id)), "fourth");
}

TEST(History, AStoppedWritersDirectoryRemovesTheFilesWithNoDescriptorFree) {
  TempDir dir;
  auto writer = HistoryWriter::open(dir.path(), id, 4);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append(bytes_of("rotated")));
  ASSERT_TRUE(writer->append(bytes_of("active")));
  // into_dir consumes the writer and hands over the history directory descriptor it held.
  const base::UniqueFd history_dir = std::move(*writer).into_dir();
  ASSERT_TRUE(history_dir);
  {
    NoDescriptorFree exhausted;
    auto by_path = HistoryWriter::remove_all(dir.path(), id);
    ASSERT_FALSE(by_path);
    // Removing by path needs a new descriptor, so it fails with EMFILE. remove_all_in works from
    // the held directory descriptor, which needs none.
    EXPECT_EQ(by_path.error().os_errno(), EMFILE);
    EXPECT_TRUE(HistoryWriter::remove_all_in(history_dir.get(), id));
  }
  EXPECT_FALSE(has_persisted(dir.path(), id));
  // Through the directory descriptor too, an id that is not one component is refused.
  EXPECT_FALSE(HistoryWriter::remove_all_in(history_dir.get(), "../x"));
}

TEST(History, RefusesALinkAtTheActiveName) {
  TempDir dir;
  std::filesystem::create_directories(dir / "history");
  write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", active_path(dir.path(), id));
  auto w = HistoryWriter::open(dir.path(), id, default_limit_bytes);
  ASSERT_FALSE(w);
  // ELOOP shows the link at the active name is not followed, so the target keeps its content.
  EXPECT_EQ(w.error().os_errno(), ELOOP);
  EXPECT_FALSE(read_persisted(dir.path(), id));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

// A link at "history" sent every session's output into the directory it
// named; a FIFO at a file's name blocked the session thread in its open.
TEST(History, PlantedDirectoryLinksAndFifosAreNeitherFollowedNorWaitedOn) {
  {
    TempDir dir;
    std::filesystem::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere" / (std::string(id) + ".raw"), "theirs");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "history");
    auto w = HistoryWriter::open(dir.path(), id, default_limit_bytes);
    ASSERT_FALSE(w);
    EXPECT_FALSE(read_persisted(dir.path(), id));
    EXPECT_FALSE(has_persisted(dir.path(), id));
    EXPECT_FALSE(HistoryWriter::remove_all(dir.path(), id));
    EXPECT_EQ(read_file(dir / "elsewhere" / (std::string(id) + ".raw")), "theirs");
    // Nothing was created in or removed from the linked directory: it still holds one entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "elsewhere"), {}), 1);
  }
  {
    TempDir dir;
    std::filesystem::create_directories(dir / "history");
    ASSERT_EQ(::mkfifo(active_path(dir.path(), id).c_str(), 0600), 0);
    auto w = HistoryWriter::open(dir.path(), id, default_limit_bytes);
    ASSERT_FALSE(w);
    // ENXIO comes back at once, so open does not wait for a reader on the FIFO.
    EXPECT_EQ(w.error().os_errno(), ENXIO);
    auto got = read_persisted(dir.path(), id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "not a regular file");
    // Removing takes the FIFO away like any file.
    EXPECT_TRUE(HistoryWriter::remove_all(dir.path(), id));
    EXPECT_FALSE(has_persisted(dir.path(), id));
  }
}

TEST(History, RefusesIdsThatAreNotOnePathComponent) {
  TempDir dir;
  std::filesystem::create_directories(dir / "history");
  write_file(dir / "secret.raw", "outside");
  // Empty, ".", "..", a climb out, a slash and an embedded NUL are each refused with InvalidInput
  // by open, and by read, remove and has_persisted as well.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                std::string("../secret"), std::string("a/b"),
                                std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto w = HistoryWriter::open(dir.path(), bad, default_limit_bytes);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), base::IoErrorKind::InvalidInput);
    EXPECT_FALSE(read_persisted(dir.path(), bad));
    EXPECT_FALSE(HistoryWriter::remove_all(dir.path(), bad));
    EXPECT_FALSE(has_persisted(dir.path(), bad));
  }
  // The file one level above history is never touched by any of the refused ids.
  EXPECT_EQ(read_file(dir / "secret.raw"), "outside");
}

TEST(History, OpenFailsWhenTheStateDirectoryIsAFile) {
  TempDir dir;
  write_file(dir / "state", "not a directory");
  auto w = HistoryWriter::open(dir / "state", id, default_limit_bytes);
  ASSERT_FALSE(w);
  // A regular file at the state path makes open fail with ENOTDIR.
  EXPECT_EQ(w.error().os_errno(), ENOTDIR);
}

}  // namespace
}  // namespace quorl::daemon::history
