// Parse; whatever parses must write in both layouts and read back to an equal value, and the
// compact text must be a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kq::Result<kq::json::Value> v = kq::json::parse(text);
  if (!v) {
    if (v.message().find(" at line ") == std::string::npos) std::abort();  // every refusal is placed
    return 0;
  }
  const std::string compact = kq::json::write_compact(*v);
  const std::string pretty = kq::json::write_pretty(*v);
  for (const std::string& out : {compact, pretty}) {
    kq::Result<kq::json::Value> back = kq::json::parse(out);
    if (!back || !(*back == *v)) std::abort();
  }
  if (kq::json::write_compact(kq::json::parse(compact).value()) != compact) std::abort();
  return 0;
}
