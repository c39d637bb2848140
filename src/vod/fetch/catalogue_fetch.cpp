/*
 * Asks a source's collection API for a catalogue, one route after another, and turns every way a
 * route can fail into a display text. The URL is built once, before any route is tried, and a bad
 * address ends the call there. Each route's body goes through classify_catalogue_body, so a 2xx
 * answer with unusable content counts as a failure too.
 */
#include "vod/fetch/catalogue_fetch.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "net/routes.h"

namespace kq::vod {
namespace {

bool is_success_status(int status) { return status >= 200 && status <= 299; }

// What one route gave: a usable reply or the route's failure text.
struct RouteResult {
  std::optional<CatalogueReply> reply;
  // Meaningful only while `reply` is empty.
  std::string failure;
};

http::Request catalogue_request(const std::string& address) {
  http::Request req;
  req.url = address;
  req.headers.push_back({"User-Agent", net::BROWSER_USER_AGENT});
  req.body_limit = kCatalogueBodyLimit;
  // An answer outside 2xx fails on its status; its body is never read.
  req.on_head = [](const http::Head& head) { return is_success_status(head.status); };
  return req;
}

// The order decides the text. Size comes first because the limit can be passed after a good head
// arrived. A 2xx head then means the body broke off, so a time-out at that stage reads as
// kReadFailed; kTimedOut is left for answers without a head.
std::string failure_text(const http::Failure& f) {
  if (f.kind == http::FailureKind::kTooLarge) return std::string(kReplyTooLarge);
  if (f.head) {
    if (!is_success_status(f.head->status)) return "HTTP " + std::to_string(f.head->status);
    return std::string(kReadFailed);
  }
  if (f.timed_out) return std::string(kTimedOut);
  return std::string(kNetworkErrorPrefix) + f.text;
}

rt::Async<RouteResult> try_route(const net::Route& route, const std::string& address,
                                 store::SourceFormat format) {
  http::Outcome out = co_await route.client->fetch(catalogue_request(address));
  if (!out) co_return RouteResult{std::nullopt, failure_text(out.failure())};
  if (!is_success_status(out->status)) co_return RouteResult{std::nullopt, "HTTP " + std::to_string(out->status)};
  Result<CatalogueReply> classified = classify_catalogue_body(format, std::move(out->body));
  // Passed on unchanged, because fetch_catalogue compares this text with kSearchUnsupported to
  // decide whether to stop.
  if (!classified) co_return RouteResult{std::nullopt, classified.message()};
  co_return RouteResult{std::move(classified).value(), {}};
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out.append(kRouteSeparator);
    out.append(t);
  }
  return out;
}

}  // namespace

rt::Async<Result<CatalogueReply>> fetch_catalogue(store::Source source, QueryParams params) {
  Result<url::Url> url = build_catalogue_url(source, params);
  if (!url) co_return url.error();
  const std::string address = url->href();
  std::vector<std::string> failures;
  for (const net::Route& route : net::select_routes(address)) {
    RouteResult result = co_await try_route(route, address, source.format);
    if (result.reply) {
      net::remember_route(address, route.via_proxy);
      co_return std::move(*result.reply);
    }
    // A site that says it cannot search will not say otherwise on another route.
    if (result.failure == kSearchUnsupported) co_return make_error(std::move(result.failure));
    failures.push_back(std::move(result.failure));
  }
  // Each failed route adds a text, so the list is empty only when the route selection gave no
  // route.
  if (failures.empty()) co_return make_error(std::string(kNetworkError));
  co_return make_error(joined(failures));
}

}  // namespace kq::vod
