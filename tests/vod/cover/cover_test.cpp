// The cover command against loopback picture hosts: cache hits, expiry, refusals, limits, Referers,
// routes, the trim and concurrent writers of one picture.
#include "vod/cover/cover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cover_test_util.h"
#include "fakes/proxy.h"
#include "fakes/server.h"
#include "net/clients.h"
#include "net/route_memory.h"
#include "platform/internet_settings.h"
#include "rt/task.h"
#include "vod/cover/cache_name.h"
#include "vod/cover/picture.h"
#include "vod/cover/referer.h"

namespace kq::vod {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::Answer;
using testing::kNsPerSecond;
using testing::TempDir;

// 5 MiB, or 5'242'880 bytes. The tests leave the size limit of CoverConfig at its default and rely
// on it being this value.
constexpr std::size_t kLimit = std::size_t{5} << 20;
constexpr std::int64_t kWeek = 604'800 * kNsPerSecond;

// Picture host names that must not look like loopback, all pinned to the one origin.
const std::vector<std::string> kHostNames = {"img1.doubanio.com", "i0.hdslb.com",  "images.cnblogsc.com",
                                             "puui.qpic.cn",      "pic.example.org", "fallback.pictures.test",
                                             "forwarded.pictures.test"};

// Starts the shared picture server and then pins the host names to it. The pins contain the port,
// so the server member must be constructed before the constructor body runs. The tuning has to be
// in place before the direct client is first built; otherwise the failure is reported here.
struct Origin {
  fakes::Server server;
  Origin() {
    net::ClientTuning tuning;
    for (const auto& name : kHostNames) {
      tuning.resolve.push_back(name + ":" + std::to_string(server.port()) + ":127.0.0.1");
    }
    if (!net::set_client_tuning(std::move(tuning))) ADD_FAILURE() << "direct client built before the tuning";
  }
};

// Built on the first call and shared by all tests in this program. Hit counts and recorded
// requests therefore carry over from test to test, which is why tests use paths of their own.
fakes::Server& origin() {
  static Origin o;
  return o.server;
}

// The proxy is off unless a test turns it on: the environment's proxy variables never apply here.
class CoverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::install_internet_settings(std::make_shared<platform::MemoryInternetSettings>());
  }
  // Runs once, after the last test, when no test needs the runtime any more.
  void TearDown() override { rt::shutdown(); }
};
// The initializer registers the environment before the tests run. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CoverEnvironment);

// Builds the expected answer from a type named by the test, so a wrongly recognised picture shows
// up as a mismatch.
std::string data_url(std::string_view mime, const std::string& body) {
  return "data:" + std::string(mime) + ";base64," + base64_encode(body);
}

class Cover : public ::testing::Test {
 protected:
  // Creates the server and its pins before the test body makes its first download, as the client
  // tuning requires.
  void SetUp() override { origin(); }

  // The folder is named but not created, so a test can check that a refused picture leaves no
  // folder behind.
  CoverConfig config() const {
    CoverConfig c;
    c.folder = dir_ / "KorvidQeld" / "imgcache";
    return c;
  }
  std::filesystem::path cache_file(const std::string& url) const { return config().folder / image_cache_name(url); }

  // Waits for the cover task to finish. A failed task gives "<failed>", which differs from the
  // empty string that stands for a cover without a picture.
  static std::string run(const std::string& url, CoverConfig c) {
    auto answer = rt::block_on(cover(url, std::move(c)));
    EXPECT_TRUE(answer.ok()) << answer.message();
    return answer.ok() ? answer.value() : "<failed>";
  }
  std::string run(const std::string& url) const { return run(url, config()); }

  // GoogleTest builds a new fixture object for each test, so each one starts with an empty cache.
  TempDir dir_;
};

TEST_F(Cover, DownloadedPictureIsCachedAndServedFromDiskWithoutARequest) {
  const std::string body = testing::png_of_size(300);
  origin().on("/hit/a.png", Answer::ok(body, "image/png"));
  const std::string url = origin().url("/hit/a.png");

  EXPECT_EQ(run(url), data_url("image/png", body));
  EXPECT_EQ(origin().hits("/hit/a.png"), 1u);
  // The file holds the raw body, not the data URL that the caller receives.
  EXPECT_EQ(testing::read_bytes(cache_file(url)), body);

  origin().on("/hit/a.png", Answer::with_status(500));  // a second request would now fail
  EXPECT_EQ(run(url), data_url("image/png", body));
  EXPECT_EQ(origin().hits("/hit/a.png"), 1u);
}

TEST_F(Cover, TheCacheFileDecidesWhetherToAsk) {
  struct Case {
    const char* name;
    std::string content;       // written at the address's cache name; empty: a folder stands there
    std::uint64_t sparse_size;  // instead of content, a hole of this size (0: use content)
    std::int64_t age_ns;
    bool asks;
  };
  const std::string cached = testing::jpeg_of_size(64);
  const Case cases[] = {
      {"fresh picture", cached, 0, 0, false},
      {"fresh text is not tested again", "hello, not a picture", 0, 0, false},
      {"exactly seven days", cached, 0, kWeek, false},
      {"a nanosecond older", cached, 0, kWeek + 1, true},
      {"fresh but over the size limit", "", kLimit + 1, 0, true},
      {"a folder with the name", "", 0, 0, true},
  };
  // A fixed clock for the whole table, handed to the command through now_ns, so the seven-day
  // boundary can be hit exactly.
  const std::int64_t now = 1'800'000'000 * kNsPerSecond;
  const std::string served = testing::png_of_size(100);
  int index = 0;
  for (const auto& c : cases) {
    // The index gives each case its own path, and with it its own hit count and cache file.
    const std::string path = "/decide/" + std::to_string(index++) + ".png";
    origin().on(path, Answer::ok(served, "image/png"));
    const std::string url = origin().url(path);
    const auto file = cache_file(url);
    // The file is put in place before any download, so the test has to create the folder itself.
    std::filesystem::create_directories(config().folder);
    if (c.sparse_size != 0) {
      testing::make_sparse_file(file, c.sparse_size);
    } else if (c.content.empty()) {
      std::filesystem::create_directory(file);
    } else {
      testing::write_bytes(file, c.content);
    }
    // Comes after the content is written, since writing would reset the time. A folder's time can
    // be set in the same way.
    testing::set_mtime_ns(file, now - c.age_ns);
    CoverConfig cfg = config();
    cfg.now_ns = [now] { return now; };

    const std::string answer = run(url, cfg);
    EXPECT_EQ(origin().hits(path), c.asks ? 1u : 0u) << c.name;
    if (c.asks) {
      EXPECT_EQ(answer, data_url("image/png", served)) << c.name;
      // Leaves out the folder case, where there is no file to read back.
      if (!c.content.empty() || c.sparse_size != 0) {
        EXPECT_EQ(testing::read_bytes(file), served) << c.name;
      }
    } else {
      // The expected answer comes from make_data_url because the text row has no picture type that
      // the test could name.
      EXPECT_EQ(answer, make_data_url(c.content)) << c.name;
    }
  }
  // The folder that stood in the way is still there; the write over it failed quietly.
  EXPECT_TRUE(std::filesystem::is_directory(cache_file(origin().url("/decide/5.png"))));
}

TEST_F(Cover, StalePictureIsFetchedAgainAndReplaced) {
  origin().on("/stale/a.png", Answer::ok(testing::png_of_size(40), "image/png"));
  const std::string url = origin().url("/stale/a.png");
  ASSERT_NE(run(url), "");
  // The first download is stamped by the real clock, so the later clock is derived from the file's
  // own time: that time plus seven days and one second.
  const std::int64_t written = testing::mtime_ns_of(cache_file(url));

  const std::string newer = testing::jpeg_of_size(50);
  origin().on("/stale/a.png", Answer::ok(newer, "image/jpeg"));
  CoverConfig week_later = config();
  week_later.now_ns = [written] { return written + kWeek + kNsPerSecond; };
  EXPECT_EQ(run(url, week_later), data_url("image/jpeg", newer));
  // One request for each of the two runs: the stale file was not served.
  EXPECT_EQ(origin().hits("/stale/a.png"), 2u);
  EXPECT_EQ(testing::read_bytes(cache_file(url)), newer);
}

TEST_F(Cover, OnlyPictureBodiesWithinTheLimitsAreAccepted) {
  struct Case {
    const char* name;
    std::string body;
    Answer answer;
    // Also decides whether a cache file may exist afterwards: a refused body must not be stored.
    std::string_view mime;  // empty: refused
  };
  // The s suffix keeps the zero bytes; a plain literal would end at the first one when turned into
  // a string. Tag, length and "WEBP" take 4 bytes each, 12 in total.
  const std::string riff_webp = "RIFF\x10\x00\x00\x00WEBP"s;
  // The 12-byte WebP header is accepted but named image/jpeg, and one more byte makes it
  // image/webp. The bitmap is also answered as image/jpeg, so that type doubles as the fallback
  // for accepted bodies.
  const Case cases[] = {
      {"11-byte jpeg", testing::jpeg_of_size(11), {}, ""},
      {"12-byte jpeg", testing::jpeg_of_size(12), {}, "image/jpeg"},
      {"12-byte webp header", riff_webp, {}, "image/jpeg"},
      {"13-byte webp", riff_webp + "V", {}, "image/webp"},
      {"bitmap", "BM" + std::string(30, '\0'), {}, "image/jpeg"},
      {"gif", "GIF89a" + std::string(30, 'g'), {}, "image/gif"},
      {"html page", "<!DOCTYPE html><html><body>forbidden</body></html>", {}, ""},
      {"empty body", "", {}, ""},
      {"exactly the size limit", testing::png_of_size(kLimit), {}, "image/png"},
      {"a byte over, declared", testing::png_of_size(kLimit + 1), {}, ""},
      {"a byte over, chunked", testing::png_of_size(kLimit + 1), Answer().chunks(64 * 1024), ""},
      {"gzip-encoded picture", testing::png_of_size(5000), Answer().gzip(), "image/png"},
      {"picture with status 404", testing::png_of_size(100), Answer::with_status(404), ""},
      {"picture with status 500", testing::png_of_size(100), Answer::with_status(500), ""},
      {"picture with status 204", "", Answer::with_status(204), ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string path = "/accept/" + std::to_string(index++);
    // The row supplies status and transfer form; the body is filled in on a copy because the table
    // is const.
    Answer answer = c.answer;
    answer.body = c.body;
    origin().on(path, answer);
    const std::string url = origin().url(path);
    const std::string got = run(url);
    const bool accepted = !c.mime.empty();
    EXPECT_EQ(got, accepted ? data_url(c.mime, c.body) : "") << c.name;
    EXPECT_EQ(std::filesystem::exists(cache_file(url)), accepted) << c.name;
    // A refusal must not lead to a second request.
    EXPECT_EQ(origin().hits(path), 1u) << c.name;
  }
}

TEST_F(Cover, RedirectToAPictureIsFollowed) {
  const std::string body = testing::png_of_size(64);
  origin().on("/moved/new.png", Answer::ok(body, "image/png"));
  origin().on("/moved/old.png", Answer::redirect(302, "/moved/new.png"));
  const std::string url = origin().url("/moved/old.png");
  EXPECT_EQ(run(url), data_url("image/png", body));
  // The picture is filed under the address that was asked for, not the one the redirect led to.
  EXPECT_EQ(testing::read_bytes(cache_file(url)), body);
}

TEST_F(Cover, GrowingBodyIsStoppedAtTheLimitNotReadToItsEnd) {
  const std::size_t size = std::size_t{64} << 20;
  // A chunked answer declares no length, so the limit can only be noticed while the body arrives.
  // The body is 1024 chunks of 64 KiB, and 5 MiB is reached after 80 of them.
  origin().on("/grow.png", Answer::ok(testing::png_of_size(size), "image/png").chunks(64 * 1024, 1ms));
  // The server is shared, so aborts and bytes recorded by earlier tests are dropped before
  // counting.
  origin().clear_record();
  const std::string url = origin().url("/grow.png");
  EXPECT_EQ(run(url), "");
  // Waits until the server has noticed the hang-up, so that the byte count read next is not taken
  // in the middle of sending.
  EXPECT_TRUE(origin().wait_for_client_aborts(1, 10s));
  // The client hung up soon after the limit: the server got nowhere near the end of the body.
  EXPECT_LT(origin().body_bytes_sent(), size / 4) << origin().body_bytes_sent();
  EXPECT_FALSE(std::filesystem::exists(config().folder));
}

TEST_F(Cover, StalledAnswerEndsAtTheTimeLimit) {
  origin().on("/stall.png", Answer::ok(testing::png_of_size(1000), "image/png").stall(10));
  CoverConfig quick = config();
  // Shortened so that the test ends quickly. Running out of time is expected to give an empty
  // answer, not a failed task.
  quick.limits.request_time_limit = 300ms;
  EXPECT_EQ(run(origin().url("/stall.png"), quick), "");
}

TEST_F(Cover, RefererFollowsTheImageHostAndTheBrowserAgentIsSent) {
  struct Case {
    std::string host;
    std::string target;
    std::string_view referer;
  };
  // The first five hosts are pinned names, so the requests carry the real host name yet reach the
  // local server.
  const Case cases[] = {
      {"img1.doubanio.com", "/view/photo/s_ratio_poster/public/p1.jpg", "https://movie.douban.com/"},
      {"i0.hdslb.com", "/bfs/archive/a.jpg", "https://www.bilibili.com/"},
      {"images.cnblogsc.com", "/pic/upload/vod/2020-02/1.jpg", "https://www.okzy.tv/"},
      {"puui.qpic.cn", "/vcover_vt_pic/0/x.jpg", "https://v.qq.com/"},
      {"pic.example.org", "/a.jpg", default_referer()},
      // The whole address counts: a match text in the path of a loopback address.
      {"127.0.0.1", "/mirror/i0.hdslb.com/b.jpg", "https://www.bilibili.com/"},
  };
  for (const auto& c : cases) {
    const std::string body = testing::jpeg_of_size(80);
    origin().on(c.target, Answer::ok(body, "image/jpeg"));
    const std::string url = origin().url_for_host(c.host, c.target);
    EXPECT_EQ(run(url), data_url("image/jpeg", body)) << url;
    bool seen = false;
    for (const auto& req : origin().requests()) {
      // The record also holds requests from earlier cases and tests, so other paths are skipped.
      if (req.path != c.target) continue;
      seen = true;
      EXPECT_EQ(req.header("Referer").value_or("<none>"), c.referer) << url;
      EXPECT_EQ(req.header("User-Agent").value_or("<none>"), net::BROWSER_USER_AGENT) << url;
      // The server must see the name and port from the address, not the loopback address that the
      // name was pinned to.
      EXPECT_EQ(req.header("Host").value_or(""), c.host + ":" + std::to_string(origin().port())) << url;
    }
    // Without this check the loop would pass silently if no request had matched.
    EXPECT_TRUE(seen) << url;
  }
}

TEST_F(Cover, RoutesAreTriedInOrderAndTheWorkingOneRemembered) {
  struct Case {
    std::string host;
    bool proxy_refuses;  // the proxy answers 403 itself instead of forwarding
    bool remembered_via_proxy;
  };
  // Each row has a host of its own, so a route remembered for one cannot steer the other.
  const Case cases[] = {
      {"fallback.pictures.test", true, false},
      {"forwarded.pictures.test", false, true},
  };
  for (const auto& c : cases) {
    // A new proxy for each case, so its hit count starts at zero.
    fakes::Proxy proxy;
    // Lets the proxy forward this host to the local server, whose name does not resolve by itself.
    proxy.pin(c.host, origin().port());
    if (c.proxy_refuses) proxy.answer_all(403);
    auto settings = std::make_shared<platform::MemoryInternetSettings>();
    settings->set("ProxyEnable", std::uint32_t{1});
    settings->set("ProxyServer", proxy.url());
    platform::install_internet_settings(settings);

    const std::string body = testing::png_of_size(120);
    const std::string target = "/routes/" + c.host + ".png";
    origin().on(target, Answer::ok(body, "image/png"));
    const std::string url = origin().url_for_host(c.host, target);
    EXPECT_EQ(run(url), data_url("image/png", body)) << c.host;
    // The counts are one and one in both cases: either the proxy refuses and the direct request
    // succeeds, or the proxy forwards its one request. The remembered route below tells the two
    // apart.
    EXPECT_EQ(proxy.hits(), 1u) << c.host;
    EXPECT_EQ(origin().hits(target), 1u) << c.host;
    // The memory is keyed by host name without the port. An empty optional would mean that nothing
    // was remembered.
    EXPECT_EQ(net::ROUTE_MEMORY().lookup(c.host), std::optional<bool>(c.remembered_via_proxy)) << c.host;
    EXPECT_EQ(testing::read_bytes(cache_file(url)), body) << c.host;

    // The proxy goes away at the end of this pass, so the settings must stop pointing to it before
    // anything else is downloaded.
    platform::install_internet_settings(std::make_shared<platform::MemoryInternetSettings>());
  }
}

TEST_F(Cover, AddressesOutsideTheCacheRulesAreNeverCached) {
  const std::string body = testing::png_of_size(90);
  // Registered by prefix because the client may shorten "/dots/a/../b.png" to "/dots/b.png" before
  // sending. The hits are counted by prefix for the same reason.
  origin().on_prefix("/dots/", Answer::ok(body, "image/png"));
  const std::string dotted = origin().url("/dots/a/../b.png");
  EXPECT_EQ(run(dotted), data_url("image/png", body));
  EXPECT_EQ(run(dotted), data_url("image/png", body));
  std::size_t dot_hits = 0;
  for (const auto& req : origin().requests()) dot_hits += req.path.starts_with("/dots/") ? 1 : 0;
  EXPECT_EQ(dot_hits, 2u);  // asked both times: no cache read either

  // Not a web address: the client refuses it, nothing is asked or cached.
  const std::size_t before = origin().total_hits();
  EXPECT_EQ(run("ftp://127.0.0.1:" + std::to_string(origin().port()) + "/p.png"), "");
  EXPECT_EQ(run(""), "");
  // The total over all paths is compared, since a refused address has no path to count by.
  EXPECT_EQ(origin().total_hits(), before);
  // Covers the two successful downloads above as well: they too must not have created the folder.
  EXPECT_FALSE(std::filesystem::exists(config().folder));
}

TEST_F(Cover, FolderIsTrimmedOldestFirstAfterADownload) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const auto folder = config().folder;
  std::filesystem::create_directories(folder);
  const std::pair<const char*, std::int64_t> old_files[] = {{"b-middle", 20}, {"a-oldest", 10}, {"c-young", 30}};
  for (const auto& [name, seconds] : old_files) {
    // Three files of 40 MiB make 120 MiB. With the 2000 new bytes, removing the oldest leaves 80
    // MiB and 2000 bytes, which is below the 100 MiB limit, so one deletion is enough.
    testing::make_sparse_file(folder / name, 40 * kMiB);
    // These times lie seconds after the epoch, so the picture just downloaded is the newest file
    // and the last candidate for deletion.
    testing::set_mtime_ns(folder / name, seconds * kNsPerSecond);
  }
  const std::string body = testing::png_of_size(2000);
  origin().on("/trim/new.png", Answer::ok(body, "image/png"));
  const std::string url = origin().url("/trim/new.png");
  EXPECT_EQ(run(url), data_url("image/png", body));

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"b-middle", "c-young", image_cache_name(url)}));
  const ImgcacheStats stats = folder_stats(folder);
  EXPECT_EQ(stats.bytes, 80 * kMiB + body.size());
}

TEST_F(Cover, ConcurrentCoversOfOneAddressNeverExposeATruncatedFile) {
  // 2 MiB stays under the size limit yet takes 16 pieces of 128 KiB to send, which leaves time for
  // the downloads to overlap.
  const std::string body = testing::png_of_size(std::size_t{2} << 20);
  const std::string expected = data_url("image/png", body);
  // Every other answer breaks off in the middle of the body.
  auto served = std::make_shared<std::atomic<int>>(0);
  // Captures by value, because the handler stays registered in the shared server after this test's
  // locals are gone.
  origin().on("/race.png", [body, served](const fakes::Request&) {
    Answer a = Answer::ok(body, "image/png").paced(128 * 1024, 1ms);
    // fetch_add returns the count before the increment, so answers 0, 2, 4 are whole and 1, 3, 5
    // break off after 1 MiB.
    if (served->fetch_add(1) % 2 == 1) a.reset_after_head(body.size() / 2);
    return a;
  });
  const std::string url = origin().url("/race.png");
  const auto file = cache_file(url);

  std::atomic<bool> done{false};
  std::atomic<int> whole_reads{0};
  std::atomic<int> partial_reads{0};
  // Reads the file over and over while the covers run. What it sees must equal the whole body;
  // anything else counts as a partial read.
  std::thread reader([&] {
    while (!done.load()) {
      if (!std::filesystem::exists(file)) continue;
      const std::string seen = testing::read_bytes(file);
      if (seen.empty() && !std::filesystem::exists(file)) continue;  // replaced between the two calls
      (seen == body ? whole_reads : partial_reads).fetch_add(1);
    }
  });

  constexpr int kCovers = 24;
  std::vector<rt::Task<std::string>> tasks;
  // All covers are started before any is waited for, so several can download and store the same
  // picture at once.
  for (int i = 0; i < kCovers; ++i) tasks.push_back(rt::spawn(cover(url, config())));
  auto results = rt::block_on(rt::join_all(std::move(tasks)));
  done = true;
  // Joined before the ASSERT lines, which return from the test on failure: destroying a thread
  // that is still joinable ends the program.
  reader.join();

  ASSERT_TRUE(results.ok());
  int pictures = 0;
  for (const auto& r : *results) {
    ASSERT_TRUE(r.ok()) << r.message();
    // An empty answer is allowed, because a download may have been cut off. A non-empty one must
    // be the complete picture.
    if (!r->empty()) {
      // Compared inside EXPECT_TRUE so that a failure prints 64 characters instead of two strings
      // of about 2.8 million.
      EXPECT_TRUE(*r == expected) << r->substr(0, 64);
      ++pictures;
    }
  }
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(partial_reads.load(), 0);
  EXPECT_EQ(testing::read_bytes(file), body);
  // Only the picture itself: no temporary file of any writer stays behind.
  EXPECT_EQ(folder_stats(config().folder).files, 1u);
  EXPECT_EQ(folder_stats(config().folder).bytes, body.size());
}

}  // namespace
}  // namespace kq::vod
