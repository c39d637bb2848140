#pragma once
// What a catalogue command hands back to the command table: a JSON value to answer, or a message
// (the page's promise is rejected with it).
#include "json/value.h"
#include "platform/result.h"

namespace kq::vod {

using CommandAnswer = Result<json::Value>;

}  // namespace kq::vod
