#include "live_origins.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "net/clients.h"

namespace kq::net::testing {
namespace {

// Each test uses its own names so that one test's remembered routes never steer another's.
const std::vector<std::string> kHttpNames = {"api.test", "catalogue.test", "refused.test", "answer502.test",
                                             "both.test", "env.test", "order.test", "status.test",
                                             "socks-env.test"};
const std::vector<std::string> kTlsNames = {"tls.test"};

std::uint16_t port_nobody_listens_on() {
  auto server = std::make_unique<fakes::Server>();
  std::uint16_t port = server->port();
  server.reset();  // closed again: connects are refused
  return port;
}

struct Holder {
  fakes::Server http;
  fakes::TlsIdentity identity;
  fakes::Server https;
  LiveOrigins origins;

  explicit Holder(fakes::TlsIdentity id)
      : identity(std::move(id)), https(identity), origins{http, https, port_nobody_listens_on()} {
    ClientTuning tuning;
    for (const auto& name : kHttpNames) tuning.resolve.push_back(name + ":" + std::to_string(http.port()) + ":127.0.0.1");
    for (const auto& name : kTlsNames) tuning.resolve.push_back(name + ":" + std::to_string(https.port()) + ":127.0.0.1");
    tuning.resolve.push_back("dead.test:" + std::to_string(origins.closed_port) + ":127.0.0.1");
    tuning.extra_ca_file = identity.ca_file();
    if (!set_client_tuning(std::move(tuning))) ADD_FAILURE() << "the direct client was built before the tuning";
  }
};

fakes::TlsIdentity make_identity() {
  auto id = fakes::TlsIdentity::create(kTlsNames);
  if (!id) {
    ADD_FAILURE() << id.message();
    std::abort();
  }
  return std::move(id).value();
}

}  // namespace

LiveOrigins& live_origins() {
  static Holder holder(make_identity());
  return holder.origins;
}

void pin_names(fakes::Proxy& proxy) {
  auto& o = live_origins();
  for (const auto& name : kHttpNames) proxy.pin(name, o.http.port());
  for (const auto& name : kTlsNames) proxy.pin(name, o.https.port());
  proxy.pin("dead.test", o.closed_port);
}

std::string origin_url(const std::string& name, const std::string& target) {
  return live_origins().http.url_for_host(name, target);
}

std::string tls_url(const std::string& name, const std::string& target) {
  return "https://" + name + ":" + std::to_string(live_origins().https.port()) + target;
}

std::string dead_url(const std::string& target) {
  return "http://dead.test:" + std::to_string(live_origins().closed_port) + target;
}


}  // namespace kq::net::testing
