#pragma once
// A collection API that selects a class by one query key only and ignores the others, for the class
// key search, browse and classes tests.
#include <set>
#include <string>
#include <vector>

#include "catalogue_site.h"

namespace kq::vod::testing {

struct KeySite {
  std::string key;                  // the key that selects a class; empty: every key is ignored
  std::vector<ClassEntry> classes;  // sent with every reply
  std::set<std::string> empty_ids;  // classes whose pages hold no item
  std::size_t cards_per_page = 3;
};

// The first card of a class page: "c{id}-p{page}-1".
std::string class_card_id(const std::string& id, const std::string& page, std::size_t n = 1);
fakes::Handler key_site_handler(KeySite site);

}  // namespace kq::vod::testing
