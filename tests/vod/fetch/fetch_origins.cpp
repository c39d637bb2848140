/*
 * Starts one origin and one proxy for the whole test program and pins a set of host names to them,
 * so that tests can use names without a real lookup. The first call of fetch_origins builds
 * everything and installs the client tuning, and it must come before the direct client is built.
 * origin_source then makes addresses that fit the pins, and fetch_now runs a fetch to its end.
 */
#include "fetch_origins.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/clients.h"
#include "rt/task.h"
#include "rt/time.h"

namespace kq::vod::testing {
namespace {

// Each test uses its own names, so routes remembered by one never steer another.
const std::vector<std::string> kNames = {"kinds.test",  "first500.test", "firsthtml.test", "search.test",
                                         "search2.test", "mismatch.test", "dead.test",      "big.test",
                                         "route.test"};

// Binding a server yields a port that was free, and closing it before returning leaves nobody
// listening there.
std::uint16_t port_nobody_listens_on() {
  auto server = std::make_unique<fakes::Server>();
  const std::uint16_t port = server->port();
  server.reset();
  return port;
}

// The member order matters: origins holds references to the two servers, so they are declared, and
// thus built, before it.
struct Holder {
  fakes::Server origin;
  fakes::Proxy proxy;
  FetchOrigins origins{origin, proxy, port_nobody_listens_on()};

  Holder() {
    net::ClientTuning tuning;
    for (const auto& name : kNames) {
      const std::uint16_t port = name == "dead.test" ? origins.closed_port : origin.port();
      // A pin is for a name and a port together, so origin_source has to choose the port by the
      // same rule. A name missing from kNames gets no pin.
      tuning.resolve.push_back(name + ":" + std::to_string(port) + ":127.0.0.1");
      proxy.pin(name, port);
    }
    if (!net::set_client_tuning(std::move(tuning))) ADD_FAILURE() << "the direct client was built before the tuning";
  }
};

}  // namespace

FetchOrigins& fetch_origins() {
  static Holder holder;
  return holder.origins;
}

store::Source origin_source(const std::string& host, const std::string& target, store::SourceFormat format) {
  FetchOrigins& o = fetch_origins();
  const std::uint16_t port = host == "dead.test" ? o.closed_port : o.origin.port();
  store::Source s;
  s.name = host;
  s.api = "http://" + host + ":" + std::to_string(port) + target;
  s.format = format;
  s.enabled = true;
  return s;
}

// The errors of the task and of the deadline are passed on as if the fetch had failed, so callers
// check a single result.
Result<CatalogueReply> fetch_now(const store::Source& source, QueryParams params) {
  auto done = rt::block_on(rt::with_deadline(std::chrono::seconds(60), fetch_catalogue(source, std::move(params))));
  if (!done) return done.error();
  if (!done.value()) return done.value().error();
  return std::move(done.value().value());
}

}  // namespace kq::vod::testing
