#pragma once
// Serving a session's fragments, keys and init segments to the player. Both calls never fail: an
// empty text means there is nothing to serve. The registry must outlive the call.
#include <cstdint>
#include <string>

#include "rt/runtime.h"
#include "segfast/session/sessions.h"

namespace kq::segfast {

// seg_get: the bytes of fragment `sn` of the session. Unless `preview`, it tells the downloader that
// the player waits for `sn` and waits for it while its download makes progress (no chunk for
// serve_silence, or serve_total in all: empty). With `repair` (and not `preview`), a fragment whose
// download failed transiently is fetched once more within on_request_budget first.
rt::Async<std::string> seg_get(SegSessions& sessions, std::string id, std::uint64_t sn, bool preview, bool repair);

// seg_support: the body of a key (`key`) or init segment listed byte for byte in the session's
// support lists, fetched within on_request_budget; nothing is stored.
rt::Async<std::string> seg_support(SegSessions& sessions, std::string id, std::string url, bool key);

}  // namespace kq::segfast
