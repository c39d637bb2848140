#include "net/host.h"

#include "text/text.h"

namespace kq::net {
namespace {

// The authority text: after the first "://" (up to a second one), up to the first '/'.
std::string_view authority_of(std::string_view address) {
  std::string_view text = address;
  if (auto scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    text = address.substr(scheme_end + 3);
    if (auto next = text.find("://"); next != std::string_view::npos) text = text.substr(0, next);
  }
  return text.substr(0, text.find('/'));
}

// Drops "user[:password]@". Only an '@' before any '?' or '#' counts, so a query cannot pose as
// user information either.
std::string_view without_user_info(std::string_view authority) {
  std::string_view before_query = authority.substr(0, authority.find_first_of("?#"));
  auto at = before_query.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::string_view without_port(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    if (auto close = host_port.find(']'); close != std::string_view::npos) return host_port.substr(0, close + 1);
  }
  return host_port.substr(0, host_port.find(':'));
}

// One bypass entry, already trimmed, non-empty and not "<local>"; both sides lower-cased.
bool entry_matches(std::string_view entry, std::string_view host) {
  if (entry.starts_with('*')) return host.ends_with(entry.substr(1));
  if (entry.ends_with('*')) return host.starts_with(entry.substr(0, entry.size() - 1));
  return host == entry;
}

}  // namespace

std::string extract_host(std::string_view address) {
  return text::unicode_lower(without_port(without_user_info(authority_of(address))));
}

bool is_loopback_host(std::string_view host) {
  return host.empty() || host == "localhost" || host.ends_with(".localhost") || host == "::1" ||
         host == "[::1]" || host == "0.0.0.0" || host.starts_with("127.");
}

bool bypass_matches(const std::vector<std::string>& bypass, std::string_view host) {
  const std::string lower_host = text::ascii_lower(host);
  const bool single_label = host.find('.') == std::string_view::npos;
  for (const std::string& raw : bypass) {
    std::string_view entry = text::trim_white_space(raw);
    if (entry.empty()) continue;
    if (text::ascii_iequals(entry, "<local>")) {
      if (single_label) return true;
      continue;
    }
    if (entry_matches(text::ascii_lower(entry), lower_host)) return true;
  }
  return false;
}

}  // namespace kq::net
