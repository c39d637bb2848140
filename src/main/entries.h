#pragma once
// Internal to the command table: the entry of every command. A synchronous entry runs to its answer
// inside the dispatcher; an asynchronous one is the body of the task the dispatcher starts.
#include "main/command_call.h"
#include "rt/runtime.h"

namespace kq::main::entries {

using SyncEntry = void (*)(CommandCall&);
using AsyncEntry = rt::Async<void> (*)(CommandCall);

// Live: the state commands, the TVBox import and export, version.
void get_state(CommandCall& call);
void del_history(CommandCall& call);
void storage_error(CommandCall& call);
void set_volume(CommandCall& call);
void set_auto_next(CommandCall& call);
void set_sources(CommandCall& call);
void set_settings(CommandCall& call);
void add_favorite(CommandCall& call);
void del_favorite(CommandCall& call);
void add_history(CommandCall& call);
void clear_history(CommandCall& call);
void update_progress(CommandCall& call);
void version(CommandCall& call);
void import_tvbox(CommandCall& call);
void export_tvbox(CommandCall& call);
void reorder_sources(CommandCall& call);
void set_parses(CommandCall& call);

// Catalogue memories.
void clear_caches(CommandCall& call);
void source_health(CommandCall& call);

// Cover cache.
rt::Async<void> cover(CommandCall call);
void imgcache_stats(CommandCall& call);
void imgcache_clear(CommandCall& call);

// Catalogue access.
rt::Async<void> home(CommandCall call);
rt::Async<void> browse(CommandCall call);
rt::Async<void> search(CommandCall call);
rt::Async<void> classes(CommandCall call);
rt::Async<void> detail(CommandCall call);
rt::Async<void> play_lines(CommandCall call);
rt::Async<void> bench(CommandCall call);
void search_unsupported(CommandCall& call);
rt::Async<void> test_source(CommandCall call);

// Network routing.
void net_routing(CommandCall& call);
rt::Async<void> net_probe(CommandCall call);

// Playback support: the parse APIs.
rt::Async<void> test_parse(CommandCall call);
rt::Async<void> resolve_play_url(CommandCall call);

// Playback support: the segment sessions and their store.
rt::Async<void> seg_get(CommandCall call);
rt::Async<void> seg_support(CommandCall call);
rt::Async<void> seg_begin(CommandCall call);
rt::Async<void> seg_end(CommandCall call);
void seg_progress(CommandCall& call);
void seg_ranges(CommandCall& call);
rt::Async<void> seg_purge(CommandCall call);
void seg_usage(CommandCall& call);
void seg_prioritize(CommandCall& call);

// Self-update.
rt::Async<void> update_check(CommandCall call);
rt::Async<void> update_download(CommandCall call);
void update_download_state(CommandCall& call);
void update_apply(CommandCall& call);

}  // namespace kq::main::entries
