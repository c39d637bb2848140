#pragma once
// Internal to the http module: request checks and the curl settings of one transfer.
#include <curl/curl.h>

#include <optional>

#include "http/http.h"

namespace kq::http::detail {

// A failure when the request must not be sent (scheme other than http/https, bad address or header).
std::optional<Failure> check_request(const Request& req);

// Applies the client's and the request's settings; the header list goes to *headers (caller frees).
// Returns true when curl decodes the body (the default Accept-Encoding is in force).
bool setup_easy(CURL* easy, const ClientConfig& config, const Request& req, curl_slist* resolve,
                curl_slist** headers);

std::shared_ptr<ClientCore> make_client_core(const std::shared_ptr<EngineCore>& engine, ClientConfig config,
                                             curl_slist* resolve_list);

}  // namespace kq::http::detail
