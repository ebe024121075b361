#pragma once
// TLS in front of a fake service on 127.0.0.1: a server context holding a self-signed
// certificate made for the test run, and that certificate in a temporary file for the client to
// trust (removed with the object).

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/tls_options.hpp"

namespace tavelo::fakes {

class ServerTls {
 public:
  // The certificate names `host` (an IP address or a DNS name) and is valid for a day; `service`
  // names the fake in error messages ("fake backend").
  ServerTls(const std::string& host, std::string_view service);
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  boost::asio::ssl::context& context() { return context_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
  std::string ca_file_;
};

// Starts `tls` when the options ask for TLS; `service` as for ServerTls.
void start_tls(std::optional<ServerTls>& tls, const TlsOptions& options, std::string_view service);

// The CA file of `tls`; empty without TLS.
const std::string& ca_file_of(const std::optional<ServerTls>& tls);

}  // namespace tavelo::fakes
