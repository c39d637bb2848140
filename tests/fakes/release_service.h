#pragma once
// A loopback release service shaped like the public REST service the update check asks: the latest
// release of the program as JSON (with the members a real reply carries beside the ones read) and
// its assets for download, over http or https.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/server.h"
#include "fakes/tls.h"

namespace kq::fakes {

struct FakeAsset {
  std::string name;
  std::string bytes;      // served at asset_url(name)
  std::string size_json;  // the "size" member as JSON text; empty: the byte count
};

struct FakeRelease {
  std::string tag_json = "\"v1.9.0\"";  // the "tag_name" member as JSON text
  std::string body;                      // the release notes
  std::vector<FakeAsset> assets;
};

class ReleaseService {
 public:
  static constexpr std::string_view kLatestPath = "/repos/Tarnwick/korvid-qeld/releases/latest";

  ReleaseService();                                 // http
  explicit ReleaseService(const TlsIdentity& tls);  // https
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  Server& server() { return server_; }
  std::string base() const { return server_.origin(); }
  std::string asset_url(std::string_view name) const;

  // The release answers the latest path; each asset answers its download address.
  void publish(const FakeRelease& release);
  // Any other answer at the latest path (a failure status, a body that is no release, ...).
  void answer_latest(Answer answer);

 private:
  Server server_;
};

// The JSON text of a release whose assets are served at `service`.
std::string release_json(const FakeRelease& release, const ReleaseService& service);

}  // namespace kq::fakes
