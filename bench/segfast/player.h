#pragma once
// The accelerator as the page's player uses it, through the command table: seg_begin with the
// fragment addresses, then seg_get for every index in order, each answered before the next is asked.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver.h"

namespace kq::bench {

struct PlayOptions {
  std::size_t start = 0;
  // Ask with `preview` and poll every 20 ms: the downloader is never told which fragment the player
  // waits for, so no stalled request gets a second one (hedging off, as seen from the commands).
  bool preview_polling = false;
  // After an empty answer the player asks again with `repair`, up to this many times per fragment.
  int asks_per_fragment = 4;
};

struct PlayResult {
  bool ran = false;
  std::string note;
  double wall_seconds = 0;   // seg_begin sent → the last fragment's bytes
  std::size_t count = 0;
  std::size_t exact = 0;     // fragments served byte-exact
  std::size_t wrong = 0;     // fragments served with other bytes
  std::size_t gets = 0;      // seg_get calls (not counting preview polls)
  std::size_t answered = 0;  // of them, answered with bytes
  std::vector<double> waits; // per served fragment: first ask → bytes, seconds
  nlohmann::json progress;   // seg_progress at the end
};

PlayResult play_session(Driver& driver, const std::vector<std::string>& urls, std::size_t size,
                        const PlayOptions& options);

// seg_begin; the session id, or empty with the answer's text in `note`.
std::string begin_session(Driver& driver, const std::vector<std::string>& urls, std::size_t start, std::string& note);

// One seg_get of `index` until bytes or `asks` empty answers; the bytes (empty when none).
DriverAnswer get_fragment(Driver& driver, const std::string& session, std::size_t index, int asks, std::size_t* gets);

}  // namespace kq::bench
