#pragma once
// A throw-away certificate authority and server certificate made in memory for TLS tests.
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kq::fakes {

class TlsIdentity {
 public:
  // A CA and a server certificate for "localhost", 127.0.0.1 and `extra_names` (host names, or IPv4
  // literals which become IP entries). The CA is written as PEM to a fresh temporary folder that
  // lives as long as the last copy of this identity.
  static kq::Result<TlsIdentity> create(const std::vector<std::string>& extra_names = {});

  const std::string& ca_file() const;   // path of the CA certificate (PEM), for a client's CA file
  const std::string& ca_pem() const;
  const std::string& cert_pem() const;  // the server certificate
  const std::string& key_pem() const;   // the server's private key

  struct Impl;

 private:
  explicit TlsIdentity(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kq::fakes
