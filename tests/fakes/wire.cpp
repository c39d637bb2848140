/*
 * Parses and writes the text parts of HTTP/1 messages. A reader collects bytes until head_end
 * finds the blank line, parses the head, then uses its headers to choose between a counted and a
 * chunked body. Nothing here does I/O or keeps state between calls, so incomplete input is
 * reported as an empty optional and the caller tries again with a longer buffer. Malformed input
 * comes back as an error instead.
 */
#include "fakes/detail/wire.h"

#include <charconv>

namespace kq::fakes {

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::optional<std::size_t> parse_size(std::string_view s, int base) {
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be digits of the base: "12x", "-1", an empty text and a value too large
  // for size_t give no result.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (wire::iequals(k, name)) return v;
  return std::nullopt;
}

namespace wire {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::optional<std::size_t> head_end(std::string_view buffer) {
  auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // The offset includes the blank line: "GET / HTTP/1.1" is 14 characters, so with its blank line
  // the result is 18.
  return at + 4;
}

// The text must stop before the blank line that ends the head; an empty line would be taken as a
// header without a colon and refused.
kq::Result<RequestHead> parse_request_head(std::string_view text) {
  RequestHead head;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  // Splitting at the first and last space leaves inner spaces in the target: "GET /a b HTTP/1.1"
  // has the target "/a b". With fewer than two spaces the line is refused.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return kq::make_error("malformed request line");
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(line.substr(sp2 + 1));
  if (head.method.empty() || head.target.empty() || head.version.rfind("HTTP/1.", 0) != 0)
    return kq::make_error("malformed request line");
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return kq::make_error("malformed header line");
    head.headers.emplace_back(std::string(field.substr(0, colon)),
                              std::string(trim(field.substr(colon + 1))));
  }
  return head;
}

// An empty optional means that the header is absent; an error means that it is unusable.
kq::Result<std::optional<std::size_t>> content_length(const Headers& headers) {
  std::optional<std::size_t> length;
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "Content-Length")) continue;
    auto n = parse_size(v, 10);
    // Repeats are accepted when they agree: 5 and 5 give 5, while 5 and 6 are an error.
    if (!n || (length && *length != *n)) return kq::make_error("bad Content-Length");
    length = n;
  }
  return length;
}

bool is_chunked(const Headers& headers) {
  auto te = find_header(headers, "Transfer-Encoding");
  if (!te) return false;
  std::string v;
  for (char c : *te) v += lower_ascii(c);
  // Matches within a list of codings too, so "gzip, Chunked" counts.
  return v.find("chunked") != std::string::npos;
}

// Decodes from the start of the buffer on each call, so the caller must keep the earlier bytes.
// The result is the offset just past the body: "3\r\nabc\r\n0\r\n\r\n" gives 13 and the body
// "abc". While it is empty, body may hold only the first chunks.
kq::Result<std::optional<std::size_t>> decode_chunked(std::string_view buffer, std::string& body,
                                                      std::size_t limit) {
  body.clear();
  std::size_t pos = 0;
  for (;;) {
    auto eol = buffer.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::optional<std::size_t>{};
    std::string_view size_text = buffer.substr(pos, eol - pos);
    // Drops a chunk extension: "1a;name=v" leaves "1a", which is 26 bytes.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_size(size_text, 16);
    if (!size) return kq::make_error("bad chunk size");
    pos = eol + 2;
    if (*size == 0) break;
    // Compared without adding: a size near 2^64 must not wrap round and pass.
    if (*size > limit - body.size()) return kq::make_error("request body too large");
    // Waits for the data and its line end together, so a chunk is appended whole or not at all.
    if (buffer.size() < pos + *size + 2) return std::optional<std::size_t>{};
    body.append(buffer.substr(pos, *size));
    if (buffer.substr(pos + *size, 2) != "\r\n") return kq::make_error("bad chunk end");
    pos += *size + 2;
  }
  // Trailers end with an empty line.
  for (;;) {
    auto eol = buffer.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::optional<std::size_t>{};
    // Trailer lines are skipped without being stored. An empty line directly after the zero chunk
    // ends the body at once.
    bool empty = eol == pos;
    pos = eol + 2;
    if (empty) return std::optional<std::size_t>{pos};
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Keeps the status line complete for codes outside the table.
    default: return "Status";
  }
}

// Adds no headers of its own, so the caller must supply the ones that frame the body, such as
// Content-Length.
std::string response_head(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace wire
}  // namespace kq::fakes
