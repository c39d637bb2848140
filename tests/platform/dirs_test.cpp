/*
 * Runs the folder functions against real files, links and a FIFO inside a temporary folder that
 * each test makes for itself. The tests cover walking a tree, listing one level, describing a
 * single path, creating folders and removing a tree. Symbolic links matter throughout: they are
 * reported or removed as links, and what they point to is left out of the results and left in
 * place. Where a missing path is a failure, is_not_found has to recognize its error.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/dirs.h"
#include "platform/errors.h"

namespace kq::platform {
namespace {

using testing::TempDir;
using testing::write_text;

// Splits nanoseconds into whole seconds and a rest: 1'600'000'000'123'456'789 gives 1'600'000'000
// s and 123'456'789 ns. A negative time with a fraction would give a negative tv_nsec, which
// utimensat refuses.
void set_mtime(const std::filesystem::path& path, std::int64_t ns) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Keys the entries by relative path for lookup, which loses the order of the walk. If the walk
// fails the map is empty. EXPECT is used because ASSERT needs a function that returns void.
std::map<std::string, FileInfo> walk_map(const std::filesystem::path& root) {
  auto walked = walk_tree(root);
  EXPECT_TRUE(walked.ok());
  std::map<std::string, FileInfo> out;
  if (walked) {
    for (auto& e : *walked) out[e.relative.string()] = e.info;
  }
  return out;
}

TEST(WalkTree, ReportsSizesTimesAndLinksWithoutFollowingThem) {
  TempDir dir;
  const auto root = dir / "root";
  const auto outside = dir / "outside";
  std::filesystem::create_directories(root / "a" / "b");
  std::filesystem::create_directories(outside / "deep");
  write_text(outside / "deep" / "secret", "must not be seen");
  write_text(root / "a" / "b" / "file", "12345");
  write_text(root / "top", "x");
  // If the walk followed this link, "a/dirlink/deep" and the file in it would appear and break the
  // entry count below.
  std::filesystem::create_directory_symlink(outside, root / "a" / "dirlink");
  std::filesystem::create_symlink(root / "top", root / "filelink");
  // Set after the file is written, since writing would move the time again.
  set_mtime(root / "a" / "b" / "file", 1'600'000'000'123'456'789);

  auto got = walk_map(root);
  struct Expect {
    std::string path;
    EntryType type;
  };
  const Expect expected[] = {
      {"a", EntryType::directory},  {"a/b", EntryType::directory},  {"a/b/file", EntryType::file},
      {"a/dirlink", EntryType::symlink}, {"filelink", EntryType::symlink}, {"top", EntryType::file},
  };
  // The exact count catches surplus entries, such as the root itself, which the loop below would
  // not notice.
  ASSERT_EQ(got.size(), std::size(expected));
  for (const auto& e : expected) {
    // Looked up with count first, because operator[] would insert a default entry for a missing
    // path.
    ASSERT_TRUE(got.count(e.path)) << e.path;
    EXPECT_EQ(got[e.path].type, e.type) << e.path;
  }
  EXPECT_EQ(got["a/b/file"].size, 5u);
  EXPECT_EQ(got["top"].size, 1u);
  EXPECT_EQ(got["a/b/file"].mtime_ns, 1'600'000'000'123'456'789);
}

// A single chain of folders has just one valid order, so the test demands nothing about the order
// of siblings.
TEST(WalkTree, ParentsComeBeforeTheirContents) {
  TempDir dir;
  std::filesystem::create_directories(dir / "x" / "y" / "z");
  write_text(dir / "x" / "y" / "z" / "f", "1");
  auto walked = walk_tree(dir.path());
  ASSERT_TRUE(walked.ok());
  // Kept in a vector because the sorted map from walk_map would put parents first whatever the
  // walk did.
  std::vector<std::string> order;
  for (auto& e : *walked) order.push_back(e.relative.string());
  const std::vector<std::string> expected = {"x", "x/y", "x/y/z", "x/y/z/f"};
  EXPECT_EQ(order, expected);
}

TEST(ListDir, ListsOneLevelAndFailsOnMissingFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  write_text(dir / "sub" / "inner", "zz");
  write_text(dir / "f", "abc");
  std::filesystem::create_symlink(dir / "sub", dir / "l");
  auto listed = list_dir(dir.path());
  ASSERT_TRUE(listed.ok());
  std::map<std::string, FileInfo> by_name;
  for (auto& e : *listed) by_name[e.name] = e.info;
  // Three entries: "sub/inner" must not show up, nor anything reached through the link "l".
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["sub"].type, EntryType::directory);
  EXPECT_EQ(by_name["f"].type, EntryType::file);
  EXPECT_EQ(by_name["f"].size, 3u);
  EXPECT_EQ(by_name["l"].type, EntryType::symlink);

  auto missing = list_dir(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST(FileInfo, DescribesThePathItself) {
  TempDir dir;
  write_text(dir / "f", "hello");
  std::filesystem::create_symlink(dir / "f", dir / "l");
  ::mkfifo((dir / "p").c_str(), 0600);
  struct Case {
    std::string name;
    EntryType type;
  };
  // The FIFO stands for the kinds that are neither file, folder nor link, and "." describes the
  // temporary folder itself.
  for (const auto& c : {Case{"f", EntryType::file}, Case{"l", EntryType::symlink},
                        Case{"p", EntryType::other}, Case{".", EntryType::directory}}) {
    auto info = file_info(dir / c.name);
    ASSERT_TRUE(info.ok()) << c.name;
    EXPECT_EQ(info->type, c.type) << c.name;
  }
  EXPECT_EQ(file_info(dir / "f")->size, 5u);
  auto missing = file_info(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));
}

// Calling it again on an existing folder succeeds, but a regular file in the way is a failure,
// both as the last part of the path and as a parent.
TEST(CreateDirs, MakesParentsAcceptsExistingRefusesFiles) {
  TempDir dir;
  EXPECT_TRUE(create_dirs(dir / "a" / "b" / "c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_dirs(dir / "a" / "b").ok());
  write_text(dir / "file", "x");
  EXPECT_FALSE(create_dirs(dir / "file").ok());
  EXPECT_FALSE(create_dirs(dir / "file" / "below").ok());
}

// The program's folders hold private data: the ones it creates are for their owner only; folders
// that exist already keep their mode.
TEST(CreateDirs, CreatesFoldersForTheOwnerOnly) {
  TempDir dir;
  // Fixes the process-wide mask so the result does not depend on the caller's. Under 022 a folder
  // made with mode 0777 would end up 0755, so the 0700 expected below has to come from
  // create_dirs.
  const mode_t old_mask = ::umask(022);
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
  EXPECT_TRUE(create_dirs(dir / "open" / "a" / "b").ok());
  ::umask(old_mask);
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits from st_mode and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_EQ(mode_of(dir / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "open" / "a" / "b"), 0700u);
}

// The link inside "victim" leads to "kept", so a removal that went through it would delete
// "precious".
TEST(RemoveTree, RemovesEverythingButNothingBehindLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "victim" / "sub");
  std::filesystem::create_directories(dir / "kept");
  write_text(dir / "kept" / "precious", "p");
  write_text(dir / "victim" / "sub" / "f", "f");
  std::filesystem::create_directory_symlink(dir / "kept", dir / "victim" / "link");
  EXPECT_TRUE(remove_tree(dir / "victim").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
  EXPECT_EQ(testing::read_text(dir / "kept" / "precious"), "p");
  EXPECT_TRUE(remove_tree(dir / "victim").ok()) << "a missing path is not an error";
}

}  // namespace
}  // namespace kq::platform
