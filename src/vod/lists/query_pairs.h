#pragma once
// Internal to the catalogue commands: the query pairs of every request they send, in sending order.
// Built in plain functions because g++ 12 mis-builds braced lists of string literals inside coroutines.
#include <cstdint>
#include <string>
#include <string_view>

#include "vod/fetch/catalogue_url.h"

namespace kq::vod::internal {

QueryParams home_query();                                  // pg=1 (after ac)
QueryParams search_query(const std::string& wd);           // wd=… (after ac)
QueryParams class_list_query();                            // ac=list
QueryParams first_page_query();                            // ac=list, pg=1
QueryParams class_page_query(const std::string& key, const std::string& class_id);  // ac=list, pg=1, key=id
QueryParams browse_query(const std::string& key, const std::string& type_id, std::uint32_t page);
QueryParams detail_query(std::string_view kind, const std::string& id);  // ac=kind, ids=id
QueryParams detail_cache_query(const std::string& id);                    // ids=id

}  // namespace kq::vod::internal
