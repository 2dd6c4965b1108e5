/*
 * Tests the filesystem helpers against a fresh directory that mkdtemp makes under the system temp
 * directory, which each test removes at its end. It covers the modes create_dir_all gives and its
 * errors, the names is_single_path_component accepts, the exact line check_private_dir gives for
 * each owner, mode, parent and symlink case, and which files open_regular_file opens. The
 * check_private_dir test runs as root so it can chown entries to uid 65534, the other user in
 * every case.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

// Only the permission, set-id and sticky bits (07777) are compared; a failed stat gives 0, so a
// missing path fails every mode check.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Fs, CreateDirAllGivesNewDirectoriesTheModeAndKeepsExistingOnes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorl-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = tmpl;
  ::chmod(root.c_str(), 0755);
  // With umask 0 the requested 0700 reaches the new directories unchanged; the old mask comes back
  // before any assertion can end the test early.
  const mode_t old_mask = ::umask(0);
  const auto made = create_dir_all(root / "a" / "b" / "c", 0700);
  ::umask(old_mask);
  ASSERT_TRUE(made);
  // The existing root keeps its 0755: only directories create_dir_all makes get the mode.
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b" / "c"), 0700u);
  EXPECT_TRUE(create_dir_all(root / "a" / "b", 0700));  // already there

  std::ofstream(root / "file") << "x";
  // A file in the middle of the path stops creation with ENOTDIR; the same file as the last
  // component gives EEXIST instead.
  const auto blocked = create_dir_all(root / "file" / "sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_errno(), ENOTDIR);
  const auto onto_file = create_dir_all(root / "file", 0700);
  ASSERT_FALSE(onto_file);
  EXPECT_EQ(onto_file.error().os_errno(), EEXIST);
  std::filesystem::remove_all(root);
}

TEST(Fs, SinglePathComponent) {
  for (const char* ok : {"01HZX", "a.b", "...", "-x", " "}) EXPECT_TRUE(is_single_path_component(ok)) << ok;
  // The string with length 3 keeps its embedded NUL; built from a plain literal it would end at
  // the NUL and read as "a".
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("/"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
  }
}

// Only a directory of our own that nobody else may write is trusted; the
// line names the directory and the fix.
TEST(Fs, CheckPrivateDirRefusesForeignAndShared) {
  // Only root may chown to another uid, so without it the test stops here rather than failing case
  // by case.
  ASSERT_EQ(::geteuid(), 0u) << "giving a directory to another user needs root (CI runs as root)";
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorl-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = tmpl;
  // Makes a directory under root, then sets its mode and owner; uid 0 is the test's own user,
  // since it runs as root.
  const auto dir = [&](const char* name, mode_t mode, uid_t owner = 0) {
    const auto p = root / name;
    std::filesystem::create_directory(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return p;
  };
  // Each refusal starts with this text; the cases append the path as given and the reason.
  const std::string head = "unsafe runtime directory " + root.string() + "/";
  const auto p700 = dir("private", 0700);
  std::filesystem::create_directory_symlink(p700, root / "link");
  // Below a parent another user can change: theirs, or writable by all
  // without the sticky bit (with it, as /tmp, others cannot rename ours).
  const auto below = [&](const char* parent, mode_t mode, uid_t owner) {
    // The parent starts at 0755 so its "state" can be made and set to 0700; the mode and owner
    // under test go on the parent last.
    const auto p = dir(parent, 0755);
    std::filesystem::create_directory(p / "state");
    EXPECT_EQ(::chmod((p / "state").c_str(), 0700), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return p / "state";
  };
  // "via" links to a directory below a parent writable by all without the sticky bit; its refusal
  // names the real parent "open", not the link.
  const auto under_open = below("open", 0777, 0);
  std::filesystem::create_directory_symlink(under_open, root / "via");
  const auto parent_line = [&](const char* name, const char* parent, const char* owner_mode) {
    return head + name + ": its parent " + (root / parent).string() + " can be changed by another user (" +
           owner_mode + "); use a directory whose parents only you and root can change";
  };
  // A link of another user's, in a directory where they may keep one (as on
  // /tmp), can be pointed elsewhere at any moment: refused wherever it lies on
  // the path, and behind a link of our own too.
  const auto sticky = dir("shared", 01777);
  const auto link_of = [&](const std::filesystem::path& at, const std::filesystem::path& to, uid_t owner) {
    std::filesystem::create_directory_symlink(to, at);
    // lchown gives the link itself, not its target, to the other user.
    EXPECT_EQ(::lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return at;
  };
  std::filesystem::create_directory(p700 / "state");
  const auto theirs_last = link_of(sticky / "last", p700, 65534);
  const auto theirs_mid = link_of(sticky / "mid", p700, 65534);
  const auto ours_to_theirs = link_of(root / "ours", theirs_mid, 0);
  // This dangling link is our own (uid 0) and leads nowhere; going through it is expected to be
  // trusted.
  const auto dangling = link_of(sticky / "dangling", root / "nowhere", 0);
  const auto link_line = [&](const std::string& name, const std::filesystem::path& link) {
    return head + name + ": the link " + link.string() +
           " on its path belongs to another user (uid 65534); use a directory whose parents only you and root can "
           "change";
  };
  std::ofstream(root / "file") << "x";
  struct Case {
    std::filesystem::path path;
    std::string want;  // empty: trusted
  };
  // A missing path counts as trusted when nothing on its way is refused, and a sticky 1777 is
  // refused for the directory itself but accepted as a parent.
  const Case cases[] = {
      {p700, ""},
      {dir("readable", 0755), ""},
      {root / "missing", ""},
      {root / "link", ""},
      {dir("group", 0770), head + "group: writable by group or others (mode 0770); fix it with `chmod 700 " +
                               (root / "group").string() + "`"},
      {dir("tmp", 01777),
       head + "tmp: writable by group or others (mode 1777); fix it with `chmod 700 " + (root / "tmp").string() + "`"},
      {dir("nobody", 0700, 65534),
       head + "nobody: owned by uid 65534, not by you (uid 0); use a directory of your own"},
      {root / "file", head + "file: not a directory"},
      {under_open, parent_line("open/state", "open", "owned by uid 0, mode 0777")},
      {below("sticky", 01777, 0), ""},
      {below("theirs", 0755, 65534), parent_line("theirs/state", "theirs", "owned by uid 65534, mode 0755")},
      {root / "via", parent_line("via", "open", "owned by uid 0, mode 0777")},
      {under_open / "missing", parent_line("open/state/missing", "open", "owned by uid 0, mode 0777")},
      {theirs_last, link_line("shared/last", theirs_last)},
      {theirs_mid / "state", link_line("shared/mid/state", theirs_mid)},
      {ours_to_theirs / "state", link_line("ours/state", theirs_mid)},
      {root / "shared" / ".." / "shared" / "mid" / "." / "state",
       link_line("shared/../shared/mid/./state", theirs_mid)},
      {link_of(sticky / "root's", p700, 0) / "state", ""},
      {dangling / "state", ""},
      // ".." is looked up in the directory before it too.
      {root / "theirs" / ".." / "private", parent_line("theirs/../private", "theirs", "owned by uid 65534, mode 0755")},
      {p700 / ".." / "readable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto checked = check_private_dir(c.path, "runtime directory");
    // A trusted result maps to the empty string, so one comparison checks both outcomes against
    // `want`.
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.want);
  }
  std::filesystem::remove_all(root);
}

// Only a plain file is opened: a link is not followed and a FIFO neither
// blocks the open nor is read.
TEST(Fs, OpenRegularFileOpensOnlyPlainFiles) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorl-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = tmpl;
  std::ofstream(root / "plain") << "x";
  std::filesystem::create_symlink(root / "plain", root / "link");
  // The FIFO has no reader anywhere in this process, so an open that blocked on it would hang the
  // test.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(root / "dir");
  struct Case {
    const char* name;
    int flags;
    int want_errno;  // 0: opens; -1: refused as not a regular file
  };
  // ELOOP for the link holds even with O_CREAT; a write-only FIFO open gives ENXIO, as POSIX has a
  // non-blocking write-only open with no reader, while a read-only one is refused by its text.
  const Case cases[] = {
      {"plain", O_RDONLY, 0},
      {"link", O_RDONLY, ELOOP},
      {"link", O_WRONLY | O_CREAT, ELOOP},
      {"fifo", O_RDONLY, -1},
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, ENXIO},
      {"dir", O_RDONLY, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    // AT_FDCWD with an absolute path opens the same as a plain open.
    const auto opened = open_regular_file(AT_FDCWD, root / c.name, c.flags, 0600);
    if (c.want_errno == 0) {
      ASSERT_TRUE(opened);
      continue;
    }
    ASSERT_FALSE(opened);
    // Positive `want_errno` cases check the OS error, and -1 cases the message.
    if (c.want_errno > 0) {
      EXPECT_EQ(opened.error().os_errno(), c.want_errno);
    } else {
      EXPECT_EQ(opened.error().to_string(), "not a regular file");
    }
  }
  // Relative to a directory descriptor; a new file gets the mode and no
  // leftover O_NONBLOCK, and the descriptor is close-on-exec.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // umask 0 again, so the file's mode must be exactly the 0640 asked for.
  const mode_t old_mask = ::umask(0);
  const auto made = open_regular_file(dir, "new", O_WRONLY | O_CREAT, 0640);
  ::umask(old_mask);
  ::close(dir);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(root / "new"), 0640u);
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorl::base
