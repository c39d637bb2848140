#pragma once
// Loopback collection APIs for the fetch tests: one scripted origin that every test name reaches
// (pinned to 127.0.0.1 for the direct client and on the proxy), the forward proxy, and a port where
// nothing listens. Started on first use, before any client is built.
#include <chrono>
#include <cstdint>
#include <string>

#include "fakes/proxy.h"
#include "fakes/server.h"
#include "platform/result.h"
#include "store/model.h"
#include "vod/fetch/catalogue_fetch.h"

namespace kq::vod::testing {

struct FetchOrigins {
  fakes::Server& origin;
  fakes::Proxy& proxy;
  std::uint16_t closed_port;
};

FetchOrigins& fetch_origins();

// A source named after `host` whose api is http://HOST:PORT/TARGET on the origin; "dead.test" is
// pinned to the closed port.
store::Source origin_source(const std::string& host, const std::string& target,
                            store::SourceFormat format = store::SourceFormat::auto_);

// fetch_catalogue run to its end on the shared run time, under a generous deadline.
Result<CatalogueReply> fetch_now(const store::Source& source, QueryParams params = {{"ac", "list"}});

}  // namespace kq::vod::testing
