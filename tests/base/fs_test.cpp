#include "base/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Fs, CreateDirAllGivesNewDirectoriesTheModeAndKeepsExistingOnes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorl-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = tmpl;
  ::chmod(root.c_str(), 0755);
  const mode_t old_mask = ::umask(0);
  const auto made = create_dir_all(root / "a" / "b" / "c", 0700);
  ::umask(old_mask);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b" / "c"), 0700u);
  EXPECT_TRUE(create_dir_all(root / "a" / "b", 0700));  // already there

  std::ofstream(root / "file") << "x";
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
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("/"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorl::base
