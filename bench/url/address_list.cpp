/*
 * Builds a repeatable list of addresses from one seeded generator. realistic_addresses draws a
 * kind for each entry and hands the same Maker to the matching builder, which draws the host, path
 * and query from it. As all draws share one sequence, an added or removed draw changes every
 * address after it, and figures measured before and after are then no longer over the same list.
 */
#include "address_list.h"

#include <array>
#include <random>
#include <string_view>

namespace kq::bench {
namespace {

// Holds the random state and the small draws that the builders share. It is passed by reference,
// since a copy would repeat the same values.
class Maker {
 public:
  std::string hex(std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kDigits[rng_() % 16];
    return out;
  }
  // Gives 0 to below - 1; below must not be 0, as it is the divisor.
  unsigned number(unsigned below) { return static_cast<unsigned>(rng_() % below); }
  template <std::size_t N>
  std::string_view pick(const std::array<std::string_view, N>& items) {
    return items[rng_() % N];
  }
  std::string date() {
    // Years run from 2020 to 2024, and days stop at 28 so that the date exists in every month.
    // Draws of 3, 6 and 8 give 20230709.
    return "202" + std::to_string(number(5)) + pad(1 + number(12)) + pad(1 + number(28));
  }
  static std::string pad(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

 private:
  // The fixed seed makes each new Maker start the same sequence, so a shorter list is the
  // beginning of a longer one.
  std::mt19937_64 rng_{20240601};
};

constexpr std::array<std::string_view, 8> kCdnHosts = {
    "vip.lzcdn2.com", "v.cdnlz12.com", "cdn.wlcdn88.com", "play.bfzycdn.com",
    "m3u8.hmrvideo.com", "vod.ffzy-online5.com", "s1.bdzy1.com", "hls.yzzy-play.com"};
constexpr std::array<std::string_view, 6> kApiHosts = {
    "api.ffzyapi.com", "cj.lziapi.com", "www.hongniuzy2.com", "json.heimuer.xyz", "bfzyapi.com", "api.1080zyku.com"};
// Episode and title names, percent-encoded UTF-8 as sites send them.
constexpr std::array<std::string_view, 6> kEncodedNames = {
    "%E7%AC%AC01%E9%9B%86",                                  // 第01集
    "%E7%AC%AC12%E9%9B%86%E5%AE%8C%E7%BB%93",                // 第12集完结
    "%E4%B8%89%E4%BD%93",                                    // 三体
    "%E6%B5%81%E6%B5%AA%E5%9C%B0%E7%90%83",                  // 流浪地球
    "%E5%BA%86%E4%BD%99%E5%B9%B4%E7%AC%AC%E4%BA%8C%E5%AD%A3",  // 庆余年第二季
    "%E7%8B%82%E9%A3%99HD%E5%9B%BD%E8%AF%AD"};               // 狂飙HD国语
// "list" stands twice, so it is picked half of the time.
constexpr std::array<std::string_view, 4> kAc = {"list", "videolist", "detail", "list"};

std::string playlist(Maker& m) {
  std::string u = m.number(4) ? "https://" : "http://";
  u += m.pick(kCdnHosts);
  if (m.number(8) == 0) u += ":" + std::to_string(8000 + m.number(1000));
  u += "/" + m.date() + "/" + std::to_string(10000 + m.number(90000)) + "_" + m.hex(8);
  u += m.number(2) ? "/index.m3u8" : "/2000k/hls/mixed.m3u8";
  // The largest time is 1789999999, which still fits the 32-bit unsigned sum.
  if (m.number(3) == 0) u += "?sign=" + m.hex(32) + "&t=" + std::to_string(1700000000 + m.number(90000000));
  return u;
}

std::string fragment(Maker& m) {
  std::string u = "https://";
  u += m.pick(kCdnHosts);
  u += "/" + m.date() + "/" + m.hex(8) + "/2000k/hls/" + m.hex(12) + std::to_string(m.number(2000)) + ".ts";
  if (m.number(2) == 0) u += "?auth_key=" + std::to_string(1700000000 + m.number(90000000)) + "-0-0-" + m.hex(32);
  return u;
}

std::string catalogue(Maker& m) {
  std::string u = m.number(2) ? "https://" : "http://";
  u += m.pick(kApiHosts);
  u += "/api.php/provide/vod/";
  if (m.number(3) == 0) u += "at/json/";
  // pick returns a string_view, which += accepts but + with a std::string may not, hence the
  // conversion.
  u += "?ac=" + std::string(m.pick(kAc)) + "&pg=" + std::to_string(1 + m.number(300));
  switch (m.number(3)) {
    case 0: u += "&t=" + std::to_string(1 + m.number(40)); break;
    case 1: u += "&wd=" + std::string(m.pick(kEncodedNames)); break;
    default: u += "&ids=" + std::to_string(m.number(90000)) + "," + std::to_string(m.number(90000)); break;
  }
  return u;
}

std::string named_file(Maker& m) {
  std::string u = "https://";
  u += m.pick(kCdnHosts);
  u += "/share/" + std::string(m.pick(kEncodedNames)) + "/" + std::string(m.pick(kEncodedNames));
  u += m.number(2) ? ".mp4" : "/index.m3u8";
  if (m.number(4) == 0) u += "#t=" + std::to_string(m.number(3000));
  return u;
}

}  // namespace

std::vector<std::string> realistic_addresses(std::size_t count) {
  Maker m;
  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    // Of the ten values, 0 to 3 give a fragment, and playlists, catalogue addresses and named
    // files get two each: 40, 20, 20 and 20 percent on average.
    const unsigned kind = m.number(10);  // fragments are most of what an accelerator parses
    if (kind < 4) out.push_back(fragment(m));
    else if (kind < 6) out.push_back(playlist(m));
    else if (kind < 8) out.push_back(catalogue(m));
    else out.push_back(named_file(m));
  }
  return out;
}

}  // namespace kq::bench
