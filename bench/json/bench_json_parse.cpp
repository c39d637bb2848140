// Parse speed on a catalogue-list-like reply of about 5 MiB: ours against nlohmann::json::parse of
// the same bytes in the same run. Prints both times and the ratio (above 1 means ours is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/write.h"

namespace {

std::string make_reply(std::size_t target_bytes) {
  static const char* words[] = {"第一季", "国语", "HD中字", "更新至第12集", "动作片", "剧情", "爱情", "科幻",
                                "2024", "Netflix", "高清", "日本", "韩国", "大陆", "完结"};
  std::string out = R"({"code":1,"msg":"数据列表","page":1,"pagecount":999,"limit":"20","total":19980,"list":[)";
  unsigned seed = 12345;
  // A linear congruential generator that relies on unsigned wrap-around.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
  // before the index is taken.
  auto word = [&] { return std::string(words[(next() >> 8) % (sizeof words / sizeof *words)]); };
  // The size is tested before an item is added, so the reply ends a little above the target.
  for (std::size_t i = 0; out.size() < target_bytes; ++i) {
    if (i > 0) out += ',';
    out += "{\"vod_id\":" + std::to_string(100000 + i);
    out += ",\"type_id\":" + std::to_string(next() % 40);
    out += ",\"type_name\":\"" + word() + "\"";
    out += ",\"vod_name\":\"" + word() + word() + " " + std::to_string(i) + "\"";
    out += ",\"vod_en\":\"title-" + std::to_string(i) + "\"";
    // i % 19 is 0 to 18, which gives the two-digit days 10 to 28.
    out += ",\"vod_time\":\"2024-05-" + std::to_string(10 + i % 19) + " 12:34:56\"";
    out += ",\"vod_remarks\":\"" + word() + "\"";
    out += ",\"vod_play_from\":\"m3u8$$$wjm3u8\"";
    out += ",\"vod_pic\":\"https:\\/\\/img.example.com\\/upload\\/vod\\/" + std::to_string(next()) + ".jpg\"";
    out += ",\"vod_area\":\"" + word() + "\"";
    out += ",\"vod_lang\":\"" + word() + "\"";
    out += ",\"vod_year\":\"" + std::to_string(1990 + next() % 35) + "\"";
    out += ",\"vod_actor\":\"" + word() + "," + word() + "," + word() + "\"";
    out += ",\"vod_director\":\"" + word() + "\"";
    out += ",\"vod_content\":\"<p>" + word() + word() + word() + word() + "\\u3000" + word() + "<\\/p>\"";
    out += ",\"vod_score\":\"" + std::to_string(next() % 10) + "." + std::to_string(next() % 10) + "\"";
    out += ",\"vod_hits\":" + std::to_string(next() % 100000);
    out += ",\"vod_douban_score\":" + std::to_string(next() % 10) + "." + std::to_string(next() % 10);
    out += ",\"vod_serial\":\"" + std::to_string(next() % 50) + "\"";
    out += ",\"vod_tag\":\"" + word() + "\"";
    out += ",\"vod_class\":\"" + word() + "," + word() + "\"";
    out += ",\"vod_play_url\":\"第01集$https:\\/\\/v.example.com\\/" + std::to_string(i) + "\\/index.m3u8\"}";
  }
  out += "]}";
  return out;
}

// Keeps the fastest round, the one least disturbed by other work on the machine. With no rounds it
// returns the starting 1e9.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string reply = make_reply(5u << 20);
  // Collects a number from each parse and is printed at the end, so the compiler cannot drop the
  // work as unused.
  std::size_t sink = 0;
  const double ours = best_seconds(7, [&] {
    auto v = kq::json::parse(reply);
    if (!v) {
      std::fprintf(stderr, "our parse failed: %s\n", v.message().c_str());
      std::exit(1);
    }
    // The parsed value dies inside the timed lambda, so freeing it is part of the time, as it is
    // for the other parser.
    sink += v->as_object().size();
  });
  // The reply has seven top-level members, so seven rounds add 49 to the sink.
  const double theirs = best_seconds(7, [&] { sink += nlohmann::json::parse(reply).size(); });
  std::printf("reply %zu bytes; kq::json::parse %.2f ms; nlohmann::json::parse %.2f ms; ratio %.2fx (sink %zu)\n",
              reply.size(), ours * 1e3, theirs * 1e3, theirs / ours, sink);
  return 0;
}
