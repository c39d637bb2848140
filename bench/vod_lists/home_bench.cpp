// `home` across 50 loopback sources whose answers take 20 to 1,000 ms: how long the answer takes
// beyond the slowest source, against that slowest source asked alone in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cache/clear.h"
#include "fakes/server.h"
#include "platform/internet_settings.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "store/store.h"
#include "vod/lists/home_search.h"
#include "vod/lists/list_fetch.h"

namespace {

using namespace kq;
using Clock = std::chrono::steady_clock;

// Must stay above 1, as delay_of divides by kSources - 1.
constexpr int kSources = 50;
constexpr int kRounds = 5;

// The source number is part of each id, so no two sources share one, although names repeat. The 20
// cards are more than the 12 per source that main expects from home.
std::string page_of(int source) {
  std::string out = R"({"code":1,"page":1,"pagecount":9,"total":200,"list":[)";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) out += ",";
    out += R"({"vod_id":")" + std::to_string(source) + "-" + std::to_string(i) + R"(","vod_name":"片 )" +
           std::to_string(i) + R"(","type_name":"剧情片"})";
  }
  return out + "]}";
}

// Delays spread evenly from 20 ms to 1,000 ms.
int delay_of(int source) { return 20 + (980 * source) / (kSources - 1); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts. v must not be empty; for an even count this is the upper of the
// two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto settings = std::make_shared<platform::MemoryInternetSettings>();
  // Set before the first request, so that the settings in force have the proxy switched off and
  // the loopback servers are asked directly.
  settings->set("ProxyEnable", std::uint32_t{0});
  platform::install_internet_settings(settings);

  // One server per source, as real sources are separate hosts.
  std::vector<std::unique_ptr<fakes::Server>> servers;
  store::AppState state = store::default_state();
  for (int s = 0; s < kSources; ++s) {
    auto server = std::make_unique<fakes::Server>();
    // Whole-number division gives source 0 a delay of 20 ms, source 25 one of 520 ms and source 49
    // one of 1,000 ms.
    server->on("/api.php/provide/vod/", fakes::Answer::json(page_of(s)).delay(fakes::Millis(delay_of(s))));
    store::Source source;
    source.name = "源" + std::to_string(s);
    source.api = server->url("/api.php/provide/vod/");
    source.enabled = true;
    state.sources.push_back(source);
    servers.push_back(std::move(server));
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/kq-bench-lists-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  store::StateStore store(std::filesystem::path(dir) / "state.json");
  store.set_state(state);
  // Delays grow with the index, so the last source is the slowest, and servers.back() is its
  // server.
  const store::Source slowest = state.sources.back();

  std::vector<double> alone, across, late;
  for (int round = 0; round < kRounds; ++round) {
    kq::cache::clear_caches();
    auto start = Clock::now();
    auto one = rt::block_on(vod::fetch_list_cached(vod::ListRequest{slowest, "list", {{"pg", "1"}}, 12}));
    alone.push_back(ms_since(start));
    // Cleared again because the slowest source was fetched just above; a kept page could spare
    // home the very wait that is being measured.
    kq::cache::clear_caches();
    start = Clock::now();
    auto all = rt::block_on(vod::home(store, std::nullopt));
    across.push_back(ms_since(start));
    // The server has also seen the request made alone, so the last entry is the one that belongs
    // to home.
    const auto reqs = servers.back()->requests();
    if (!reqs.empty())
      late.push_back(std::chrono::duration<double, std::milli>(reqs.back().arrived - start).count());
    // Both the result and the value inside it are tested before use. A failed call counts as 0
    // cards and so fails the check for 50 * 12 = 600.
    const std::size_t cards = all && *all ? (*all)->as_array().size() : 0;
    if (!one || cards != static_cast<std::size_t>(kSources) * 12) {
      std::fprintf(stderr, "round %d: %zu cards, expected %d\n", round, cards, kSources * 12);
      return 1;
    }
  }
  // Each median is taken on its own, so the two may come from different rounds and their
  // difference need not be that of any single round.
  const double a = median(alone), b = median(across);
  std::printf("home over %d sources (20..1000 ms): median %.1f ms; slowest source alone %.1f ms; "
              "overhead %.1f ms; ratio %.3f\n",
              kSources, b, a, b - a, b / a);
  std::printf("the slowest source's request arrived %.1f ms after the call began (median)\n", median(late));
  kq::cache::clear_caches();
  rt::shutdown();
  // dir now holds the name that mkdtemp filled in, so this removes the folder made for this run.
  std::filesystem::remove_all(dir);
  return 0;
}
