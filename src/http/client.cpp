// Client settings, the checks made before any I/O, and the curl options of a transfer.
#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "http/detail/setup.h"
#include "http/http.h"
#include "text/text.h"

namespace kq::http::detail {

namespace {

// Owns one curl URL parser. h is null when curl_url() runs out of memory, so callers test it
// before they parse.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// CR or LF would end a header line early and turn the rest into a line of its own; NUL would cut
// the text where it is handed to curl as a C string.
bool has_ctl(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

bool valid_header(const Header& h) {
  if (h.name.empty() || has_ctl(h.value)) return false;
  // Bytes from 0x80 up are refused with either signedness of char: they are negative and fall
  // under c <= ' ', or they satisfy c >= 0x7f.
  for (char c : h.name)
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  return true;
}

bool caller_sets(const Request& req, std::string_view name) {
  for (const Header& h : req.headers)
    if (text::ascii_iequals(h.name, name)) return true;
  return false;
}

curl_slist* header_list(const Request& req) {
  curl_slist* list = nullptr;
  if (!caller_sets(req, "Accept")) list = curl_slist_append(list, "Accept: */*");
  for (const Header& h : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // curl_slist_append copies the text, so line may die at the end of each round.
    list = curl_slist_append(list, line.c_str());
  }
  return list;
}

long millis(Millis m) { return static_cast<long>(m.count()); }

// "host:port", "http://host:port" or "https://user:pw@host:port" with nothing after the authority.
std::optional<std::string> usable_proxy(const std::string& text) {
  if (text.empty() || has_ctl(text) || text.find_first_of(" \t") != std::string::npos) return std::nullopt;
  std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (!web_scheme(u.part(CURLUPART_SCHEME)) || u.part(CURLUPART_HOST).empty()) return std::nullopt;
  std::string path = u.part(CURLUPART_PATH);
  if (!(path.empty() || path == "/") || !u.part(CURLUPART_QUERY).empty() || !u.part(CURLUPART_FRAGMENT).empty())
    return std::nullopt;
  std::string port = u.part(CURLUPART_PORT);
  // curl has already limited the port to digits and to 65535, so stol cannot throw here; what is
  // left to refuse is port 0.
  if (!port.empty() && std::stol(port) == 0) return std::nullopt;
  return full;
}

}  // namespace

std::optional<Failure> check_request(const Request& req) {
  UrlHandle u;
  if (!u.h) return Failure{FailureKind::kBadRequest, false, "out of memory", std::nullopt};
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK || has_ctl(req.url))
    return Failure{FailureKind::kBadRequest, false, "invalid address", std::nullopt};
  if (!web_scheme(u.part(CURLUPART_SCHEME)))
    return Failure{FailureKind::kRefusedScheme, false, "scheme not allowed", std::nullopt};
  if (u.part(CURLUPART_HOST).empty()) return Failure{FailureKind::kBadRequest, false, "invalid address", std::nullopt};
  for (const Header& h : req.headers)
    if (!valid_header(h)) return Failure{FailureKind::kBadRequest, false, "invalid header", std::nullopt};
  return std::nullopt;
}

// Every socket is close-on-exec, so a program this process starts never holds a connection of it.
int mark_close_on_exec(void*, curl_socket_t fd, curlsocktype) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

// curl copies the string options but not the two lists: resolve and *headers must outlive the easy
// handle. ClientCore owns the first, Transfer the second.
bool setup_easy(CURL* e, const ClientConfig& c, const Request& req, curl_slist* resolve, curl_slist** headers) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, mark_close_on_exec);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for time-outs, which does not work in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Larger reads than curl's 16 KiB default: fewer wake-ups per MiB, as the curl tool does.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 100L * 1024);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(c.connect_timeout));
  // curl reads 0 as "no time-out": a limit that is already used up must still end the request.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, millis(req.time_limit.value_or(c.request_timeout))));
  // Always explicit, so http_proxy, all_proxy and no_proxy of the environment never apply.
  curl_easy_setopt(e, CURLOPT_PROXY, c.proxy ? c.proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Otherwise the proxy's reply to CONNECT would pass through on_header, which could take it for
  // the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.extra_ca_file.empty()) {
    // With OpenSSL the CA file is trusted beside the system's certificate folder.
    curl_easy_setopt(e, CURLOPT_CAINFO, c.extra_ca_file.c_str());
    // An https proxy has a TLS session of its own, with a separate CA option.
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, c.extra_ca_file.c_str());
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  // A caller that names its own encodings gets the body as sent; build_head then keeps the
  // Content-Length.
  bool decoding = !caller_sets(req, "Accept-Encoding");
  if (decoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,br");
  *headers = header_list(req);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, *headers);
  if (req.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (req.method == Method::kHead) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (req.method == Method::kPost) {
    // The size has to be set before the body: COPYPOSTFIELDS copies that many bytes at once, and
    // without a size it would stop at the first NUL.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.post_body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.post_body.c_str());
  }
  return decoding;
}

}  // namespace kq::http::detail

namespace kq::http {

kq::Result<std::shared_ptr<Client>> Client::create(Engine& engine, ClientConfig config) {
  // Zero must not reach curl, which would replace a connect limit of 0 by its own default.
  if (config.connect_timeout <= Millis(0) || config.request_timeout <= Millis(0))
    return make_error("HTTP client: time limits must be positive");
  if (config.max_idle_per_host == 0) return make_error("HTTP client: at least one idle connection per host");
  if (config.proxy) {
    auto proxy = detail::usable_proxy(*config.proxy);
    if (!proxy) return make_error("HTTP client: unusable proxy address");
    config.proxy = std::move(proxy);
  }
  curl_slist* resolve = nullptr;
  // make_client_core takes over this list, and the ClientCore destructor frees it, also when
  // building the client fails.
  for (const std::string& entry : config.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  auto core = detail::make_client_core(engine.core(), std::move(config), resolve);
  if (!core) return make_error("HTTP client: cannot be built");
  return std::make_shared<Client>(std::move(core));
}

}  // namespace kq::http
