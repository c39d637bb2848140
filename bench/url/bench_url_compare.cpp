// The project's parse + href against Boost.URL's RFC 3986 parse + normalize, over the same generated
// list of realistic addresses in one run: microseconds per address for both, and their ratio.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/url.hpp>

#include "address_list.h"
#include "url/url.h"

namespace {

constexpr std::size_t kAddresses = 10000;
constexpr int kRounds = 40;

// Microseconds of this thread's CPU time per address for one pass over the list (CPU time, so that
// other programs taking the processor do not count).
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Pass>
double us_per_address(const std::vector<std::string>& list, Pass&& pass) {
  const double start = thread_seconds();
  pass();
  return (thread_seconds() - start) * 1e6 / static_cast<double>(list.size());
}

}  // namespace

int main() {
  const std::vector<std::string> list = kq::bench::realistic_addresses(kAddresses);
  std::size_t sink = 0, ours_failed = 0, boost_failed = 0;
  for (const std::string& a : list) {
    if (!kq::url::Url::parse(a)) ++ours_failed;
    if (!boost::urls::parse_uri(a)) ++boost_failed;
  }
  const auto ours_pass = [&] {
    for (const std::string& a : list) {
      kq::Result<kq::url::Url> u = kq::url::Url::parse(a);
      sink += u ? u->href().size() : 1;
    }
  };
  const auto boost_pass = [&] {
    for (const std::string& a : list) {
      boost::system::result<boost::urls::url_view> v = boost::urls::parse_uri(a);
      if (!v) {
        ++sink;
        continue;
      }
      boost::urls::url u(*v);
      u.normalize();
      sink += u.buffer().size();
    }
  };
  // The passes take turns and each keeps its best, so a busy machine slows both alike.
  double ours = 1e300, theirs = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    ours = std::min(ours, us_per_address(list, ours_pass));
    theirs = std::min(theirs, us_per_address(list, boost_pass));
  }
  std::printf("bench_url_compare: %zu generated http(s) addresses, best of %d passes (CPU time)\n", list.size(),
              kRounds);
  std::printf("  project parse + href:            %.3f us per address (%zu refused)\n", ours, ours_failed);
  std::printf("  Boost.URL parse_uri + normalize: %.3f us per address (%zu refused)\n", theirs, boost_failed);
  std::printf("  project / Boost.URL time ratio:  %.2f (%s)\n", ours / theirs,
              ours < theirs ? "the project is faster" : "Boost.URL is faster");
  std::printf("  (checksum %zu)\n", sink);
  return 0;
}
