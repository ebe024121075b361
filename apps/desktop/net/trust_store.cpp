/*
 * Finds the certificate-authority paths once per process: libcurl's configured bundle and folder
 * first, then OpenSSL's compiled-in defaults when libcurl reports neither. The result is cached in
 * a function-local static, so later calls return the same store.
 */
#include "net/trust_store.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>

namespace tavelo::net {
namespace {

TrustStore look_up() {
  TrustStore store;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (handle) {
    char* file = nullptr;
    char* directory = nullptr;
    if (curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr)
      store.file = file;
    if (curl_easy_getinfo(handle.get(), CURLINFO_CAPATH, &directory) == CURLE_OK &&
        directory != nullptr)
      store.directory = directory;
  }
  // OpenSSL's compiled-in paths, not the environment variables that may override them.
  if (store.file.empty() && store.directory.empty()) {
    // Reached only when libcurl reported neither path; a single reported path keeps both fallbacks
    // out.
    store.file = X509_get_default_cert_file();
    store.directory = X509_get_default_cert_dir();
  }
  return store;
}

}  // namespace

const TrustStore& system_trust_store() {
  static const TrustStore store = look_up();
  return store;
}

}  // namespace tavelo::net
