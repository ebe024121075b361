/*
 * Makes a self-signed P-256 certificate for a host in memory with OpenSSL and loads it, with its
 * key, into an SSL context. It also writes the certificate to a temporary PEM file that clients
 * can be told to trust. self_signed_certificate returns both as PEM text; the ServerTls
 * constructor uses them and owns the file, which its destructor removes. start_tls builds a
 * ServerTls only when the options ask for TLS, and ca_file_of gives an empty string otherwise.
 */
#include "backend/server_tls.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tavelo::fakes {
namespace {

struct PemPair {
  std::string certificate;
  std::string key;
};

// Uses the size the BIO reports, because the memory BIO's PEM text carries no terminating NUL.
std::string pem_of(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Version 2 means X.509 v3, which the extensions below need. Validity runs from one hour before
// now to 24 hours after.
PemPair self_signed_certificate(const std::string& host, std::string_view service) {
  const auto fail = [&](std::string_view what) {
    return std::runtime_error(fmt::format("{}: {}", service, what));
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw fail("cannot make a certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(host, not_ip);
  const std::string san = (not_ip ? "DNS:" : "IP:") + host;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE lets this same certificate act as the trust anchor in ca_file. Each extension is
  // copied into the certificate, so the built one is freed right after.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw fail("cannot build the certificate");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw fail("cannot sign the certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {pem_of(cert_bio.get()), pem_of(key_bio.get())};
}

}  // namespace

ServerTls::ServerTls(const std::string& host, std::string_view service) {
  const PemPair pem = self_signed_certificate(host, service);
  context_.use_certificate_chain(boost::asio::buffer(pem.certificate));
  context_.use_private_key(boost::asio::buffer(pem.key), boost::asio::ssl::context::pem);
  // mkstemp replaces XXXXXX with a unique suffix and creates the file, so two servers never share
  // one. Only the name is kept, and the PEM is written by reopening the file.
  std::string path = (std::filesystem::temp_directory_path() / "tavelo-test-ca-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0)
    throw std::runtime_error(fmt::format("{}: cannot create the certificate file", service));
  ::close(fd);
  std::ofstream(path, std::ios::binary) << pem.certificate;
  ca_file_ = std::move(path);
}

ServerTls::~ServerTls() {
  std::error_code ignored;
  // Removal errors are ignored, so a file already gone does not throw from a destructor.
  std::filesystem::remove(ca_file_, ignored);
}

void start_tls(std::optional<ServerTls>& tls, const TlsOptions& options, std::string_view service) {
  if (options.tls) tls.emplace(options.certificate_host, service);
}

const std::string& ca_file_of(const std::optional<ServerTls>& tls) {
  // A static empty string keeps the returned reference valid when there is no TLS.
  static const std::string none;
  return tls ? tls->ca_file() : none;
}

}  // namespace tavelo::fakes
