// Entries of the parse APIs: the resolution of a play address and the one-line test of a template.
#include <optional>
#include <string>
#include <utility>

#include "main/entries.h"
#include "parseapi/parseapi.h"

namespace kq::main::entries {

rt::Async<void> test_parse(CommandCall call) {
  auto a = call.args<std::string, std::string>({"template", "url"});
  if (!a) co_return;
  std::string template_text = std::move(std::get<0>(*a));
  std::string url = std::move(std::get<1>(*a));
  std::string line = co_await parseapi::test_parse(std::move(template_text), std::move(url));
  call.answer_text(line);
}

rt::Async<void> resolve_play_url(CommandCall call) {
  std::optional<std::string> url = call.arg<std::string>("url");
  if (!url) co_return;
  const store::StateStore& store = call.store();
  std::optional<parseapi::Parsed> parsed = co_await parseapi::resolve_play_url(store, std::move(*url));
  call.answer_value(parseapi::parsed_answer(parsed));
}

}  // namespace kq::main::entries
