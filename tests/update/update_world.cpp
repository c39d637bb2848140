/*
 * Starts one process-wide set of loopback servers on the first call of update_world() and ties the
 * test host names to their ports, both in the proxy and in the direct client's resolve list. That
 * tuning has to be in place before the direct client is built, so update_world() must run before
 * any direct request. ProxySettings and routed_base() read their addresses from the same world.
 */
#include "update_world.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "net/clients.h"

namespace kq::update::testing {
namespace {

// The number comes from a server that really held the port and is destroyed before the return.
std::uint16_t port_nobody_listens_on() {
  auto server = std::make_unique<fakes::Server>();
  const std::uint16_t port = server->port();
  server.reset();
  return port;
}

fakes::TlsIdentity make_identity() {
  auto id = fakes::TlsIdentity::create({kTlsRoutedHost});
  if (!id) {
    ADD_FAILURE() << id.message();
    std::abort();
  }
  return std::move(id).value();
}

std::filesystem::path make_data_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kq-update-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so the lines below see the real
  // folder.
  if (!::mkdtemp(pattern.data())) std::abort();
  ::setenv("LOCALAPPDATA", pattern.c_str(), 1);
  return pattern;
}

struct Holder {
  // Declaration order matters: tls takes identity, and world holds references to the members above
  // it.
  fakes::TlsIdentity identity = make_identity();
  fakes::ReleaseService tls{identity};
  fakes::ReleaseService plain;
  fakes::Proxy proxy;
  UpdateWorld world{tls, plain, proxy, port_nobody_listens_on(), make_data_root()};

  Holder() {
    net::ClientTuning tuning;
    for (const char* host : {"releases.test", "mirror.test", "unread.test"}) {
      proxy.pin(host, plain.server().port());
      tuning.resolve.push_back(std::string(host) + ":" + std::to_string(plain.server().port()) + ":127.0.0.1");
    }
    proxy.pin(kTlsRoutedHost, tls.server().port());
    tuning.resolve.push_back(std::string(kTlsRoutedHost) + ":" + std::to_string(tls.server().port()) + ":127.0.0.1");
    tuning.extra_ca_file = identity.ca_file();
    if (!net::set_client_tuning(std::move(tuning))) ADD_FAILURE() << "the direct client was built before the tuning";
  }
  ~Holder() { std::filesystem::remove_all(world.data_root); }
};

}  // namespace

UpdateWorld& update_world() {
  static Holder holder;
  return holder.world;
}

ProxySettings::ProxySettings() : settings_(std::make_shared<platform::MemoryInternetSettings>()) {
  settings_->set("ProxyEnable", std::uint32_t{1});
  settings_->set("ProxyServer", update_world().proxy.url());
  platform::install_internet_settings(settings_);
}

ProxySettings::~ProxySettings() { platform::install_internet_settings(nullptr); }

std::string routed_base(const std::string& host) {
  return "http://" + host + ":" + std::to_string(update_world().plain.server().port());
}

std::string program_bytes(std::size_t size) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string head(20, '\0');
  self.read(head.data(), 20);
  std::string bytes = head;
  // Size 24 adds "uvwx" for indexes 20 to 23; a size under 20 still returns 20 bytes.
  for (std::size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

std::string machine_name() {
  struct utsname names {};
  ::uname(&names);
  return names.machine;
}

}  // namespace kq::update::testing
