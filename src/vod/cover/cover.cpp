#include "vod/cover/cover.h"

#include <utility>

#include "platform/clock.h"
#include "rt/blocking.h"
#include "vod/cover/cache_name.h"
#include "vod/cover/download.h"
#include "vod/cover/picture.h"

namespace kq::vod {
namespace {

std::int64_t wall_now_ns(const CoverConfig& config) {
  if (config.now_ns) return config.now_ns();
  return static_cast<std::int64_t>(platform::system_time_ns());
}

// The write syncs the file and the folder, and the trim lists the whole folder: both go to the
// blocking pool so that a view's worth of covers never holds up the run time's workers. The job owns
// what it uses: an aborted cover stops waiting but a started job still runs to its end.
rt::Async<void> store_and_trim(std::filesystem::path folder, std::uint64_t max_folder_bytes, std::string name,
                               std::string body) {
  auto job = [folder = std::move(folder), max_folder_bytes, name = std::move(name), body = std::move(body)] {
    if (store_picture(folder, name, body)) trim_folder(folder, max_folder_bytes);
  };
  // A job that could not run leaves the cache as it was, which is always allowed.
  (void)co_await rt::run_blocking(std::move(job));
}

}  // namespace

rt::Async<std::string> cover(std::string url, CoverConfig config) {
  const bool cacheable = is_cacheable_url(url);
  const std::string name = cacheable ? image_cache_name(url) : std::string();
  if (cacheable) {
    auto cached = read_fresh_picture(config.folder / name, config.limits, wall_now_ns(config));
    if (cached) co_return make_data_url(*cached);
  }
  std::optional<std::string> body = co_await download_picture(url, config.limits);
  if (!body) co_return std::string();
  std::string data_url = make_data_url(*body);
  if (cacheable) co_await store_and_trim(config.folder, config.limits.max_folder_bytes, name, std::move(*body));
  co_return data_url;
}

rt::Async<std::string> cover(std::string url) { return cover(std::move(url), CoverConfig{}); }

ImgcacheStats imgcache_stats() { return folder_stats(imgcache_dir()); }

void imgcache_clear() { clear_folder(imgcache_dir()); }

}  // namespace kq::vod
