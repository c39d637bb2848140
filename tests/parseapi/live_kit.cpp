/*
 * Builds, once per process, the servers and ports the live tests share, and the addresses and
 * fixture texts that lead to them. The first call of live_kit() constructs the holder, which
 * starts the servers and then hands the direct client a table mapping the routed names to
 * 127.0.0.1. That table must be in place before the direct client exists. The address helpers go
 * through live_kit() themselves, so they also trigger this start.
 */
#include "live_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "net/clients.h"
#include "net/route_memory.h"
#include "net/routes.h"
#include "rt/runtime.h"

namespace kq::parseapi::testing {
namespace {

// Lets a server take a free port, then destroys it before returning, so that connecting to the
// number is refused.
std::uint16_t port_nobody_listens_on() {
  auto server = std::make_unique<fakes::Server>();
  const std::uint16_t port = server->port();
  server.reset();
  return port;
}

// Aborts on failure: there is no listener to return, and a recorded failure alone would not stop
// the code.
fakes::HangingListener make_hanging() {
  auto listener = fakes::HangingListener::create();
  if (!listener) {
    ADD_FAILURE() << listener.message();
    std::abort();
  }
  return std::move(listener).value();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement containing `from` cannot loop.
  // `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Member order matters: kit refers to api and reads hanging.port(), so both must be constructed
// first.
struct Holder {
  fakes::Server api;
  fakes::HangingListener hanging = make_hanging();
  LiveKit kit{api, port_nobody_listens_on(), hanging.port()};

  Holder() {
    net::ClientTuning tuning;
    for (const auto& name : routed_names()) {
      // Entries are per name and port: 8 names with 3 ports give 24.
      for (std::uint16_t port : {api.port(), kit.closed_port, kit.hanging_port})
        tuning.resolve.push_back(name + ":" + std::to_string(port) + ":127.0.0.1");
    }
    if (!net::set_client_tuning(std::move(tuning))) ADD_FAILURE() << "the direct client was built before the tuning";
  }
};

std::string named(const std::string& name, std::uint16_t port, const std::string& target) {
  return "http://" + name + ":" + std::to_string(port) + target;
}

}  // namespace

LiveKit& live_kit() {
  static Holder holder;
  return holder.kit;
}

const std::vector<std::string>& routed_names() {
  static const std::vector<std::string> names = {"api404.test",  "api502.test",  "stall.test",
                                                 "refused.test", "lastfail.test", "lasttime.test",
                                                 "hls.test",     "memory.test"};
  return names;
}

std::string routed_url(const std::string& name, const std::string& target) {
  return named(name, live_kit().api.port(), target);
}
std::string closed_url(const std::string& name, const std::string& target) {
  return named(name, live_kit().closed_port, target);
}
std::string hanging_url(const std::string& name, const std::string& target) {
  return named(name, live_kit().hanging_port, target);
}

void forget_remembered_routes() {
  // Runs kMaxHosts + 1 times: with a limit of 256 and one remembered host, 256 fillers make 257,
  // and the last insert empties the memory.
  for (std::size_t i = 0; i <= net::RouteMemory::kMaxHosts; ++i)
    net::remember_route("http://filler-" + std::to_string(i) + ".invalid/", false);
}

std::string parse_fixture(const std::string& name) { return read_file(std::string(KQ_FIXTURES_DIR) + "/parse/" + name); }
std::string hls_fixture(const std::string& name) { return read_file(std::string(KQ_FIXTURES_DIR) + "/hls/" + name); }

std::string served_parse_fixture(const std::string& name) {
  std::string text = parse_fixture(name);
  replace_all(text, "https://cdn/", live_kit().api.origin() + "/");
  replace_all(text, "https://.../", live_kit().api.origin() + "/");
  return text;
}

}  // namespace kq::parseapi::testing

namespace {
class RtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { kq::rt::shutdown(); }
};
// Registered before main runs; googletest owns and deletes the object. The runtime stops after the
// last test, while the static holder still exists.
const auto* const kRtEnv = ::testing::AddGlobalTestEnvironment(new RtEnvironment);
}  // namespace
