#pragma once
// The fetchers the accelerator is measured against: the project's HTTP engine one request after the
// other on one keep-alive connection (what a player's own loader does), curl's parallel mode and
// aria2. Each checks every fragment it got byte for byte.
#include <cstddef>
#include <string>
#include <vector>

namespace kq::bench {

struct FetchResult {
  bool ran = false;          // false when the program is missing or did not start
  double wall_seconds = 0;
  double cpu_seconds = 0;    // the fetcher's own (child processes only)
  std::size_t exact = 0;     // fragments received byte-exact
  std::size_t count = 0;     // fragments asked for
  std::string note;
};

FetchResult fetch_sequential(const std::vector<std::string>& urls, std::size_t size);

// One GET on a connection of its own: seconds to the whole body; negative when it failed.
double plain_get_seconds(const std::string& url, std::size_t size, std::size_t index);

// Files go to `dir`, which must exist; they are removed after the check. urls[k] is fragment
// k % `period` (several runs of the same fragments in one list); 0 = the list's length.
FetchResult fetch_curl(const std::vector<std::string>& urls, std::size_t size, const std::string& dir,
                       std::size_t period = 0);
FetchResult fetch_aria2(const std::vector<std::string>& urls, std::size_t size, const std::string& dir,
                        std::size_t period = 0);

}  // namespace kq::bench
