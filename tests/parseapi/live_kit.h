#pragma once
// The loopback world of the live tests: one origin for fake parse APIs and playlists, names that
// are not loopback (so the proxy route is taken) pinned to 127.0.0.1 for the direct client, and the
// in-memory proxy settings of one test.
#include <memory>
#include <string>

#include "fakes/hanging_listener.h"
#include "fakes/proxy.h"
#include "fakes/server.h"
#include "net/settings_fixture.h"
#include "platform/internet_settings.h"

namespace kq::parseapi::testing {

struct LiveKit {
  fakes::Server& api;          // fake parse APIs and the playlists they name
  std::uint16_t closed_port;   // nothing listens here
  std::uint16_t hanging_port;  // connects never complete here
};

// Started on first use, which also sets the client tuning: call it before any request.
LiveKit& live_kit();

// "http://NAME:PORT" + target, reaching the api origin directly; NAME is any of routed_names().
std::string routed_url(const std::string& name, const std::string& target);
// The same name on the closed port and on the hanging port (direct route only).
std::string closed_url(const std::string& name, const std::string& target);
std::string hanging_url(const std::string& name, const std::string& target);
// Each test takes names of its own, so one test's remembered routes never steer another's.
const std::vector<std::string>& routed_names();

// Empties the process-wide route memory (by its own rule: a memory found above 256 hosts is emptied
// before the next insert), so a repeated test starts without the routes an earlier run remembered.
void forget_remembered_routes();

// A fixture of the parse folder, byte for byte.
std::string parse_fixture(const std::string& name);
// The same with its placeholder hosts ("https://cdn", "https://...") turned into the api origin, so
// the playlist it names is served by the fake.
std::string served_parse_fixture(const std::string& name);
// A fixture of the hls folder, byte for byte.
std::string hls_fixture(const std::string& name);

// The process-wide Internet Settings for the lifetime of the object: the proxy off until proxy_on().
using ScopedSettings = net::testing::ScopedSettings;

}  // namespace kq::parseapi::testing
