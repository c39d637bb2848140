/*
 * Feeds raw reply bodies to classify_catalogue_body and compares the kind, the body handed back or
 * the failure text. No network is involved. The failure texts are written out in full, so a change
 * of wording fails here.
 */
#include "vod/fetch/catalogue_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace kq::vod {
namespace {

using store::SourceFormat;

// The UTF-8 byte-order mark. It is removed from the body, whereas white space after it is kept.
const std::string kBom = "\xEF\xBB\xBF";

// total must not be below the text's own size, because the unsigned difference would wrap round to
// a huge count. The search phrase has 18 bytes, so padding it to 99 adds 81 spaces.
std::string padded(std::string text, std::size_t total) {
  text.append(total - text.size(), ' ');
  return text;
}

struct ClassifyCase {
  const char* name;
  SourceFormat format;
  std::string body;
  std::string want;  // "json"/"xml" for a reply, else the failure text
  std::string want_body = {};  // the reply's body when it differs from the input
};

std::string outcome(const Result<CatalogueReply>& r) {
  if (!r) return r.message();
  return r->kind == ReplyKind::json ? "json" : "xml";
}

// The cases also fix which check wins. A web page is reported before a format mismatch, and a
// search phrase counts only when it is the whole text apart from white space, in a body of fewer
// than 100 bytes. JSON needs an object, so "[]" is not recognised, while "<htm" is too short for
// an HTML tag and passes as XML.
TEST(ClassifyCatalogueBody, GivesEachKindAndMessage) {
  const std::string mismatch_json_xml = "已选 JSON，实际返回 XML，请检查地址或改为自动识别";
  const std::string mismatch_xml_json = "已选 XML，实际返回 JSON，请检查地址或改为自动识别";
  const ClassifyCase cases[] = {
      {"object", SourceFormat::auto_, R"({"list":[]})", "json"},
      {"byte-order mark removed, spaces kept", SourceFormat::auto_, kBom + "  \n{}", "json", "  \n{}"},
      {"xml declaration", SourceFormat::auto_, "<?xml version=\"1.0\"?><rss/>", "xml"},
      {"short xml", SourceFormat::xml, "<rss", "xml"},
      {"four bytes are not an html tag", SourceFormat::auto_, "<htm", "xml"},
      {"empty", SourceFormat::auto_, "", "接口返回了空内容"},
      {"white space only", SourceFormat::json, " \t\r\n\f", "接口返回了空内容"},
      {"mark only", SourceFormat::auto_, kBom, "接口返回了空内容"},
      {"vertical tab is not white space", SourceFormat::auto_, "\v{}", "未识别到 JSON 或 XML 视频列表"},
      {"search phrase with a line feed", SourceFormat::auto_, "暂不支持搜索\n", "暂不支持搜索"},
      {"second phrase", SourceFormat::json, "  不支持搜索", "暂不支持搜索"},
      {"third phrase", SourceFormat::xml, "搜索功能已关闭\r\n", "暂不支持搜索"},
      {"fourth phrase after a mark", SourceFormat::auto_, kBom + "暂未开放搜索", "暂不支持搜索"},
      {"phrase padded to 99 bytes", SourceFormat::auto_, padded("暂不支持搜索", 99), "暂不支持搜索"},
      {"phrase padded to 100 bytes is not compared", SourceFormat::auto_, padded("暂不支持搜索", 100),
       "未识别到 JSON 或 XML 视频列表"},
      {"phrase inside other text", SourceFormat::auto_, "本站暂不支持搜索", "未识别到 JSON 或 XML 视频列表"},
      {"phrase inside json stays json", SourceFormat::auto_, R"({"msg":"暂不支持搜索"})", "json"},
      {"doctype in capitals", SourceFormat::auto_, "<!DOCTYPE html><html></html>", "接口返回网页，不是视频列表，请检查采集地址"},
      {"upper-case html tag", SourceFormat::xml, "\n<HTML><body>blocked</body>", "接口返回网页，不是视频列表，请检查采集地址"},
      {"mixed-case doctype", SourceFormat::json, "<!DocType html>", "接口返回网页，不是视频列表，请检查采集地址"},
      {"json array", SourceFormat::auto_, "[]", "未识别到 JSON 或 XML 视频列表"},
      {"plain text", SourceFormat::auto_, "error", "未识别到 JSON 或 XML 视频列表"},
      {"ill-formed UTF-8", SourceFormat::auto_, "\xFF\xFE", "未识别到 JSON 或 XML 视频列表"},
      {"json configured, xml found", SourceFormat::json, "<rss/>", mismatch_json_xml},
      {"xml configured, json found", SourceFormat::xml, "{}", mismatch_xml_json},
      {"html beats the format check", SourceFormat::json, "<html>", "接口返回网页，不是视频列表，请检查采集地址"},
  };
  for (const auto& c : cases) {
    Result<CatalogueReply> r = classify_catalogue_body(c.format, c.body);
    EXPECT_EQ(outcome(r), c.want) << c.name;
    if (r) {
      // An empty want_body stands for the input unchanged. That is unambiguous because an empty
      // body is a failure and does not get here.
      EXPECT_EQ(r->body, c.want_body.empty() ? c.body : c.want_body) << c.name;
    }
  }
}

}  // namespace
}  // namespace kq::vod
