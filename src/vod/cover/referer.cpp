#include "vod/cover/referer.h"

namespace kq::vod {
namespace {

// Douban's poster hosts (img1…img9.doubanio.com, also seen in the collection sites' own API samples)
// refuse pictures to pages of other sites; they accept their film site.
constexpr std::string_view kDoubanHosts[] = {"doubanio.com", "douban.com"};
// Bilibili's picture CDN (i0/i1/i2.hdslb.com) checks the Referer against its own site.
constexpr std::string_view kBilibiliHosts[] = {"hdslb.com"};
// The picture host of the OK collection site's catalogue (its replies name images.cnblogsc.com) and
// the site's own address.
constexpr std::string_view kOkSiteHosts[] = {"cnblogsc.com", "okzy.tv"};
// Tencent Video's poster hosts (puui.qpic.cn, *.gtimg.com), often named by collection sites.
constexpr std::string_view kTencentHosts[] = {"qpic.cn", "gtimg.com"};

constexpr RefererRow kRows[] = {
    {kDoubanHosts, "https://movie.douban.com/"},
    {kBilibiliHosts, "https://www.bilibili.com/"},
    {kOkSiteHosts, "https://www.okzy.tv/"},
    {kTencentHosts, "https://v.qq.com/"},
};

// Hot-link filters of picture hosts commonly let search engines through; a search home page is the
// Referer least likely to be refused by a host that is not in the table.
constexpr std::string_view kDefaultReferer = "https://www.baidu.com/";

}  // namespace

std::span<const RefererRow> referer_rows() { return kRows; }

std::string_view default_referer() { return kDefaultReferer; }

std::string_view choose_referer(std::string_view url) {
  for (const RefererRow& row : kRows) {
    for (std::string_view text : row.match_texts) {
      if (url.find(text) != std::string_view::npos) return row.referer;
    }
  }
  return kDefaultReferer;
}

}  // namespace kq::vod
