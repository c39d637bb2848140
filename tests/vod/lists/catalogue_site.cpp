/*
 * Sets up a throwaway world of loopback collection sites for the catalogue command tests and
 * builds the JSON those sites reply with. The fixture's constructor replaces process-wide state
 * (proxy settings, cache clock, cache contents) and its destructor undoes that, so one test's
 * leavings do not reach the next. A test registers handlers with add_source, then calls state() to
 * copy the collected sources into the store, runs a command, and reads what the server recorded.
 * The query helpers decode requests for handlers and assertions alike.
 */
#include "catalogue_site.h"

#include <cstdlib>
#include <unistd.h>

#include "cache/clear.h"
#include "cache/memory_clock.h"
#include "json/write.h"
#include "platform/file_read.h"
#include "platform/internet_settings.h"
#include "rt/runtime.h"

namespace kq::vod::testing {
namespace {

class RtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { rt::shutdown(); }
};
// Static initialisation registers the environment before RUN_ALL_TESTS can start. gtest owns the
// pointer and calls TearDown after the tests have run, so the shared run time stays up between
// them.
const auto* const kRtEnv = ::testing::AddGlobalTestEnvironment(new RtEnvironment);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" and "%zz" are kept as
    // written.
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(const fakes::Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = req.query;
  // "a=1&b=x=y&c" gives (a, 1), (b, x=y) and (c, empty): a pair splits at its first '=', and a key
  // without one gets an empty value. A trailing '&' adds no pair because nothing is left to split.
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::map<std::string, std::string> query_of(const fakes::Request& req) {
  std::map<std::string, std::string> out;
  // emplace leaves a key that is already there alone, which is how the first of a repeated key
  // wins.
  for (auto& [k, v] : query_pairs(req)) out.emplace(k, v);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::vector<Card> make_cards(const std::string& prefix, const std::string& name, std::size_t count) {
  std::vector<Card> cards;
  for (std::size_t i = 1; i <= count; ++i)
    cards.push_back(Card{prefix + "-" + std::to_string(i), name + " " + std::to_string(i)});
  return cards;
}

// The total is written as given and need not match the number of cards; the page count follows
// from it, so 99 gives 99 / 20 + 1 = 5 and 0 gives 1.
std::string list_json(const std::vector<Card>& cards, std::uint64_t total, const std::vector<ClassEntry>& classes) {
  std::string out = R"({"code":1,"msg":"数据列表","page":1,"pagecount":)" + std::to_string(total / 20 + 1) +
                    R"(,"total":)" + std::to_string(total) + R"(,"list":[)";
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (i) out += ",";
    out += R"({"vod_id":)" + quoted(cards[i].id) + R"(,"vod_name":)" + quoted(cards[i].name) +
           R"(,"type_name":)" + quoted(cards[i].type_name) + "}";
  }
  out += "]";
  if (!classes.empty()) {
    out += R"(,"class":[)";
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (i) out += ",";
      out += R"({"type_id":)" + quoted(classes[i].id) + R"(,"type_name":)" + quoted(classes[i].name);
      if (!classes[i].pid.empty()) out += R"(,"type_pid":)" + quoted(classes[i].pid);
      out += "}";
    }
    out += "]";
  }
  return out + "}";
}

std::string detail_json(const std::vector<DetailItem>& items) {
  std::string out = R"({"code":1,"msg":"数据列表","page":1,"pagecount":1,"total":)" + std::to_string(items.size()) +
                    R"(,"list":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += R"({"vod_id":)" + quoted(items[i].id) + R"(,"vod_name":)" + quoted(items[i].name) +
           R"(,"vod_play_from":)" + quoted(items[i].play_from) + R"(,"vod_play_url":)" + quoted(items[i].play_url) +
           "}";
  }
  return out + "]}";
}

std::string read_fixture(const std::string& name) {
  Result<std::string> r =
      platform::read_whole_file(std::filesystem::path(KQ_FIXTURES_DIR) / "maccms" / name, 1 << 20);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
  // fixture that cannot be read fails the test and yields an empty string.
  EXPECT_TRUE(r.ok()) << name << ": " << (r ? "" : r.message());
  return r ? *r : std::string();
}

CatalogueTest::CatalogueTest() {
  auto settings = std::make_shared<platform::MemoryInternetSettings>();
  settings->set("ProxyEnable", std::uint32_t{0});
  platform::install_internet_settings(settings);
  cache::set_memory_clock(&clock);
  cache::clear_caches();
  // mkdtemp overwrites the six X in place, hence the writable string. If it fails, dir_ stays
  // empty and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "kq-lists-XXXXXX").string();
  if (mkdtemp(pattern.data())) dir_ = pattern;
}

CatalogueTest::~CatalogueTest() {
  cache::clear_caches();
  // The caches were given the address of the member `clock`, which is destroyed after this body,
  // so the pointer has to be withdrawn here.
  cache::set_memory_clock(nullptr);
  platform::install_internet_settings(nullptr);
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

store::Source CatalogueTest::add_source(const std::string& name, fakes::Handler handler, bool enabled) {
  server.on(path_of(name), std::move(handler));
  store::Source s;
  s.name = name;
  s.api = server.url(path_of(name));
  s.format = store::SourceFormat::auto_;
  s.enabled = enabled;
  sources.push_back(s);
  return s;
}

// The store is created on the first call and its state is replaced on each one, so a source added
// later reaches the commands after another call to state().
store::StateStore& CatalogueTest::state() {
  if (!store_) store_ = std::make_unique<store::StateStore>(dir_ / "state.json");
  store::AppState st = store::default_state();
  st.sources = sources;
  store_->set_state(std::move(st));
  return *store_;
}

std::vector<fakes::Request> CatalogueTest::requests_of(const std::string& name) const {
  std::vector<fakes::Request> out;
  for (fakes::Request& r : server.requests())
    if (r.path == path_of(name)) out.push_back(std::move(r));
  return out;
}

std::string text_of(const Result<json::Value>& answer) {
  // The prefix keeps a failure distinct from JSON text, so one string comparison covers both
  // outcomes.
  if (!answer) return "message: " + answer.message();
  return json::write_compact(*answer);
}

}  // namespace kq::vod::testing
