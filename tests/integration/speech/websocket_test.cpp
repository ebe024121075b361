// The WebSocket client's own rules: addresses it accepts, and a "wss" peer whose certificate the
// system does not trust is refused.

#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include "backend/fake_backend.hpp"
#include "support/run.hpp"
#include "support/speech_env.hpp"

namespace tavelo::net {
namespace {

TEST(WebSocketUrl, TakesSchemeHostPortAndTarget) {
  auto plain = parse_websocket_url("ws://127.0.0.1:9001/v1/listen?a=1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 9001);
  EXPECT_EQ(plain->target, "/v1/listen?a=1");
  EXPECT_EQ(plain->host_header(), "127.0.0.1:9001");

  auto secure = parse_websocket_url("wss://speech.example.test/v1/listen");
  ASSERT_TRUE(secure.has_value());
  EXPECT_TRUE(secure->tls);
  EXPECT_EQ(secure->port, 443);
  EXPECT_EQ(secure->host_header(), "speech.example.test");

  auto bare = parse_websocket_url("ws://[::1]");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->host, "::1");
  EXPECT_EQ(bare->target, "/");

  for (const char* bad :
       {"http://h/", "ws://", "ws://h:0/", "ws://h:70000/", "ws://h:x/", "ws://user@h/"}) {
    EXPECT_FALSE(parse_websocket_url(bad).has_value()) << bad;
  }
}

TEST(WebSocketTls, RefusesAPeerWhoseCertificateIsNotTrusted) {
  fakes::FakeBackend tls_server({.tls = true});
  const std::string url = fmt::format("wss://127.0.0.1:{}/v1/listen", tls_server.port());
  auto connection = testing::run(connect_websocket(url, {}));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, WebSocketError::Kind::Connect);
  EXPECT_NE(connection.error().message.find("certificate verify failed"), std::string::npos)
      << connection.error().message;
  EXPECT_TRUE(tls_server.requests().empty());  // nothing was sent over the untrusted channel
}

TEST(WebSocketTls, APlainServiceIsNoTlsPeer) {
  auto& speech = transcription_test::speech_service();
  const std::string url = fmt::format("wss://127.0.0.1:{}/v1/listen", speech.port());
  auto connection = testing::run(connect_websocket(url, {}));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, WebSocketError::Kind::Connect);
}

}  // namespace
}  // namespace tavelo::net
