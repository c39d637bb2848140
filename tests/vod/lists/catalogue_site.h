#pragma once
// Loopback collection APIs for the catalogue command tests: one scripted server whose paths are the
// test sources, reply builders, a state store holding those sources, the injected memory clock, and
// running a command to its end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/server.h"
#include "json/value.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "rt/task.h"
#include "rt/time.h"
#include "store/store.h"

namespace kq::vod::testing {

// The query of a request as key → decoded value (the first of a repeated key), and in order.
std::map<std::string, std::string> query_of(const fakes::Request& req);
std::vector<std::pair<std::string, std::string>> query_pairs(const fakes::Request& req);

struct Card {
  std::string id;
  std::string name;
  std::string type_name = "剧情片";
};
struct ClassEntry {
  std::string id;
  std::string name;
  std::string pid;  // empty: no type_pid member
};

// `count` cards "{prefix}-1".."{prefix}-count" named "{name} 1".. .
std::vector<Card> make_cards(const std::string& prefix, const std::string& name, std::size_t count);
std::string list_json(const std::vector<Card>& cards, std::uint64_t total, const std::vector<ClassEntry>& classes = {});
// A detail reply with one item per (id, play_from, play_url); the id is written as a JSON string.
struct DetailItem {
  std::string id;
  std::string name;
  std::string play_from;
  std::string play_url;
};
std::string detail_json(const std::vector<DetailItem>& items);
std::string quoted(const std::string& text);

std::string read_fixture(const std::string& name);

// The test's memories are empty, the catalogue memories run on `clock`, the proxy is off.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest();
  ~CatalogueTest() override;

  // A source named `name` served by `handler` under "/{name}/api.php/provide/vod/".
  store::Source add_source(const std::string& name, fakes::Handler handler, bool enabled = true);
  // Puts the sources into the store (in the order added).
  store::StateStore& state();
  std::string path_of(const std::string& name) const { return "/" + name + "/api.php/provide/vod/"; }
  std::size_t hits(const std::string& name) const { return server.hits(path_of(name)); }
  std::vector<fakes::Request> requests_of(const std::string& name) const;

  fakes::Server server;
  platform::TestClock clock{1'000'000};
  std::vector<store::Source> sources;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::StateStore> store_;
};

// Runs `work` on the shared run time to its end, under a generous deadline.
template <class T>
T run(rt::Async<T> work) {
  auto done = rt::block_on(rt::with_deadline(std::chrono::seconds(60), std::move(work)));
  if (!done) ADD_FAILURE() << "did not finish: " << done.message();
  if (!done || !done.value()) {
    if (done && !done.value()) ADD_FAILURE() << "task failed: " << done.value().message();
    if constexpr (std::is_default_constructible_v<T>) {
      return T{};
    } else {
      return T(make_error("did not finish"));
    }
  }
  return std::move(done.value().value());
}
inline void run(rt::Async<void> work) {
  auto done = rt::block_on(rt::with_deadline(std::chrono::seconds(60), std::move(work)));
  if (!done || !done.value()) ADD_FAILURE() << "did not finish";
}

// The compact JSON text of an answer, or "message: {text}".
std::string text_of(const Result<json::Value>& answer);

}  // namespace kq::vod::testing
