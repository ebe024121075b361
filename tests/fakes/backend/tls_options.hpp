#pragma once
// Whether a fake service on 127.0.0.1 serves TLS, and the name its certificate holds. Light, for
// the fakes' own headers; the TLS itself is in server_tls.hpp.

#include <string>

namespace tavelo::fakes {

struct TlsOptions {
  bool tls = false;
  std::string certificate_host = "127.0.0.1";  // an IP address or a DNS name
};

}  // namespace tavelo::fakes
