#pragma once
// The host key of a request address and the two tests made on it before a proxy is used.
#include <string>
#include <string_view>
#include <vector>

namespace kq::net {

// The host of an address, Unicode lower-cased, without port: the text after the first "://" (up to a
// second "://"), cut at the first '/', then after the last '@' (so user information cannot pose as the
// host), then a bracketed IPv6 host up to its ']' or any other host up to its first ':'. A query or
// fragment straight after the authority stays in the key. "http://" alone gives "".
std::string extract_host(std::string_view address);

// Hosts that always go direct: "", "localhost", "*.localhost", "::1", "[::1]", "0.0.0.0", "127.*".
// Exact comparisons: `host` is expected as extract_host gives it.
bool is_loopback_host(std::string_view host);

// True when an entry of the bypass list matches `host`: "<local>" (any letter case) matches a host
// without '.', "*suffix" a host ending with suffix, "prefix*" a host beginning with prefix, any other
// entry the same host; letters compared ASCII-case-insensitively; blank entries skipped.
bool bypass_matches(const std::vector<std::string>& bypass, std::string_view host);

}  // namespace kq::net
