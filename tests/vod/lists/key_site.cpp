/*
 * Answers list queries from one KeySite description and puts the class id and page into the card
 * ids, so a test can tell from the ids whether its class key was used.
 */
#include "key_site.h"

namespace kq::vod::testing {

std::string class_card_id(const std::string& id, const std::string& page, std::size_t n) {
  return "c" + id + "-p" + page + "-" + std::to_string(n);
}

fakes::Handler key_site_handler(KeySite site) {
  return [site](const fakes::Request& req) {
    const auto q = query_of(req);
    const std::string page = q.contains("pg") ? q.at("pg") : "1";
    // An unrecognised key is no error: the mixed list comes back with total 100, while class "12"
    // reports 40 + 2 = 42.
    if (site.key.empty() || !q.contains(site.key))
      return fakes::Answer::json(list_json(make_cards("all-p" + page, "全部", site.cards_per_page), 100, site.classes));
    const std::string& id = q.at(site.key);
    if (site.empty_ids.contains(id)) return fakes::Answer::json(list_json({}, 0, site.classes));
    std::vector<Card> cards;
    for (std::size_t n = 1; n <= site.cards_per_page; ++n) cards.push_back(Card{class_card_id(id, page, n), "类 " + id});
    return fakes::Answer::json(list_json(cards, 40 + id.size(), site.classes));
  };
}

}  // namespace kq::vod::testing
