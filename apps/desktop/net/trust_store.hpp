#pragma once
// The system's certificate authorities, by their paths. Both clients trust these and nothing
// else: the HTTP client through libcurl, which reads the paths built into it, and the WebSocket
// client, which loads the same paths. Neither reads SSL_CERT_FILE or SSL_CERT_DIR, through which
// anything that can set the program's environment could make it trust a stranger.

#include <string>

namespace tavelo::net {

struct TrustStore {
  std::string file;       // a PEM bundle of the authorities; empty when the build has none
  std::string directory;  // a folder of hashed certificates; empty when the build has none
};

// libcurl's built-in paths (what every HTTP request uses), or OpenSSL's built-in ones when
// libcurl has none. Looked up once.
const TrustStore& system_trust_store();

}  // namespace tavelo::net
