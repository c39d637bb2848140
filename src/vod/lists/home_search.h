#pragma once
// The home and search commands across the enabled sources, and the names of the sources that are
// known not to support search. None of them fails for a network, site or parsing reason.
#include <cstddef>
#include <optional>
#include <string>

#include "rt/runtime.h"
#include "store/store.h"
#include "vod/lists/answer.h"

namespace kq::vod {

inline constexpr std::size_t kHomeCardsPerSource = 12;
inline constexpr std::size_t kSearchCardsPerSource = 30;
// A source that returns this many cards for a search, none matching, may be ignoring the keyword.
inline constexpr std::size_t kIgnoredKeywordMinCards = 3;

// `store` must outlive the call. Answers a JSON array of cards.
rt::Async<CommandAnswer> home(const store::StateStore& store, std::optional<std::string> source_name);
// `wd` is sent as given; cards are kept when their lower-cased name holds the trimmed, lower-cased
// keyword. Answers a JSON array of cards.
rt::Async<CommandAnswer> search(const store::StateStore& store, std::string wd, std::optional<std::string> source_name);
// A JSON array of the names of enabled sources marked as not supporting search.
CommandAnswer search_unsupported(const store::StateStore& store);

}  // namespace kq::vod
