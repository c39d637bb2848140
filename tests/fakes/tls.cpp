/*
 * Builds a small certificate chain with OpenSSL and keeps the results as PEM text. The create call
 * checks the names, makes two P-256 keys, signs a CA with its own key and then signs the server
 * certificate with that CA. The CA is also written to a fresh temporary folder for clients that
 * want a file. Copies of an identity share one Impl, whose destructor removes the folder. The CA's
 * private key is not kept, so no more certificates can be signed once create returns.
 */
#include "fakes/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kq::fakes {

struct TlsIdentity::Impl {
  std::string folder;
  std::string ca_file;
  std::string ca_pem, cert_pem, key_pem;
  ~Impl() {
    std::error_code ec;
    // The folder name is empty until mkdtemp succeeds, so an early failure removes nothing. The
    // error_code overload reports failures without throwing from a destructor.
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

namespace {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool is_ipv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL the issuer and subject, which values such as "hash" and "keyid" are
  // computed from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not this succeeds. The
  // -1 appends it.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subject_cn` signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const std::string& subject_cn, X509* issuer, EVP_PKEY* issuer_key,
               long serial, const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so a slightly slow clock still accepts it; it ends seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Extensions come after the public key, which "hash" digests, and before signing, because the
  // signature covers them.
  for (const auto& [nid, value] : extensions)
    if (!add_ext(cert.get(), signer, nid, value)) return nullptr;
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns the bytes, so they are copied before the caller frees it.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and needs no password to load.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string alt_names(const std::vector<std::string>& extra) {
  std::string out = "DNS:localhost,IP:127.0.0.1";
  for (const auto& n : extra) {
    if (n.empty() || n.find_first_of(",:\r\n") != std::string::npos) continue;
    out += (is_ipv4(n) ? ",IP:" : ",DNS:") + n;
  }
  return out;
}

}  // namespace

kq::Result<TlsIdentity> TlsIdentity::create(const std::vector<std::string>& extra_names) {
  // A comma or colon would be read as syntax in the alternative-name list, so such names are
  // refused before any key is made. This rules out IPv6 literals too.
  for (const auto& n : extra_names)
    if (n.empty() || n.find_first_of(",:\r\n") != std::string::npos)
      return kq::make_error("unusable certificate name: " + n);
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return kq::make_error("TLS: key generation failed");
  Cert ca = make_cert(ca_key.get(), "fakes test CA", nullptr, ca_key.get(), 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return kq::make_error("TLS: CA certificate failed");
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_authority_key_identifier, "keyid"},
                           {NID_subject_alt_name, alt_names(extra_names)}});
  if (!server) return kq::make_error("TLS: server certificate failed");

  auto impl = std::make_shared<Impl>();
  impl->ca_pem = pem_of(ca.get());
  impl->cert_pem = pem_of(server.get());
  impl->key_pem = pem_of(server_key.get());

  std::string pattern = (std::filesystem::temp_directory_path() / "kq-fakes-tls-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return kq::make_error("TLS: cannot make a temporary folder", errno);
  // Recorded as soon as the folder exists, so that a failed write below still removes it when impl
  // is released.
  impl->folder = pattern;
  impl->ca_file = pattern + "/ca.pem";
  std::ofstream out(impl->ca_file, std::ios::binary);
  out << impl->ca_pem;
  // Closing flushes the buffer, so the check that follows also sees a write that fails late.
  out.close();
  if (!out) return kq::make_error("TLS: cannot write " + impl->ca_file);
  return TlsIdentity(std::move(impl));
}

const std::string& TlsIdentity::ca_file() const { return impl_->ca_file; }
const std::string& TlsIdentity::ca_pem() const { return impl_->ca_pem; }
const std::string& TlsIdentity::cert_pem() const { return impl_->cert_pem; }
const std::string& TlsIdentity::key_pem() const { return impl_->key_pem; }

}  // namespace kq::fakes
