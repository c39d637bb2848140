// Entries of the state commands, the TVBox import and export, and version.
#include <cstdint>
#include <string>
#include <vector>

#include "json/write.h"
#include "main/entries.h"
#include "main/version.h"
#include "store/commands.h"
#include "store/state_json.h"
#include "tvbox/tvbox.h"

namespace kq::main::entries {

void get_state(CommandCall& call) { call.answer_json(store::get_state(call.store())); }

// Answers null when the store has no error text, so a caller can tell "no error" from a text.
void storage_error(CommandCall& call) {
  std::optional<std::string> text = store::storage_error(call.store());
  if (text) {
    call.answer_text(*text);
  } else {
    call.answer_null();
  }
}

void del_history(CommandCall& call) {
  // When no key is delivered, the entry ends without touching the store and writes no answer of
  // its own. The other entries that take arguments keep the same rule.
  auto key = call.arg<std::string>("key");
  if (key) call.answer_status(store::del_history(call.store(), *key));
}

void set_volume(CommandCall& call) {
  auto volume = call.arg<double>("volume");
  // Tests whether the argument is present, not its value: a volume of 0 still reaches the store.
  if (volume) call.answer_status(store::set_volume(call.store(), *volume));
}

void set_auto_next(CommandCall& call) {
  auto enabled = call.arg<bool>("enabled");
  // The optional is tested and its content passed on, so enabled = false is stored like true.
  // Testing the content instead would make it impossible to switch the setting off.
  if (enabled) call.answer_status(store::set_auto_next(call.store(), *enabled));
}

void set_sources(CommandCall& call) {
  auto sources = call.arg<std::vector<store::Source>>("sources");
  // The list is handed over by move; `sources` must not be read after this call.
  if (sources) call.answer_status(store::set_sources(call.store(), std::move(*sources)));
}

void set_settings(CommandCall& call) {
  auto s = call.arg<store::Settings>("s");
  if (s) call.answer_status(store::set_settings(call.store(), *s));
}

void add_favorite(CommandCall& call) {
  auto r = call.arg<store::Record>("r");
  if (r) call.answer_status(store::add_favorite(call.store(), *r));
}

void del_favorite(CommandCall& call) {
  auto key = call.arg<std::string>("key");
  if (key) call.answer_status(store::del_favorite(call.store(), *key));
}

void add_history(CommandCall& call) {
  auto r = call.arg<store::Record>("r");
  if (r) call.answer_status(store::add_history(call.store(), *r));
}

void clear_history(CommandCall& call) { call.answer_status(store::clear_history(call.store())); }

void update_progress(CommandCall& call) {
  // Both arguments are taken together, so progress is never written with only one of them. The
  // names stand in the order of the template types: position 0 is the key, position 1 the
  // progress.
  auto a = call.args<std::string, double>({"key", "progress"});
  if (a) call.answer_status(store::update_progress(call.store(), std::get<0>(*a), std::get<1>(*a)));
}

void version(CommandCall& call) { call.answer_text(APP_VERSION); }

void import_tvbox(CommandCall& call) {
  auto text = call.arg<std::string>("text");
  if (!text) return;
  // A failed import is answered with its message and a successful one with the report as JSON, so
  // exactly one answer is given on either path.
  Result<tvbox::ImportReport> report = tvbox::import_tvbox(call.store(), *text);
  if (report) {
    call.answer_json(tvbox::report_to_json(*report));
  } else {
    call.answer_message(report.message());
  }
}

void export_tvbox(CommandCall& call) { call.answer_text(tvbox::export_tvbox(call.store())); }

void reorder_sources(CommandCall& call) {
  auto order = call.arg<std::vector<std::string>>("order");
  if (order) call.answer_status(store::reorder_sources(call.store(), *order));
}

void set_parses(CommandCall& call) {
  auto parses = call.arg<std::vector<store::ParseApi>>("parses");
  if (parses) call.answer_status(store::set_parses(call.store(), *parses));
}

}  // namespace kq::main::entries
