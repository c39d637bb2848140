// The cache folder on a real file system: freshness, writes, the trim, statistics and emptying.
#include "vod/cover/cache_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cover_test_util.h"
#include "vod/cover/cover.h"

namespace kq::vod {
namespace {

using testing::kNsPerSecond;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1u << 20;
// Tests pass this moment in as the current time, so a file's age is exact to the nanosecond and
// does not depend on how long a test runs.
constexpr std::int64_t kNow = 1'700'000'000 * kNsPerSecond;
// 604'800 seconds is 7 × 86'400. A file of exactly this age still counts as fresh; one nanosecond
// more makes it stale.
constexpr std::int64_t kWeek = 604'800 * kNsPerSecond;

// Lists one level, so what lies inside a subfolder does not show up. The set makes comparisons
// independent of the order in which the file system lists entries. A missing folder throws and
// fails the test.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(ReadFreshPicture, AgeAndSizeDecideUseAndDeletion) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::int64_t age_ns;  // negative: a time in the future
    // Use and deletion are separate outcomes: a fresh file over the size limit is refused but
    // stays, while a stale one is deleted whatever its size.
    bool used;
    bool stays;
  };
  // Read from the default limits, so the boundary rows move along when the default changes.
  const std::uint64_t limit = CoverLimits{}.max_picture_bytes;
  const Case cases[] = {
      {"just written", 100, 0, true, true},
      {"exactly seven days", 100, kWeek, true, true},
      {"a nanosecond past seven days", 100, kWeek + 1, false, false},
      {"a month old", 100, 30 * 86'400 * kNsPerSecond, false, false},
      {"time in the future", 100, -86'400 * kNsPerSecond, true, true},
      {"exactly the size limit", limit, 0, true, true},
      {"a byte over the size limit", limit + 1, 0, false, true},
      {"stale and over the limit", limit + 1, kWeek + kNsPerSecond, false, false},
      {"empty file", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir / "0123456789abcdef";
    testing::make_sparse_file(file, c.size);
    // The time is set after the file is made, because creating and resizing it stamps it with the
    // real clock. An age of kWeek + 1 gives a time 604'800'000'000'001 ns before kNow, the first
    // age that is too old.
    testing::set_mtime_ns(file, kNow - c.age_ns);
    auto bytes = read_fresh_picture(file, CoverLimits{}, kNow);
    EXPECT_EQ(bytes.has_value(), c.used) << c.name;
    // EXPECT_EQ does not stop the test, so the optional is tested before it is dereferenced. For
    // the empty file it holds a string of length 0, which differs from a refusal.
    if (bytes) {
      EXPECT_EQ(bytes->size(), c.size) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(file), c.stays) << c.name;
  }
}

TEST(ReadFreshPicture, ReadsThroughLinksAndRefusesWhatIsNotAFile) {
  TempDir dir;
  const auto target = dir / "target";
  testing::write_bytes(target, "picture bytes");
  // Gives the target an age of exactly zero under kNow.
  testing::set_mtime_ns(target, kNow);
  std::filesystem::create_symlink(target, dir / "link");
  // A symlink can be made without its target, so this one leads nowhere.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_directory(dir / "folder");

  auto via_link = read_fresh_picture(dir / "link", CoverLimits{}, kNow);
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, "picture bytes");
  EXPECT_FALSE(read_fresh_picture(dir / "dangling", CoverLimits{}, kNow));
  EXPECT_FALSE(read_fresh_picture(dir / "missing", CoverLimits{}, kNow));
  EXPECT_FALSE(read_fresh_picture(dir / "folder", CoverLimits{}, kNow));
  // The refusal must not turn into a deletion: the folder still stands after the call.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));

  // The age of a link is its target's: a stale target through a fresh link is stale.
  testing::set_mtime_ns(target, kNow - kWeek - 1);
  // The link itself was created moments ago, so judging by the link's own time would wrongly
  // accept the picture.
  EXPECT_FALSE(read_fresh_picture(dir / "link", CoverLimits{}, kNow));
}

TEST(StorePicture, CreatesTheFolderAndReplacesWholeFilesOnly) {
  TempDir dir;
  // None of the three levels exists yet, so the first store has to create the parents as well.
  const auto folder = dir / "a" / "b" / "imgcache";
  ASSERT_TRUE(store_picture(folder, "0000000000000001", "first"));
  EXPECT_EQ(testing::read_bytes(folder / "0000000000000001"), "first");
  ASSERT_TRUE(store_picture(folder, "0000000000000001", "second, longer"));
  EXPECT_EQ(testing::read_bytes(folder / "0000000000000001"), "second, longer");
  // Short content after long shows that nothing of the old file remains: writing in place without
  // truncating would leave "3econd, longer".
  ASSERT_TRUE(store_picture(folder, "0000000000000001", "3"));
  EXPECT_EQ(testing::read_bytes(folder / "0000000000000001"), "3");
  // No temporary file is left beside the picture.
  EXPECT_EQ(names_in(folder), std::set<std::string>{"0000000000000001"});
}

TEST(StorePicture, FailuresLeaveNothingBehind) {
  TempDir dir;
  // The target name is taken by a folder with content: the rename fails, the folder stays.
  std::filesystem::create_directories(dir / "cache" / "0000000000000002");
  testing::write_bytes(dir / "cache" / "0000000000000002" / "inner", "x");
  EXPECT_FALSE(store_picture(dir / "cache", "0000000000000002", "bytes"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cache" / "0000000000000002"));
  // A second name here would be the temporary file, left over after the failed rename.
  EXPECT_EQ(names_in(dir / "cache"), std::set<std::string>{"0000000000000002"});
  // The folder cannot be made: a file stands where it should be.
  testing::write_bytes(dir / "plain", "not a folder");
  // A folder cannot be created below a regular file, so the store reports false and the file keeps
  // its content.
  EXPECT_FALSE(store_picture(dir / "plain" / "imgcache", "0000000000000003", "bytes"));
  EXPECT_EQ(testing::read_bytes(dir / "plain"), "not a folder");
}

// Describes a trim without any real files: sizes and times are plain numbers and deletion is a
// callback, so order and failures can be chosen freely.
struct TrimCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::int64_t>> files;  // size, mtime; named f0, f1, ... in order
  std::uint64_t limit;
  // Names for which the callback reports failure.
  std::set<std::string> undeletable;
  std::vector<std::string> removed;  // in the order of deletion
  // The sum of the sizes still present, including files that could not be deleted.
  std::uint64_t total_after;
};

TEST(TrimFiles, OldestFirstUntilTheTotalFits) {
  // In the third row the sizes add up to 110 against a limit of 100; f1 has the lowest time, and
  // removing its 20 leaves 90, so the trim stops. In the sixth row f0 is tried first and fails,
  // its 40 stays in the total, and removing f1 brings 120 down to 80.
  const TrimCase cases[] = {
      {"under the limit", {{10, 1}, {20, 2}}, 100, {}, {}, 30},
      {"exactly the limit", {{50, 1}, {50, 2}}, 100, {}, {}, 100},
      {"one oldest file is enough", {{30, 5}, {20, 1}, {25, 3}, {35, 4}}, 100, {}, {"f1"}, 90},
      {"oldest first, not largest first", {{60, 9}, {10, 1}, {10, 2}, {40, 3}}, 70, {}, {"f1", "f2", "f3"}, 60},
      {"equal times keep the listing order", {{10, 7}, {10, 7}, {10, 7}}, 15, {}, {"f0", "f1"}, 10},
      {"an undeletable file is passed over", {{40, 1}, {40, 2}, {40, 3}}, 100, {"f0"}, {"f1"}, 80},
      {"nothing can be deleted", {{80, 1}, {80, 2}}, 100, {"f0", "f1"}, {}, 160},
      {"the newest goes last", {{200, 9}, {10, 1}}, 100, {}, {"f1", "f0"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<CachedFile> files;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      files.push_back(CachedFile{"f" + std::to_string(i), c.files[i].first, c.files[i].second});
    }
    std::vector<std::string> removed;
    auto remover = [&](const std::filesystem::path& p) {
      // Returning false stands for a failed deletion: the name is not recorded, and the file's
      // size must not be taken off the total.
      if (c.undeletable.count(p.string())) return false;
      removed.push_back(p.string());
      return true;
    };
    EXPECT_EQ(trim_files(files, c.limit, remover), c.total_after) << c.name;
    EXPECT_EQ(removed, c.removed) << c.name;
  }
}

TEST(TrimFolder, HoldsARealFolderToTheLimitCountingOnlyFiles) {
  TempDir dir;
  TempDir outside;
  const std::uint64_t limit = CoverLimits{}.max_folder_bytes;  // 100 MiB
  // 110 MiB of files, created in an order unlike their ages.
  const std::pair<const char*, std::int64_t> files[] = {
      {"newest", 50}, {"oldest", 10}, {"middle", 30}, {"older", 20}, {"new", 40}};
  for (const auto& [name, seconds] : files) {
    // Five files of 22 MiB make 110 MiB. Removing one leaves 88 MiB, which fits under 100, so
    // exactly one file has to go.
    testing::make_sparse_file(dir / name, 22 * kMiB);
    testing::set_mtime_ns(dir / name, seconds * kNsPerSecond);
  }
  // Neither a folder nor a link counts, whatever lies behind it, and neither is touched.
  std::filesystem::create_directory(dir / "sub");
  // Counting these 500 MiB, or those behind the link, would keep the total over the limit and cost
  // all five files instead of one.
  testing::make_sparse_file(dir / "sub" / "inner", 500 * kMiB);
  testing::make_sparse_file(outside / "huge", 500 * kMiB);
  std::filesystem::create_symlink(outside / "huge", dir / "link");

  // Only "oldest", with its time of 10 seconds, may disappear; it was created second, so creation
  // order would pick the wrong file.
  trim_folder(dir.path(), limit);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"newest", "middle", "older", "new", "sub", "link"}));
  EXPECT_TRUE(std::filesystem::exists(outside / "huge"));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "inner"));

  const ImgcacheStats stats = folder_stats(dir.path());
  EXPECT_EQ(stats.files, 4u);
  EXPECT_EQ(stats.bytes, 88 * kMiB);
}

TEST(FolderStats, CountsFilesOnly) {
  TempDir dir;
  // The sizes are chosen so that the total tells what was counted: 30 is a and b, 40 would include
  // the link to a, and 70 would include the file in the subfolder.
  testing::write_bytes(dir / "a", std::string(10, 'a'));
  testing::write_bytes(dir / "b", std::string(20, 'b'));
  std::filesystem::create_directory(dir / "sub");
  testing::write_bytes(dir / "sub" / "c", std::string(40, 'c'));
  std::filesystem::create_symlink(dir / "a", dir / "link");
  const ImgcacheStats stats = folder_stats(dir.path());
  EXPECT_EQ(stats.files, 2u);
  EXPECT_EQ(stats.bytes, 30u);

  // A missing folder gives zeros rather than an error.
  const ImgcacheStats missing = folder_stats(dir / "missing");
  EXPECT_EQ(missing.files, 0u);
  EXPECT_EQ(missing.bytes, 0u);
}

TEST(ClearFolder, RemovesFilesAndLinksButNoFolder) {
  TempDir dir;
  TempDir outside;
  testing::write_bytes(dir / "a", "a");
  // A name shaped like a temporary file is cleared along with the pictures.
  testing::write_bytes(dir / "b.123.0.tmp", "b");
  testing::write_bytes(outside / "target", "kept");
  // Clearing has to remove the link itself and leave its target alone.
  std::filesystem::create_symlink(outside / "target", dir / "link");
  std::filesystem::create_directory(dir / "empty-sub");
  std::filesystem::create_directory(dir / "sub");
  testing::write_bytes(dir / "sub" / "inner", "inner");

  clear_folder(dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"empty-sub", "sub"}));
  // The subfolder survives with its content, so clearing does not descend into it.
  EXPECT_EQ(testing::read_bytes(dir / "sub" / "inner"), "inner");
  EXPECT_EQ(testing::read_bytes(outside / "target"), "kept");

  clear_folder(dir / "missing");  // nothing to do, nothing created
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The commands work on KorvidQeld/imgcache under LOCALAPPDATA. The variable is set before any other
// thread of this program exists.
TEST(ImgcacheCommands, UseTheCacheFolderOfTheDataFolder) {
  TempDir base;
  const char* old = ::getenv("LOCALAPPDATA");
  // The value is copied because setenv may invalidate the pointer that getenv returned. Afterwards
  // the pointer serves only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  ::setenv("LOCALAPPDATA", base.path().c_str(), 1);

  const auto folder = base / "KorvidQeld" / "imgcache";
  // The folder is expected to follow the variable as it stands now, after the change above.
  EXPECT_EQ(imgcache_dir(), folder);
  EXPECT_EQ(imgcache_stats().files, 0u);  // not there yet, and not created
  EXPECT_FALSE(std::filesystem::exists(folder));

  std::filesystem::create_directories(folder / "sub");
  testing::write_bytes(folder / "p1", std::string(7, 'x'));
  testing::write_bytes(folder / "p2", std::string(5, 'y'));
  const ImgcacheStats stats = imgcache_stats();
  EXPECT_EQ(stats.files, 2u);
  EXPECT_EQ(stats.bytes, 12u);
  imgcache_clear();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"sub"});

  // A variable that was unset is removed again rather than set to an empty string, because
  // programs can tell the two apart.
  if (old) {
    ::setenv("LOCALAPPDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
}

}  // namespace
}  // namespace kq::vod
