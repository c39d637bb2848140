// Differential test: the odd-address table through this parser and through Node's built-in URL,
// in one Node run; every href (or the failure) must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "url/odd_urls.h"
#include "url/url.h"

namespace kq::url {
namespace {

namespace fs = std::filesystem;

// Must stay the same text as in the script's catch branch, because a failure on both sides is
// recognised by comparing the two strings.
constexpr char kFailure[] = "<failure>";

std::string to_hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a negative char would index outside kHex; the byte 0xE4
  // gives "e4".
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string from_hex(const std::string& s) {
  std::string out;
  // Digits are taken in pairs, so "2f" becomes "/"; a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  }
  return out;
}

bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Lines in and out are hex so that any byte survives the trip.
constexpr char kScript[] = R"(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l.length > 0);
const out = lines.map(h => {
  const input = Buffer.from(h, 'hex').toString('utf8');
  let href;
  try { href = new URL(input).href; } catch (e) { href = '<failure>'; }
  return Buffer.from(href, 'utf8').toString('hex');
});
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');
)";

// Owns a private folder for one run. If mkdtemp fails the path stays empty, which the test checks
// before use and the destructor checks before removing anything.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kq-url-node-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, as an exception leaving a
    // destructor would end the process.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns one href per input, in input order, or an empty list when node fails or runs longer than
// 60 seconds.
std::vector<std::string> node_hrefs(const std::vector<std::string>& inputs, const fs::path& dir) {
  std::ofstream(dir / "check.js") << kScript;
  {
    // The inner block closes the stream, so all lines are on disk before node reads them.
    std::ofstream in(dir / "in.txt");
    for (const std::string& s : inputs) in << to_hex(s) << '\n';
  }
  std::string command = "timeout 60 node " + (dir / "check.js").string() + " " + (dir / "in.txt").string() +
                        " " + (dir / "out.txt").string();
  if (std::system(command.c_str()) != 0) return {};
  std::vector<std::string> hrefs;
  std::ifstream out(dir / "out.txt");
  for (std::string line; std::getline(out, line);) hrefs.push_back(from_hex(line));
  return hrefs;
}

TEST(UrlNodeDiff, OddAbsoluteAddressesGiveNodesHrefs) {
  if (!node_available()) GTEST_SKIP() << "node is not installed here; the differential test did not run";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<std::string>& inputs = testing::odd_urls();
  std::vector<std::string> expected = node_hrefs(inputs, dir.path());
  // Results are matched by position, so the counts must agree before expected[i] is read. An empty
  // address would be a blank line that the script drops, and the count would show it.
  ASSERT_EQ(expected.size(), inputs.size()) << "node did not answer every address";
  int failures_agreed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto parsed = Url::parse(inputs[i]);
    std::string ours = parsed.ok() ? parsed->href() : kFailure;
    EXPECT_EQ(ours, expected[i]) << "input: " << inputs[i];
    if (!parsed.ok() && ours == expected[i]) ++failures_agreed;
  }
  // The table holds addresses that must fail; both sides have to agree on those too.
  EXPECT_GT(failures_agreed, 0);
}

}  // namespace
}  // namespace kq::url
