#pragma once
// Finding the source a command names: the first enabled source whose name equals it byte for byte.
#include <optional>
#include <string_view>

#include "store/model.h"

namespace kq::vod {

std::optional<store::Source> find_enabled_source(const store::AppState& state, std::string_view name);

}  // namespace kq::vod
