// TLS: the peer's certificate and host name are checked; an untrusted certificate means no reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/fake_backend.hpp"
#include "net/http.hpp"
#include "support/run.hpp"

namespace tavelo::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBackend;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs one send on the global executor and blocks until it finishes, giving the reply's status
// code; a failed send passes its HttpError through unchanged, so the tests can read its kind and
// message.
std::expected<int, HttpError> status_of(Request request) {
  return testing::run(
      runtime::global().executor(),
      [request = std::move(request)]() mutable -> runtime::Task<std::expected<int, HttpError>> {
        auto response = co_await send(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        co_return response->status();
      });
}

// The fake backend serves TLS with a certificate for which the request names no CA file, so the
// handshake has to fail before any HTTP request reaches the registered route.
TEST(HttpClientTls, SelfSignedCertificateIsRefused) {
  FakeBackend backend({.tls = true});
  backend.on("GET", "/api/health", Reply::json(200, "{}"));
  const std::string url = backend.url() + "/api/health";
  ASSERT_THAT(url, StartsWith("https://"));

  // The bearer token carries a marker word so the message checks below can show that the failure
  // text never includes the header's value.
  auto result = status_of(Request::get(url).bearer("tok-SECRET").timeout_after(5s));
  // Dereferencing is reached only when the result holds a value, so on an unexpected success the
  // streamed text shows which status came back.
  ASSERT_FALSE(result) << "status " << *result;
  EXPECT_EQ(result.error().kind, HttpError::Kind::Send);
  EXPECT_THAT(result.error().message, StartsWith("error sending request for url (" + url + "): "));
  EXPECT_THAT(result.error().message, HasSubstr("certificate"));
  EXPECT_THAT(result.error().message, Not(HasSubstr("SECRET")));
  // An empty request log shows the refusal happened during the handshake, before any request line
  // was sent.
  EXPECT_TRUE(backend.requests().empty());
}

TEST(HttpClientTls, TrustedCertificateForThisHostIsAccepted) {
  FakeBackend backend({.tls = true});
  backend.on("GET", "/api/health", Reply::json(204, ""));
  Request request = Request::get(backend.url() + "/api/health").timeout_after(5s);
  // Pointing the request at the backend's own CA file is the one difference from the first test,
  // and it is what lets this handshake succeed.
  request.ca_file = backend.ca_file();
  auto result = status_of(std::move(request));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, 204);
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(HttpClientTls, TrustedCertificateForAnotherHostIsRefused) {
  // The certificate chains to the same trusted CA but names other.example, so only the host-name
  // check can refuse it; no route is registered because none should be reached.
  FakeBackend backend({.tls = true, .certificate_host = "other.example"});
  Request request = Request::get(backend.url() + "/api/health").timeout_after(5s);
  request.ca_file = backend.ca_file();
  auto result = status_of(std::move(request));
  ASSERT_FALSE(result) << "status " << *result;
  EXPECT_EQ(result.error().kind, HttpError::Kind::Send);
  // Nothing logged by the backend confirms the host-name mismatch stopped the exchange before the
  // request was sent.
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace tavelo::net
