#pragma once
// HTTP/1.1 framing shared by the server and the proxy: heads, bodies, reasons.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/server.h"
#include "platform/result.h"

namespace kq::fakes::wire {

inline constexpr std::size_t kHeadLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  Headers headers;
};

bool iequals(std::string_view a, std::string_view b);

// `text` is the head without its final blank line.
kq::Result<RequestHead> parse_request_head(std::string_view text);

// The length of the head including "\r\n\r\n" when `buffer` holds a whole head.
std::optional<std::size_t> head_end(std::string_view buffer);

// Content-Length of a request; an error for a malformed or conflicting one.
kq::Result<std::optional<std::size_t>> content_length(const Headers& headers);
bool is_chunked(const Headers& headers);

// Decodes a chunked body at the front of `buffer`. Returns the consumed byte count once the whole
// body (through the last chunk and trailers) is present, nullopt while more bytes are needed.
kq::Result<std::optional<std::size_t>> decode_chunked(std::string_view buffer, std::string& body,
                                                      std::size_t limit);

std::string_view reason_phrase(int status);

// "HTTP/1.1 200 OK\r\n" + headers + "\r\n".
std::string response_head(int status, const Headers& headers);

}  // namespace kq::fakes::wire
