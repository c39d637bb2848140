/*
 * Checks the Z85 codec, random bytes, clocks, process identity and free disk space. Expected
 * results come from known pairs, from round trips over random input, or from the system's own
 * calls made just before and after the one under test. The process test forks a child that sends
 * its own idea of its id back through a pipe.
 */
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/clock.h"
#include "platform/disk_space.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/z85.h"

namespace kq::platform {
namespace {

// Appends byte by byte so that zero bytes are kept; a string built from a plain literal would stop
// at the first one.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Z85, EncodesAndDecodesKnownGroups) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // Each group of 4 bytes becomes 5 characters, so 8 bytes give the 10 characters of "HelloWorld".
  // The group with all bits set is the largest value a group can hold.
  const Case cases[] = {
      {bytes({0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}), "HelloWorld"},
      {bytes({0, 0, 0, 0}), "00000"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF}), "%nSc0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto encoded = z85_encode(c.raw);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(*encoded, c.text);
    auto decoded = z85_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.raw);
  }
}

TEST(Z85, RefusesMalformedInput) {
  // Lengths 1, 3 and 5 are not multiples of 4, and the encoder refuses them instead of padding.
  for (std::string_view raw : {"a", "abc", "abcde"}) EXPECT_FALSE(z85_encode(raw).ok()) << raw;
  // Wrong length, characters outside the alphabet, and groups above 2^32 - 1.
  for (std::string_view text : {"Hell", "HelloWorl", "Hel~o", "Hell\"", "He lo", "%nSc1", "#####"}) {
    // "%nSc1" is one above "%nSc0", the text of 2^32 - 1, so it has the right length and valid
    // characters but does not fit in 4 bytes.
    EXPECT_FALSE(z85_decode(text).ok()) << text;
  }
}

TEST(Z85, RandomKeyRoundTripsAsTwentyCharacters) {
  auto key = random_bytes(16);
  ASSERT_TRUE(key.ok());
  auto text = z85_encode(*key);
  ASSERT_TRUE(text.ok());
  // 16 bytes are 4 groups, and 4 times 5 characters make 20.
  EXPECT_EQ(text->size(), 20u);
  EXPECT_EQ(z85_decode(*text).value(), *key);
}

TEST(Z85, RoundTripsRandomBytesOfEveryGroupCount) {
  // Starts at 0 to cover empty input and ends at 64 groups, which is 256 bytes and 320 characters.
  for (std::size_t groups = 0; groups <= 64; ++groups) {
    auto raw = random_bytes(groups * 4);
    ASSERT_TRUE(raw.ok());
    auto text = z85_encode(*raw);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->size(), groups * 5);
    auto back = z85_decode(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *raw);
  }
}

TEST(RandomBytes, GivesTheCountAskedAndFreshBytesEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = random_bytes(16);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 16u);
    seen.insert(*r);
  }
  // The set drops duplicates, so a size of 8 means that no two results were equal. A chance repeat
  // among 16-byte values is too unlikely to matter.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(random_bytes(0).value(), "");
  EXPECT_EQ(random_bytes(100'000).value().size(), 100'000u);
}

TEST(Clock, ReadsInTheRightUnits) {
  // Readings taken before and after bracket the value under test. This holds only if monotonic_ms
  // counts from the same starting point as steady_clock, in milliseconds.
  const auto steady_before = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  const auto wall_before = ::time(nullptr);
  const std::uint64_t mono = monotonic_ms();
  const std::uint64_t wall_ns = system_time_ns();
  const auto wall_after = ::time(nullptr);
  const auto steady_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  EXPECT_GE(mono, static_cast<std::uint64_t>(steady_before));
  EXPECT_LE(mono, static_cast<std::uint64_t>(steady_after));
  // Dividing by a thousand million turns nanoseconds into whole seconds, the unit of time().
  EXPECT_GE(wall_ns / 1'000'000'000, static_cast<std::uint64_t>(wall_before));
  EXPECT_LE(wall_ns / 1'000'000'000, static_cast<std::uint64_t>(wall_after));
  EXPECT_LE(mono, monotonic_ms());
  EXPECT_GE(steady_clock().now_ms(), mono);
}

TEST(Clock, TestClockMovesOnlyWhenTold) {
  TestClock clock(1000);
  // Reads go through the interface while changes go through the concrete clock, so both must see
  // the same state.
  const MonotonicClock& as_interface = clock;
  EXPECT_EQ(as_interface.now_ms(), 1000u);
  clock.advance_ms(250);
  EXPECT_EQ(as_interface.now_ms(), 1250u);
  // The test clock may also be set backwards, here from 1250 to 7.
  clock.set_ms(7);
  EXPECT_EQ(as_interface.now_ms(), 7u);
}

TEST(Process, IdIsThisProcessAndSelfPathIsThisProgram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Read before the fork on purpose: if process_id kept its first answer, the child would report
  // the parent's id and the comparisons below would fail.
  const std::uint32_t mine = process_id();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint32_t id = process_id();
    ::_exit(::write(fds[1], &id, sizeof id) == sizeof id ? 0 : 1);
  }
  std::uint32_t reported = 0;
  ASSERT_EQ(::read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(reported, static_cast<std::uint32_t>(child));
  EXPECT_NE(reported, mine);

  auto self = self_exe_path();
  ASSERT_TRUE(self.ok());
  EXPECT_TRUE(self->is_absolute());
  // Ties the test to the name of its executable, so renaming the build target means changing this
  // text.
  EXPECT_EQ(self->filename(), "test_platform_system");
}

TEST(FreeSpace, ReportsForFoldersAndFilesAndFailsOnMissingPaths) {
  testing::TempDir dir;
  testing::write_text(dir / "f", "x");
  auto folder = free_space(dir.path());
  // A path to a file is accepted as well as a path to a folder.
  auto file = free_space(dir / "f");
  ASSERT_TRUE(folder.ok()) << folder.message();
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_GT(*folder, 0u);
  auto missing = free_space(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));
}

}  // namespace
}  // namespace kq::platform
