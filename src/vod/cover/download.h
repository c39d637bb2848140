#pragma once
// Fetching one cover picture over the routes of its address.
#include <optional>
#include <string>

#include "rt/runtime.h"
#include "vod/cover/limits.h"

namespace kq::vod {

// Tries each route of select_routes(url) in order with a GET carrying the browser User-Agent and
// choose_referer(url), limited to limits.request_time_limit. A route fails on no answer, a status
// outside 200-299 (its body is not read), a body above limits.max_picture_bytes (stopped as soon as the
// declared length or the bytes read pass it), a body shorter than limits.min_picture_bytes or one that
// does not begin like a picture. The first body that passes is answered and its route remembered;
// none when every route failed.
rt::Async<std::optional<std::string>> download_picture(std::string url, CoverLimits limits);

}  // namespace kq::vod
