/*
 * Spells out request parameters as ordered name and value pairs. The home and search pairs leave
 * out ac, which sent_params in list_fetch.cpp puts in front.
 */
#include "vod/lists/query_pairs.h"

namespace kq::vod::internal {

QueryParams home_query() { return {{"pg", "1"}}; }
QueryParams search_query(const std::string& wd) { return {{"wd", wd}}; }
QueryParams class_list_query() { return {{"ac", "list"}}; }
QueryParams first_page_query() { return {{"ac", "list"}, {"pg", "1"}}; }
QueryParams class_page_query(const std::string& key, const std::string& class_id) {
  return {{"ac", "list"}, {"pg", "1"}, {key, class_id}};
}
QueryParams browse_query(const std::string& key, const std::string& type_id, std::uint32_t page) {
  // The parameter name comes from the caller; page 3 is written as pg=3.
  return {{"ac", "videolist"}, {key, type_id}, {"pg", std::to_string(page)}};
}
QueryParams detail_query(std::string_view kind, const std::string& id) { return {{"ac", std::string(kind)}, {"ids", id}}; }
QueryParams detail_cache_query(const std::string& id) { return {{"ids", id}}; }

}  // namespace kq::vod::internal
