// Entries of the routing diagnosis: the routing report and the probe of one address.
#include <optional>
#include <string>
#include <utility>

#include "json/value.h"
#include "main/entries.h"
#include "net/report.h"

namespace kq::main::entries {

void net_routing(CommandCall& call) {
  json::Array rows;
  for (net::RoutingRow& row : net::net_routing()) {
    rows.emplace_back(json::Array{json::Value(std::move(row.label)), json::Value(std::move(row.value))});
  }
  call.answer_value(json::Value(std::move(rows)));
}

rt::Async<void> net_probe(CommandCall call) {
  std::optional<std::string> url = call.arg<std::string>("url");
  if (!url) co_return;
  std::string line = co_await net::net_probe(std::move(*url));
  call.answer_text(line);
}

}  // namespace kq::main::entries
