/*
 * Times the fetching of a fragment list and counts how many fragments came back exact. The
 * in-process path runs one coroutine over one HTTP client and compares the bodies in memory,
 * inside the timed span. The external path writes a list that pairs each URL with a file named
 * after its position, runs the program, stops the clock, and then compares and deletes the files.
 * Position is what ties a file to its expected bytes, so list order and file names must agree.
 */
#include "baselines.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "child.h"
#include "fragments.h"
#include "http/http.h"
#include "rt/task.h"

namespace kq::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns null when the client cannot be created; callers test for that before starting the clock.
std::shared_ptr<http::Client> new_client() {
  auto client = http::Client::create(http::shared_engine(), {.connect_timeout = 3000ms, .request_timeout = 60000ms});
  return client ? *client : nullptr;
}

// urls[k] is fragment first + k.
rt::Async<std::size_t> fetch_in_order(std::shared_ptr<http::Client> client, std::vector<std::string> urls,
                                      std::size_t size, std::size_t first) {
  // The parameters are held by value, so the coroutine frame owns them across each co_await.
  std::size_t exact = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    http::Request request{.url = urls[i], .body_limit = size + 1};
    auto op = client->fetch(std::move(request));
    http::Outcome out = co_await std::move(op);
    if (out && out->status == 200 && fragment_matches(out->body, first + i, size)) ++exact;
  }
  co_return exact;
}

// File i must hold fragment i % period: with a period of 100, file 205 is checked against fragment
// 5. Files are removed as they are read, so a later run in the same folder cannot count them
// again.
std::size_t check_files(const std::string& dir, std::size_t count, std::size_t size, std::size_t period) {
  std::size_t exact = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = dir + "/" + std::to_string(i) + ".ts";
    // Opening at the end makes tellg() give the file's size. A file that is missing yields an
    // empty string.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string got(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    if (fragment_matches(got, i % period, size)) ++exact;
    std::filesystem::remove(path);
  }
  return exact;
}

// A non-zero exit still counts as having run: the code goes into the note and whatever files
// arrived are checked.
FetchResult run_program(const std::vector<std::string>& argv, std::size_t count, std::size_t size,
                        const std::string& dir, std::size_t period) {
  FetchResult r;
  r.count = count;
  if (!program_on_path(argv[0])) {
    r.note = argv[0] + " is not installed";
    return r;
  }
  SpawnOptions options;
  options.stderr_file = dir + "/" + argv[0] + ".log";
  const auto t0 = Clock::now();
  const Spawned child = spawn_child(argv, options);
  if (child.pid < 0) {
    r.note = argv[0] + " did not start";
    return r;
  }
  const Ended ended = wait_child(child.pid);
  r.wall_seconds = seconds_since(t0);
  r.ran = true;
  r.cpu_seconds = cpu_seconds(ended.usage);
  // An empty list makes the period 0 as well, but then the loop never reaches the modulo.
  r.exact = check_files(dir, count, size, period == 0 ? count : period);
  if (ended.exit_code != 0) r.note = "exit " + std::to_string(ended.exit_code);
  return r;
}

}  // namespace

// The CPU time stays 0, because the work happens inside this process.
FetchResult fetch_sequential(const std::vector<std::string>& urls, std::size_t size) {
  FetchResult r;
  r.count = urls.size();
  auto client = new_client();
  if (!client) return r;
  const auto t0 = Clock::now();
  auto exact = rt::block_on(fetch_in_order(client, urls, size, 0));
  r.wall_seconds = seconds_since(t0);
  r.ran = true;
  r.exact = exact ? *exact : 0;
  return r;
}

double plain_get_seconds(const std::string& url, std::size_t size, std::size_t index) {
  auto client = new_client();
  if (!client) return -1;
  const auto t0 = Clock::now();
  auto exact = rt::block_on(fetch_in_order(client, {url}, size, index));
  const double s = seconds_since(t0);
  // A wrong status or body gives -1, so a failed fetch is not taken for a fast one.
  return exact && *exact == 1 ? s : -1;
}

FetchResult fetch_curl(const std::vector<std::string>& urls, std::size_t size, const std::string& dir,
                       std::size_t period) {
  const std::string config = dir + "/curl.cfg";
  {
    std::ofstream cfg(config);
    for (std::size_t i = 0; i < urls.size(); ++i)
      cfg << "url = \"" << urls[i] << "\"\noutput = \"" << dir << "/" << i << ".ts\"\n";
  }
  // A throttled transfer is retried (HTTP 429 counts as transient for --retry), a second apart, so
  // that curl can finish at all against a throttling origin.
  return run_program({"curl", "--silent", "--parallel", "--parallel-max", "10", "--retry", "20", "--retry-delay", "1",
                      "--noproxy", "*", "-K", config},
                     urls.size(), size, dir, period);
}

FetchResult fetch_aria2(const std::vector<std::string>& urls, std::size_t size, const std::string& dir,
                        std::size_t period) {
  const std::string list = dir + "/aria2.list";
  {
    std::ofstream out(list);
    // aria2 reads an indented line as an option of the URL above it.
    for (std::size_t i = 0; i < urls.size(); ++i) out << urls[i] << "\n  out=" << i << ".ts\n";
  }
  // Renaming is off and overwriting on, so the names stay those that check_files looks for.
  return run_program({"aria2c", "--no-conf", "-j16", "-d", dir, "-i", list, "--file-allocation=none",
                      "--allow-overwrite=true", "--auto-file-renaming=false", "--console-log-level=error",
                      "--summary-interval=0", "--download-result=hide", "--retry-wait=1", "--max-tries=20"},
                     urls.size(), size, dir, period);
}

}  // namespace kq::bench
