// Entries of catalogue access: the lists and titles of the sources and their probes.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "main/entries.h"
#include "vod/lists/browse.h"
#include "vod/lists/detail.h"
#include "vod/lists/home_search.h"
#include "vod/lists/source_probe.h"

namespace kq::main::entries {

namespace {

// Sends the single answer of a catalogue entry: a CommandAnswer that holds a value goes out as
// JSON, and a failed one goes out as its message text. The entries below call it last, after their
// refusals have been ruled out, so a call is not answered twice.
void answer_catalogue(CommandCall& call, const vod::CommandAnswer& answer) {
  if (answer) {
    call.answer_value(*answer);
  } else {
    call.answer_message(answer.message());
  }
}

}  // namespace

// The call is taken by value, so it lives in the coroutine frame and can still be answered after
// the co_await.
rt::Async<void> home(CommandCall call) {
  // Two optionals are nested here. The outer one is empty when the argument was refused; the inner
  // one is empty when sourceName was absent or null, which is a valid call and is passed on as no
  // name.
  auto source_name = call.arg<std::optional<std::string>>("sourceName");
  // Returning without an answer is right because the refusal has already sent one.
  if (!source_name) co_return;
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::home(store, std::move(*source_name));
  answer_catalogue(call, answer);
}

rt::Async<void> browse(CommandCall call) {
  // Keys are read in this order and reading stops at the first refusal: if both typeId and page
  // are bad, the message names typeId.
  auto a = call.args<std::string, std::string, std::uint32_t>({"sourceName", "typeId", "page"});
  if (!a) co_return;
  std::string source_name = std::move(std::get<0>(*a));
  std::string type_id = std::move(std::get<1>(*a));
  const std::uint32_t page = std::get<2>(*a);
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::browse(store, std::move(source_name), std::move(type_id), page);
  answer_catalogue(call, answer);
}

rt::Async<void> search(CommandCall call) {
  // Only wd is required: {"wd":"x"} passes an empty optional as the source name.
  auto a = call.args<std::string, std::optional<std::string>>({"wd", "sourceName"});
  if (!a) co_return;
  std::string wd = std::move(std::get<0>(*a));
  std::optional<std::string> source_name = std::move(std::get<1>(*a));
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::search(store, std::move(wd), std::move(source_name));
  answer_catalogue(call, answer);
}

rt::Async<void> classes(CommandCall call) {
  // Unlike in home, the type is a plain string, so a missing sourceName is refused.
  auto source_name = call.arg<std::string>("sourceName");
  if (!source_name) co_return;
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::classes(store, std::move(*source_name));
  answer_catalogue(call, answer);
}

rt::Async<void> detail(CommandCall call) {
  auto a = call.args<std::string, std::string>({"sourceName", "id"});
  if (!a) co_return;
  std::string source_name = std::move(std::get<0>(*a));
  std::string id = std::move(std::get<1>(*a));
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::detail(store, std::move(source_name), std::move(id));
  answer_catalogue(call, answer);
}

rt::Async<void> play_lines(CommandCall call) {
  auto a = call.args<std::string, std::string>({"sourceName", "id"});
  if (!a) co_return;
  std::string source_name = std::move(std::get<0>(*a));
  std::string id = std::move(std::get<1>(*a));
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::play_lines(store, std::move(source_name), std::move(id));
  answer_catalogue(call, answer);
}

// Reads no arguments, so there is no refusal path and whatever the page sends along is ignored.
rt::Async<void> bench(CommandCall call) {
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::bench(store);
  answer_catalogue(call, answer);
}

rt::Async<void> test_source(CommandCall call) {
  auto source_name = call.arg<std::string>("sourceName");
  if (!source_name) co_return;
  store::StateStore& store = call.store();
  vod::CommandAnswer answer = co_await vod::test_source(store, std::move(*source_name));
  answer_catalogue(call, answer);
}

// Has nothing to await, so it is answered inside the dispatcher.
void search_unsupported(CommandCall& call) { answer_catalogue(call, vod::search_unsupported(call.store())); }

}  // namespace kq::main::entries
