/*
 * Renders a release as the JSON text of a REST reply and installs it, with the bytes of its
 * assets, as routes on the loopback server. publish calls release_json, which puts in one object
 * per asset through asset_json. The download addresses in that JSON come from asset_url and carry
 * the same path that publish registers, so a client can follow them back to this server. The text
 * is built by plain concatenation, so whatever is not passed through quoted must already be valid
 * JSON.
 */
#include "fakes/release_service.h"

#include <cstdio>
#include <utility>

namespace kq::fakes {
namespace {

// A JSON string for the texts of a release (names, notes, addresses).
std::string quoted(std::string_view text) {
  // Bytes from 0x20 up, UTF-8 sequences among them, pass through unchanged apart from quote and
  // backslash.
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string uploader_json() {
  return R"({"login":"release-bot","id":41898282,"type":"Bot","site_admin":false})";
}

std::string asset_json(const FakeAsset& asset, std::size_t index, const ReleaseService& service) {
  // size_json goes in raw, so a test can send a wrong number or a value that is no number; for 5
  // bytes and an empty size_json the member is 5.
  const std::string size = asset.size_json.empty() ? std::to_string(asset.bytes.size()) : asset.size_json;
  return "{\"url\":\"https://api.example.invalid/assets/" + std::to_string(1000 + index) + "\"," +
         "\"id\":" + std::to_string(1000 + index) + ",\"node_id\":\"RA_kwDO" + std::to_string(index) + "\"," +
         "\"name\":" + quoted(asset.name) + ",\"label\":null,\"uploader\":" + uploader_json() +
         ",\"content_type\":\"application/octet-stream\",\"state\":\"uploaded\",\"size\":" + size +
         ",\"download_count\":12,\"created_at\":\"2026-11-02T08:00:00Z\",\"updated_at\":\"2026-11-02T08:00:05Z\"," +
         "\"browser_download_url\":" + quoted(service.asset_url(asset.name)) + "}";
}

}  // namespace

ReleaseService::ReleaseService() = default;
ReleaseService::ReleaseService(const TlsIdentity& tls) : server_(tls) {}

std::string ReleaseService::asset_url(std::string_view name) const {
  // The name is not percent-encoded, so it must be usable in a path as it stands.
  return server_.url("/download/" + std::string(name));
}

std::string release_json(const FakeRelease& release, const ReleaseService& service) {
  std::string assets;
  for (std::size_t i = 0; i < release.assets.size(); ++i) {
    if (i > 0) assets += ",";
    assets += asset_json(release.assets[i], i, service);
  }
  return "{\"url\":\"https://api.example.invalid/releases/77\",\"html_url\":\"https://example.invalid/releases/tag/v1.9.0\","
         "\"id\":77,\"author\":" + uploader_json() + ",\"node_id\":\"RE_kwDO77\",\"tag_name\":" + release.tag_json +
         ",\"target_commitish\":\"main\",\"name\":\"Release\",\"draft\":false,\"prerelease\":false,"
         "\"created_at\":\"2026-11-02T07:59:00Z\",\"published_at\":\"2026-11-02T08:01:00Z\",\"assets\":[" + assets +
         "],\"tarball_url\":\"https://api.example.invalid/tarball/v1.9.0\","
         "\"zipball_url\":\"https://api.example.invalid/zipball/v1.9.0\",\"body\":" + quoted(release.body) + "}";
}

void ReleaseService::publish(const FakeRelease& release) {
  // The JSON is rendered here, so later changes to `release` do not show. Publishing again
  // replaces this route, but downloads of earlier assets with other names stay.
  server_.on(std::string(kLatestPath), Answer::json(release_json(release, *this)));
  for (const FakeAsset& asset : release.assets) {
    // Of two assets with one name the later supplies the bytes for both addresses.
    server_.on("/download/" + asset.name, Answer::ok(asset.bytes, "application/octet-stream"));
  }
}

void ReleaseService::answer_latest(Answer answer) { server_.on(std::string(kLatestPath), std::move(answer)); }

}  // namespace kq::fakes
