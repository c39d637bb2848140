/*
 * Plays one session through the driver's commands and measures it. play_session opens the session,
 * asks for the fragments one at a time and closes the session at the end. Each fragment comes from
 * poll_preview or get_fragment, as the options say; both take an empty bytes answer as a reason to
 * ask again and any other kind as final. The bytes are held in memory and compared only after the
 * last ask.
 */
#include "player.h"

#include <thread>

#include "fragments.h"

namespace kq::bench {

namespace {

using namespace std::chrono_literals;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

DriverAnswer poll_preview(Driver& driver, const std::string& session, std::size_t index) {
  // The limit is looked at only after an answer, so at least one seg_get goes out and a call under
  // way is never cut short by it.
  const auto give_up = Clock::now() + 60s;
  for (;;) {
    DriverAnswer a = driver.call_wait("seg_get", {{"session", session}, {"sn", index}, {"preview", true}});
    if (a.has_bytes() || a.kind != DriverAnswer::Kind::bytes || Clock::now() > give_up) return a;
    auto p = driver.call_wait("seg_progress", {{"id", session}});
    // Kind, array and size are tested before value[4] is read, so a progress answer of another
    // shape only leads to the next poll.
    if (p.kind == DriverAnswer::Kind::ok && p.value.is_array() && p.value.size() == 6 && p.value[4] == true) {
      // Finished: one more look, since the fragment may have been stored just before.
      return driver.call_wait("seg_get", {{"session", session}, {"sn", index}, {"preview", true}});
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

std::string begin_session(Driver& driver, const std::vector<std::string>& urls, std::size_t start, std::string& note) {
  DriverAnswer begun = driver.call_wait("seg_begin", {{"urls", urls}, {"start", start}});
  if (begun.kind == DriverAnswer::Kind::ok && begun.value.is_string()) return begun.value.get<std::string>();
  note = begun.kind == DriverAnswer::Kind::err ? begun.text : "seg_begin gave no session";
  return {};
}

DriverAnswer get_fragment(Driver& driver, const std::string& session, std::size_t index, int asks, std::size_t* gets) {
  DriverAnswer a;
  for (int ask = 0; ask < asks; ++ask) {
    nlohmann::json args{{"session", session}, {"sn", index}};
    // Only the first ask is plain: with asks = 4, up to three repair asks follow it. With asks at
    // 0 no call is made and the default answer comes back.
    if (ask > 0) args["repair"] = true;
    a = driver.call_wait("seg_get", args);
    if (gets) ++*gets;
    if (a.has_bytes() || a.kind != DriverAnswer::Kind::bytes) return a;
  }
  return a;
}

PlayResult play_session(Driver& driver, const std::vector<std::string>& urls, std::size_t size,
                        const PlayOptions& options) {
  PlayResult r;
  r.count = urls.size();
  const auto t0 = Clock::now();
  const std::string session = begin_session(driver, urls, options.start, r.note);
  if (session.empty()) return r;
  r.ran = true;
  Clock::time_point last = Clock::now();
  // Checked after the run, so that the check never delays the next seg_get.
  std::vector<std::pair<std::size_t, std::string>> served;
  for (std::size_t k = 0; k < urls.size(); ++k) {
    // With 5 addresses and start 3 the order is 3, 4, 0, 1, 2.
    const std::size_t index = (options.start + k) % urls.size();
    const auto asked = Clock::now();
    DriverAnswer a = options.preview_polling ? poll_preview(driver, session, index)
                                             : get_fragment(driver, session, index, options.asks_per_fragment, &r.gets);
    if (options.preview_polling) ++r.gets;
    // A fragment without bytes does not end the run; it shows as the gap between count and
    // answered.
    if (!a.has_bytes()) continue;
    ++r.answered;
    last = a.at;
    r.waits.push_back(seconds_between(asked, a.at));
    served.emplace_back(index, std::move(a.text));
  }
  // If nothing was served, last still holds the time just after seg_begin answered.
  r.wall_seconds = seconds_between(t0, last);
  for (const auto& [index, bytes] : served) {
    if (fragment_matches(bytes, index, size)) ++r.exact;
    else ++r.wrong;
  }
  DriverAnswer p = driver.call_wait("seg_progress", {{"id", session}});
  if (p.kind == DriverAnswer::Kind::ok) r.progress = p.value;
  driver.call_wait("seg_end", {{"id", session}});
  return r;
}

}  // namespace kq::bench
