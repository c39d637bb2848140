/*
 * Fetches one picture by trying the routes of its address in turn until a body passes the checks.
 * Each attempt sends a freshly built request and judges the status, then the size and leading
 * bytes. A route is remembered only after its body was accepted.
 */
#include "vod/cover/download.h"

#include <string_view>
#include <utility>

#include "http/http.h"
#include "net/routes.h"
#include "vod/cover/picture.h"
#include "vod/cover/referer.h"

namespace kq::vod {
namespace {

bool is_success_status(int status) { return status >= 200 && status <= 299; }

http::Request picture_request(const std::string& url, const CoverLimits& limits) {
  http::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", net::BROWSER_USER_AGENT});
  req.headers.push_back({"Referer", std::string(choose_referer(url))});
  req.time_limit = limits.request_time_limit;
  // The client stops at once when the declared length or the bytes read pass the limit.
  req.body_limit = limits.max_picture_bytes;
  // A refused answer's body is never read.
  req.on_head = [](const http::Head& head) { return is_success_status(head.status); };
  return req;
}

// The lower bound matters for short signatures: with the default of 12, an 11-byte body starting
// with "BM" is refused here although looks_like_picture would take it.
bool is_acceptable_picture(std::string_view body, const CoverLimits& limits) {
  return body.size() >= limits.min_picture_bytes && body.size() <= limits.max_picture_bytes &&
         looks_like_picture(body);
}

rt::Async<std::optional<std::string>> try_route(const net::Route& route, const std::string& url,
                                                const CoverLimits& limits) {
  http::Outcome out = co_await route.client->fetch(picture_request(url, limits));
  if (!out || !is_success_status(out->status)) co_return std::nullopt;
  if (!is_acceptable_picture(out->body, limits)) co_return std::nullopt;
  co_return std::move(out->body);
}

}  // namespace

rt::Async<std::optional<std::string>> download_picture(std::string url, CoverLimits limits) {
  for (const net::Route& route : net::select_routes(url)) {
    // The next request starts only after the previous route failed, so the time limit counts per
    // route: two routes at 10 s may take 20 s.
    std::optional<std::string> body = co_await try_route(route, url, limits);
    if (!body) continue;
    net::remember_route(url, route.via_proxy);
    co_return body;
  }
  co_return std::nullopt;
}

}  // namespace kq::vod
