// One GET of a parse API or of the playlist it names, over the routes of the net module.
#include <optional>
#include <string>
#include <utility>

#include "http/http.h"
#include "net/clients.h"
#include "net/routes.h"
#include "parseapi/parseapi.h"
#include "text/text.h"

namespace kq::parseapi {
namespace {

bool is_error_status(int status) { return status >= 400 && status <= 599; }

// Any answer is remembered as the host's route the moment its head arrives, whatever its status;
// an error status stops the transfer there, its body is not wanted.
http::Request make_request(const std::string& address, std::size_t body_limit, std::chrono::milliseconds time_limit,
                           bool via_proxy) {
  http::Request req;
  req.url = address;
  req.headers = {{"User-Agent", net::BROWSER_USER_AGENT}};
  req.time_limit = time_limit;
  req.body_limit = body_limit;
  req.on_head = [address, via_proxy](const http::Head& head) {
    net::remember_route(address, via_proxy);
    return !is_error_status(head.status);
  };
  return req;
}

// The failure of a request whose head had arrived.
Error answered_failure(const http::Failure& failure) {
  if (is_error_status(failure.head->status)) return make_error("HTTP " + std::to_string(failure.head->status));
  if (failure.kind == http::FailureKind::kTooLarge) return make_error(kTooLarge);
  return make_error(kReadFailed);
}

Result<std::string> body_text(std::string body) {
  if (!text::is_valid_utf8(body)) return make_error(kNotUtf8);
  return body;
}

}  // namespace

rt::Async<Result<std::string>> parse_api_get(std::string address, std::size_t body_limit,
                                             std::chrono::milliseconds time_limit) {
  std::string last_failure = kRequestFailed;
  for (const net::Route& route : net::select_routes(address)) {
    // Named before the await: g++ 12 frees a request built inside the co_await expression from a stale copy.
    http::Request request = make_request(address, body_limit, time_limit, route.via_proxy);
    http::Outcome outcome = co_await route.client->fetch(std::move(request));
    if (outcome) co_return body_text(std::move(outcome.value().body));
    const http::Failure& failure = outcome.failure();
    if (failure.head) co_return answered_failure(failure);
    last_failure = failure.timed_out ? kRequestTimedOut : kRequestFailed;
  }
  co_return make_error(last_failure);
}

}  // namespace kq::parseapi
