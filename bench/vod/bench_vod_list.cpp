// List reply reading on a generated reply of 10,000 cards in about 5 MiB: parse_json_video_list
// against nlohmann::json::parse of the same bytes in the same run (a ratio above 1 means ours is
// faster). Also the worst case for our reader: the last card is bad, so the fast pass reads
// everything, refuses, and the lenient pass reads it all again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "vod/reply/list_reader.h"

namespace {

constexpr std::size_t kCards = 10000;
constexpr std::size_t kTargetBytes = 5u << 20;

// Builds one card of about pad_to bytes. seed is taken by reference and moves on with each draw,
// so cards differ from one another while the whole reply stays repeatable.
std::string make_card(std::size_t i, unsigned& seed, std::size_t pad_to) {
  static const char* words[] = {"第一季", "国语", "HD中字", "更新至第12集", "动作片", "剧情", "爱情", "科幻",
                                "2024", "Netflix", "高清", "日本", "韩国", "大陆", "完结"};
  // A linear congruential step that relies on unsigned wrap-around. The low bits of such a
  // generator repeat in short cycles, so word() shifts the lowest eight away.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  auto word = [&] { return std::string(words[(next() >> 8) % (sizeof words / sizeof *words)]); };
  std::string c = "{\"vod_id\":" + std::to_string(100000 + i);
  c += ",\"type_id\":" + std::to_string(next() % 40);
  c += ",\"type_name\":\"" + word() + "\"";
  c += ",\"vod_name\":\"" + word() + word() + " " + std::to_string(i) + "\"";
  c += ",\"vod_en\":\"title-" + std::to_string(i) + "\"";
  c += ",\"vod_time\":\"2024-05-" + std::to_string(10 + i % 19) + " 12:34:56\"";
  c += ",\"vod_remarks\":\"" + word() + "\"";
  c += ",\"vod_play_from\":\"m3u8$$$wjm3u8\"";
  // The slashes are written as \/ in the JSON, so a reader has to unescape this text.
  c += ",\"vod_pic\":\"https:\\/\\/img.example.com\\/upload\\/vod\\/" + std::to_string(next()) + ".jpg\"";
  c += ",\"vod_year\":" + std::to_string(1990 + next() % 35);
  c += ",\"vod_hits\":" + std::to_string(next() % 100000);
  c += ",\"vod_score\":" + std::to_string(next() % 10) + "." + std::to_string(next() % 10);
  // Filling stops once the card is within three bytes of pad_to. The last word may carry it past,
  // so pad_to is a target and not a limit.
  c += ",\"vod_blurb\":\"";
  while (c.size() + 3 < pad_to) c += (next() % 4 == 0) ? std::string("\\u3000") : word();
  c += "\"}";
  return c;
}

std::string make_reply(bool last_card_bad) {
  std::string out = R"({"code":1,"msg":"数据列表","page":1,"pagecount":500,"limit":"20","total":"10000","list":[)";
  // The opening takes far less than 2,880 bytes, so 5,242,880 less that, over 10,000 cards, gives
  // 524 each. One byte goes to the comma, which leaves 523 for pad_to.
  const std::size_t per_card = (kTargetBytes - out.size()) / kCards;
  unsigned seed = 12345;
  for (std::size_t i = 0; i < kCards; ++i) {
    if (i > 0) out += ',';
    // An object as the name is still valid JSON, so nlohmann::json::parse takes the whole reply
    // while the card is unusable to the list reader.
    if (last_card_bad && i + 1 == kCards) out += R"({"vod_id":1,"vod_name":{"bad":true}})";
    else out += make_card(i, seed, per_card - 1);
  }
  out += "]}";
  return out;
}

// Keeps the shortest round, the one least disturbed by other work. The result of f is freed inside
// the timed span for both parsers.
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

double time_ours(const std::string& reply, std::size_t expect_cards, std::size_t& sink) {
  return best_seconds(7, [&] {
    kq::Result<kq::vod::ListPage> page = kq::vod::parse_json_video_list("bench", reply);
    // A refusal or a wrong count ends the program, so no time is printed for a reading that
    // failed.
    if (!page || page->items.size() != expect_cards) {
      std::fprintf(stderr, "list reading failed: %s\n", page ? "wrong card count" : page.message().c_str());
      std::exit(1);
    }
    sink += page->items.size();
  });
}

}  // namespace

int main() {
  std::size_t sink = 0;
  for (bool bad : {false, true}) {
    const std::string reply = make_reply(bad);
    // The bad card is expected to be left out, so 9,999 cards must remain.
    const double ours = time_ours(reply, bad ? kCards - 1 : kCards, sink);
    const double theirs = best_seconds(7, [&] { sink += nlohmann::json::parse(reply).size(); });
    std::printf("%s: reply %zu bytes, %zu cards; parse_json_video_list %.2f ms; nlohmann::json::parse %.2f ms; "
                "ratio %.2fx (sink %zu)\n",
                bad ? "last card bad (both passes)" : "well formed (fast pass)", reply.size(), kCards, ours * 1e3,
                theirs * 1e3, theirs / ours, sink);
  }
  return 0;
}
