// The pure rules of the self-update: versions, assets, digests, names, program checks, MD5, the
// Windows batch script.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "update/apply.h"
#include "update/download.h"
#include "update/md5.h"
#include "update/program_kind.h"
#include "update/release_rules.h"

namespace kq::update {
namespace {

// Most tests here feed a table of rows to one pure function and compare the answer, naming the row
// when it fails. Program kinds are built by hand with their machine name and number, so the rules
// of both platforms are checked on whatever host runs the tests. Two tests look beyond pure input:
// one reads the head of the running test binary, and the last one reads the download state, which
// is idle only because nothing in this binary starts a download.
TEST(UpdateVersion, ParseVersionTable) {
  struct Row {
    std::string text;
    std::optional<Version> expected;
  };
  // A missing patch counts as 0 and a fourth part is dropped. The patch is cut at its first '-' or
  // '+', so "1.9.2-beta.1" splits into 1, 9 and "2-beta" and gives 1.9.2. A leading '+' is
  // accepted on major and minor, but "1.2.+3" leaves an empty patch after the cut and is refused.
  const std::vector<Row> rows = {
      {"v1.9.0", Version{1, 9, 0}},
      {"1.9", Version{1, 9, 0}},
      {"1.9.2-beta.1", Version{1, 9, 2}},
      {"2.0.0+build5", Version{2, 0, 0}},
      {"1.10.3.7", Version{1, 10, 3}},
      {"  V1.9.0 ", Version{1, 9, 0}},
      {"vV1.2", Version{1, 2, 0}},
      {"+1.+8.19", Version{1, 8, 19}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"1", std::nullopt},
      {"1.x.0", std::nullopt},
      {"1.2.", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},  // one past u64
      {"1.99999999999999999999", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2.+3", std::nullopt},  // the patch is cut at its first '+'
      {"1.-2", std::nullopt},
      {"", std::nullopt},
      {"nightly", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::optional<Version> got = parse_version(row.text);
    // This must be an ASSERT: both optionals are dereferenced below, which is valid only once they
    // are known to agree on holding a value.
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.text;
    if (got) {
      EXPECT_EQ(*got, *row.expected) << row.text;
    }
  }
}

TEST(UpdateVersion, HasUpdateTable) {
  struct Row {
    std::string latest, current;
    bool expected;
  };
  // When both sides parse, the numbers are compared, so 1.10.0 is newer than 1.9.9 and 1.8.18-rc1
  // equals 1.8.18. When one does not parse, any difference counts as an update: "2" has no minor
  // part, so it is merely different from 1.8.18 and gives true.
  const std::vector<Row> rows = {
      {"1.8.18", "1.8.18", false}, {"1.9.0", "1.8.18", true},     {"1.8.17", "1.8.18", false},
      {"nightly", "1.8.18", true}, {"nightly", "nightly", false}, {"v", "1.8.18", true},
      {"1.8.18-rc1", "1.8.18", false}, {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false},
      {"+1.+8.19", "1.8.18", true}, {"2", "1.8.18", true},       {"18446744073709551615.0.0", "1.8.18", true},
  };
  for (const Row& row : rows) EXPECT_EQ(has_update(row.latest, row.current), row.expected) << row.latest << " vs " << row.current;
}

TEST(UpdateVersion, StripVersionPrefix) {
  // Every leading v or V goes, one inside the text stays. Blanks are not trimmed here, so " v1"
  // comes back unchanged although parse_version accepts surrounding blanks.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"vV1.2", "1.2"}, {"v", ""}, {"Vv", ""}, {"1.2", "1.2"}, {" v1", " v1"}, {"v1v", "1v"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(strip_version_prefix(in), out) << in;
}

json::Array assets_named(const std::vector<std::string>& names) {
  json::Array assets;
  for (const auto& n : names) assets.emplace_back(json::Object{{"name", json::Value(n)}});
  return assets;
}

TEST(UpdateAssets, BothPassesForBothPlatforms) {
  const ProgramKind windows = ProgramKind::windows_exe();
  const ProgramKind linux_x64 = ProgramKind::linux_elf("x86_64", 62);
  struct Row {
    // Points at the two kinds declared above, which must outlive the rows.
    const ProgramKind* kind;
    std::vector<std::string> names;
    std::string latest;
    std::optional<std::size_t> expected;
  };
  // The first pass wants a fitting name that also holds the latest version, the second takes the
  // first fitting name. So {"tool.exe", "Setup-1.9.0.EXE"} gives 1 for 1.9.0, while {"tool.exe",
  // "app-2.0.0.zip"} gives 0, because the zip holds the version but is no program. On Linux the
  // machine name has to end the file name, which rules out the .tar.gz.
  const std::vector<Row> rows = {
      {&windows, {"Setup-1.9.0.EXE", "tool.exe"}, "1.9.0", 0},
      {&windows, {"tool.exe", "Setup-1.9.0.EXE"}, "1.9.0", 1},
      {&windows, {"tool.exe", "app-2.0.0.zip"}, "2.0.0", 0},
      {&windows, {"app-2.0.0.zip", "notes.txt"}, "2.0.0", std::nullopt},
      {&windows, {"app-1.9.0-linux-x86_64", "app.exe"}, "1.9.0", 1},
      {&linux_x64, {"app-1.9.0.exe", "app-1.9.0-linux-aarch64", "app-1.9.0-linux-x86_64"}, "1.9.0", 2},
      {&linux_x64, {"Tool.AppImage", "App-1.9.0-Linux-X86_64"}, "1.9.0", 1},
      {&linux_x64, {"Tool.AppImage", "app-1.9.0.exe"}, "1.9.0", 0},
      {&linux_x64, {"app-1.9.0-linux-x86_64.tar.gz", "app-1.9.0.exe"}, "1.9.0", std::nullopt},
      {&linux_x64, {"app-linux-x86_64"}, "2.0", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(choose_asset(assets_named(row.names), row.latest, *row.kind), row.expected) << row.names[0];
  }
  // An element that is no object, or whose name is no text, is never chosen.
  json::Array odd = {json::Value(5), json::Value(json::Object{{"name", json::Value(7)}}),
                     json::Value(json::Object{{"name", json::Value("a.exe")}})};
  // The answer is a position in the array as given, with the two unusable elements counted, so
  // callers can index the original list with it.
  EXPECT_EQ(choose_asset(odd, "1", windows), 2u);
  EXPECT_EQ(read_asset_name(json::Value("x.exe")), "");
}

const std::string A = "0123456789abcdef0123456789abcdef";
const std::string B = "fedcba9876543210fedcba9876543210";
const std::string C = "00112233445566778899aabbccddeeff";
const std::string SHA1 = "0123456789abcdef0123456789abcdef01234567";  // 40 digits

TEST(UpdateDigest, FindMd5Runs) {
  // The letter x is no hex digit, so the run after it still has exactly 32 digits.
  EXPECT_EQ(find_md5_runs("x" + A + " " + B), (std::vector<std::string>{A, B}));
  // A longer run is skipped as a whole; taking its first 32 digits would pass off part of a SHA-1
  // as an MD5.
  EXPECT_EQ(find_md5_runs(SHA1), std::vector<std::string>{});
  EXPECT_EQ(find_md5_runs(A.substr(0, 31)), std::vector<std::string>{});
  EXPECT_EQ(find_md5_runs("g" + A + "g"), std::vector<std::string>{A});
  // Runs are returned in lower case, whatever the notes used.
  EXPECT_EQ(find_md5_runs("0123456789ABCDEF0123456789ABCDEF"), std::vector<std::string>{A});
}

TEST(UpdateDigest, DigestSearchTable) {
  struct Row {
    std::string what, notes, asset;
    std::optional<std::string> expected;
  };
  // Lines that name the asset come first, and the last of them wins. Next come lines with .exe,
  // where the first wins, and then the last run anywhere. Within one line the last run counts. An
  // empty asset name must match no line: in the final row it would otherwise match "z " + B as the
  // later line and give B instead of A.
  const std::vector<Row> rows = {
      {"the line naming the asset wins", "app-1.9.0.exe  " + A + "\nsomething else " + B + "\n", "App-1.9.0.exe", A},
      {"the later of two naming lines", "app.exe " + A + "\napp.exe " + B, "app.exe", B},
      {"the earlier of two .exe lines", "x.exe " + A + "\ny.exe " + B, "app-linux-x86_64", A},
      {"a naming line beats an .exe line", "other.exe " + A + "\nkq.AppImage " + B, "KQ.AppImage", B},
      {"two runs on one line: the second", "app.exe md5 " + A + " " + B, "app.exe", B},
      {"a 40-digit run is never taken", "app.exe sha1 " + SHA1 + "\n", "app.exe", std::nullopt},
      {"a 40-digit run beside a digest", "app.exe sha1 " + SHA1 + " md5 " + C, "app.exe", C},
      {"fallback to the last run", "first " + A + "\nsecond " + B + "\n", "app.AppImage", B},
      {"no digest at all", "release notes without digests", "app.exe", std::nullopt},
      {"upper-case digits and CR LF", "APP.EXE 0123456789ABCDEF0123456789ABCDEF\r\nx " + B + "\r\n", "app.exe", A},
      {"the asset name is trimmed", "app.exe " + A + "\nz " + B, "  app.exe ", A},
      {"no asset: .exe lines still count", "a.exe " + A + "\nz " + B, "", A},
  };
  for (const Row& row : rows) EXPECT_EQ(find_asset_md5(row.notes, row.asset), row.expected) << row.what;
}

TEST(UpdateNames, NameRulesOfBothPlatforms) {
  const ProgramKind windows = ProgramKind::windows_exe();
  const ProgramKind linux_x64 = ProgramKind::linux_elf("x86_64", 62);
  struct Row {
    std::string name;
    bool windows_ok, linux_ok;
  };
  // Both platforms refuse blanks, separators and two dots in a row, even inside a name as in
  // "a..b.exe". Beyond that the ending decides, without regard to case. The trailing newline in
  // the last row must be refused too, so the ending cannot be matched loosely at a line end.
  const std::vector<Row> rows = {
      {"App.EXE", true, false},
      {"app-1.9.0_x.exe", true, false},
      {"app.exe.zip", false, false},
      {"my app.exe", false, false},
      {"sub\\app.exe", false, false},
      {"sub/app.exe", false, false},
      {"..exe", false, false},
      {"a..b.exe", false, false},
      {"", false, false},
      {"KorvidQeld-1.9.0.AppImage", false, true},
      {"korvid-1.9.0-linux-x86_64", false, true},
      {"korvid-1.9.0-LINUX-X86_64", false, true},
      {"korvid-1.9.0-linux-aarch64", false, false},
      {"..AppImage", false, false},
      {"a b.appimage", false, false},
      {"../x.appimage", false, false},
      {"x.appimage\n", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows.is_allowed_file_name(row.name), row.windows_ok) << row.name;
    EXPECT_EQ(linux_x64.is_allowed_file_name(row.name), row.linux_ok) << row.name;
  }
}

// An ELF header prefix: class, data encoding, type and machine as given.
std::string elf_head(char elf_class, char data, std::uint16_t type, std::uint16_t machine) {
  // The magic is written as two literals because E is a hex digit and would be read as part of the
  // \x7f escape. With 4 + 1 + 1 + 1 + 9 = 16 bytes the identification part is full, so the type
  // follows at offset 16 and the machine at 18.
  std::string h = std::string("\x7f" "ELF", 4) + elf_class + data + '\x01' + std::string(9, '\0');
  // Writes the number in the byte order the header itself declares: machine 22 becomes 00 16 with
  // encoding 2 and 16 00 otherwise.
  auto put = [&](std::uint16_t v) {
    if (data == 2) {
      h += static_cast<char>(v >> 8);
      h += static_cast<char>(v & 0xff);
    } else {
      h += static_cast<char>(v & 0xff);
      h += static_cast<char>(v >> 8);
    }
  };
  put(type);
  put(machine);
  // 20 bytes so far and 44 zeros make 64, the size of a 64-bit ELF header.
  return h + std::string(44, '\0');
}

TEST(UpdateProgramCheck, ElfAndMzTable) {
  const ProgramKind windows = ProgramKind::windows_exe();
  const ProgramKind linux_x64 = ProgramKind::linux_elf("x86_64", 62);
  const ProgramKind linux_s390 = ProgramKind::linux_elf("s390x", 22);
  struct Row {
    std::string what, bytes;
    const ProgramKind* kind;
    bool expected;
  };
  // Types 2 and 3 are runnable programs, while 1 and 4 are refused. The header cut to 19 bytes
  // ends in the middle of the machine field, so it must be refused without reading past its end.
  // The big-endian row passes only if the machine is read in the declared byte order.
  const std::vector<Row> rows = {
      {"MZ", "MZ\x90\x00", &windows, true},
      {"M only", "M", &windows, false},
      {"zip", "PK\x03\x04", &windows, false},
      {"ELF for Windows", elf_head(2, 1, 3, 62), &windows, false},
      {"position-independent x86_64", elf_head(2, 1, 3, 62), &linux_x64, true},
      {"fixed x86_64", elf_head(2, 1, 2, 62), &linux_x64, true},
      {"32-bit class", elf_head(1, 1, 3, 62), &linux_x64, false},
      {"other machine", elf_head(2, 1, 3, 183), &linux_x64, false},
      {"relocatable object", elf_head(2, 1, 1, 62), &linux_x64, false},
      {"core file", elf_head(2, 1, 4, 62), &linux_x64, false},
      {"bad data encoding", elf_head(2, 3, 3, 62), &linux_x64, false},
      {"big-endian machine", elf_head(2, 2, 2, 22), &linux_s390, true},
      {"short header", elf_head(2, 1, 3, 62).substr(0, 19), &linux_x64, false},
      {"MZ for Linux", "MZ\x90\x00", &linux_x64, false},
      {"empty", "", &linux_x64, false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.kind->is_program_start(row.bytes), row.expected) << row.what;
  EXPECT_EQ(windows.not_program_message(), "下载的文件不是有效的 Windows 程序");
  EXPECT_EQ(linux_x64.not_program_message(), "下载的文件不是有效的 Linux 程序");
}

TEST(UpdateProgramCheck, RunningKindAcceptsTheRunningProgram) {
  const Result<std::filesystem::path>& self = running_program_path();
  ASSERT_TRUE(self) << self.message();
  std::FILE* f = std::fopen(self->c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string head(64, '\0');
  // Shrunk to the number of bytes really read, so that a short read is not judged with zeros
  // padded on.
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  EXPECT_TRUE(running_program_kind().is_program_start(head));
}

TEST(UpdateMd5, KnownDigestsWholeAndInPieces) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : rows) {
    EXPECT_EQ(md5_hex(text), digest) << text;
    // The sizes lie around the 64-byte block: 1 and 3 fill the buffer slowly, 63 and 65 straddle a
    // block edge at changing offsets, and 64 hands over whole blocks. For the empty text update is
    // never called, so the digest of no input is checked as well.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      Md5 md5;
      for (std::size_t i = 0; i < text.size(); i += piece) md5.update(std::string_view(text).substr(i, piece));
      EXPECT_EQ(md5.hex_digest(), digest) << text << " in pieces of " << piece;
    }
  }
  // Padding at the block edges: 55, 56 and 64 bytes.
  EXPECT_EQ(md5_hex(std::string(55, 'x')), "04364420e25c512fd958a70738aa8f72");
  // Padding takes at least one marker byte and eight length bytes. 55 + 9 = 64 still fits one
  // block, 56 + 9 = 65 needs a second.
  EXPECT_EQ(md5_hex(std::string(56, 'x')), "668a72d5ba17f08e62dabcafad6db14b");
  // A full block of data leaves no room at all, so the padding forms a block of its own.
  EXPECT_EQ(md5_hex(std::string(64, 'x')), "c1bb4f81d892b2d57947682aeb252456");
}

TEST(UpdateBatch, EscapeForBatch) {
  // Every percent sign is doubled, paired or not, because cmd would otherwise expand %PATH% inside
  // a file name.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"C:\\Users\\50%off\\app.exe", "C:\\Users\\50%%off\\app.exe"},
      {"%%", "%%%%"},
      {"", ""},
      {"C:\\plain\\app.exe", "C:\\plain\\app.exe"},
      {"%PATH%", "%%PATH%%"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(escape_for_batch(in), out) << in;
}

TEST(UpdateBatch, ScriptTextByteForByte) {
  // Only the percent sign from the path is doubled; %n% and %~f0 stay single since the batch
  // interpreter has to expand them. Each failed copy adds 1 to n, so the fifteenth failure reaches
  // the fallback, which starts the new file where it lies. Both branches meet at cleanup, where
  // the script deletes itself.
  const std::string expected =
      "@echo off\r\n"
      "set /a n=0\r\n"
      ":retry\r\n"
      "copy /Y \"C:\\U\\a%%b\\new.exe\" \"C:\\P\\app.exe\" >nul 2>nul\r\n"
      "if not errorlevel 1 goto done\r\n"
      "set /a n+=1\r\n"
      "if %n% GEQ 15 goto fallback\r\n"
      "ping -n 2 127.0.0.1 >nul\r\n"
      "goto retry\r\n"
      ":done\r\n"
      "start \"\" \"C:\\P\\app.exe\"\r\n"
      "goto cleanup\r\n"
      ":fallback\r\n"
      "start \"\" \"C:\\U\\a%%b\\new.exe\"\r\n"
      ":cleanup\r\n"
      "del /F /Q \"%~f0\" >nul 2>nul\r\n";
  EXPECT_EQ(windows_apply_script("C:\\U\\a%b\\new.exe", "C:\\P\\app.exe"), expected);
}

TEST(UpdateApplyRules, SamePathComponentByComponent) {
  struct Row {
    std::string a, b;
    bool same;
  };
  // Repeated slashes make no difference, but nothing is resolved: "." and ".." count as components
  // of their own, so "/a/x/../b" differs from "/a/b". Case matters, and a path is not the same as
  // one that merely continues it.
  const std::vector<Row> rows = {
      {"/a/b", "/a/b", true},      {"/a/b", "/a//b", true},    {"//a///b", "/a/b", true},
      {"/a/./b", "/a/b", false},   {"/a/x/../b", "/a/b", false}, {"a/b", "/a/b", false},
      {"/a/B", "/a/b", false},     {"/a/b", "/a/b/c", false},
  };
  for (const Row& row : rows) EXPECT_EQ(same_path(row.a, row.b), row.same) << row.a << " vs " << row.b;
}

TEST(UpdateDownloadState, IdleBeforeAnyDownload) {
  const DlState state = update_download_state();
  EXPECT_EQ(state.phase, "idle");
  EXPECT_EQ(state.downloaded, 0u);
  EXPECT_EQ(state.total, 0u);
  EXPECT_EQ(state.message, "");
  // No file is on offer before a download has been verified.
  EXPECT_FALSE(ready_download());
}

}  // namespace
}  // namespace kq::update
