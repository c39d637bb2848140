/*
 * Vets a whole address list before a session is built on it, the range first and then each address
 * in order, stopping at the first failure.
 */
#include "segfast/session/segment_list.h"

#include "url/url.h"

namespace kq::segfast {

namespace {

bool is_fetchable_address(const std::string& address) {
  Result<url::Url> parsed = url::Url::parse(address);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has_host() && !parsed->hostname().empty() && !parsed->has_credentials();
}

}  // namespace

std::optional<std::string> check_segment_list(const std::vector<std::string>& urls, std::uint64_t start,
                                              const SegTiming& timing) {
  if (urls.empty() || urls.size() > timing.max_list || start >= urls.size()) return kInvalidRange;
  std::size_t total = 0;
  for (const std::string& address : urls) {
    total += address.size();
    // Sizes are compared before the address is parsed, so an oversized one never reaches the URL
    // parser.
    if (total > timing.max_list_bytes || address.size() > timing.max_address) return kInvalidAddress;
    if (!is_fetchable_address(address)) return kInvalidAddress;
  }
  return std::nullopt;
}

}  // namespace kq::segfast
