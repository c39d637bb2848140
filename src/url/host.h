#pragma once
// The host parser of web URLs: domains through IDNA (UTS #46, non-transitional), IPv4 in every
// number form, IPv6 with compression, and opaque hosts of non-special schemes.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kq::url {

// Parses a host (already cut out of a URL, still percent-encoded) and answers its serialisation:
// a lower-case ASCII domain, dotted IPv4, bracketed compressed IPv6, or the opaque host.
// `special` selects the rules of special schemes (domains, IPv4) over opaque hosts.
Result<std::string> parse_host(std::string_view input, bool special);

// Domain to ASCII as the URL parser applies it (no DNS length check, hyphens allowed).
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace kq::url
