// Parsing must never crash, and an href must read back as itself (serialisation is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = kq::url::Url::parse(input);
  if (!url.ok()) return 0;
  std::string href = url->href();
  auto again = kq::url::Url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
  // Relative resolution against the parsed URL exercises the base-dependent states too.
  auto relative = kq::url::Url::parse(input, &*url);
  if (relative.ok()) {
    std::string rhref = relative->href();
    auto reread = kq::url::Url::parse(rhref);
    if (!reread.ok() || reread->href() != rhref) std::abort();
  }
  return 0;
}
