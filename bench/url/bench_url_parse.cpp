// Nanoseconds per parse over the odd-address table, against copying each address as a baseline
// measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include "url/odd_urls.h"
#include "url/url.h"

namespace {

// One clock reading spans all rounds, so the loop itself is counted too. body must make one pass
// over exactly items entries, and neither count may be 0, since their product is the divisor.
template <class F>
double ns_per_item(int rounds, std::size_t items, F&& body) {
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) body();
  auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  return elapsed.count() / (static_cast<double>(rounds) * static_cast<double>(items));
}

}  // namespace

int main() {
  const auto& urls = kq::url::testing::odd_urls();
  constexpr int kRounds = 20000;
  // Both passes add to sink and it is printed at the end, so their work has a visible result and
  // cannot be dropped as unused.
  std::size_t sink = 0;
  double copy_ns = ns_per_item(kRounds, urls.size(), [&] {
    for (const std::string& u : urls) {
      std::string copy = u;
      sink += copy.size();
    }
  });
  double parse_ns = ns_per_item(kRounds, urls.size(), [&] {
    for (const std::string& u : urls) {
      auto parsed = kq::url::Url::parse(u);
      // A refused address adds 1, and its time counts in the average like that of a parsed one.
      sink += parsed.ok() ? parsed->href().size() : 1;
    }
  });
  std::printf("bench_url_parse: %zu addresses x %d rounds\n", urls.size(), kRounds);
  std::printf("  parse + href: %.1f ns per URL\n", parse_ns);
  std::printf("  string copy baseline: %.1f ns per URL (parse/copy ratio %.1f)\n", copy_ns, parse_ns / copy_ns);
  std::printf("  (checksum %zu)\n", sink);
  return 0;
}
