// The WebSocket client's own rules: addresses it accepts, a fresh handshake key for every
// connection, a send deadline against a peer that stops reading, and a "wss" peer whose
// certificate the system does not trust is refused.

#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "backend/fake_backend.hpp"
#include "deadline.hpp"
#include "support/run.hpp"
#include "support/speech_env.hpp"

namespace tavelo::net {
namespace {

using namespace std::chrono_literals;

bool base64_of_16_bytes(const std::string& key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < 22; ++i)
    if (alphabet.find(key[i]) == std::string_view::npos) return false;
  return true;
}

TEST(WebSocketHandshake, EveryConnectionSendsAKeyOfItsOwn) {
  auto& speech = transcription_test::speech_service();
  const std::size_t first = speech.connections();
  const std::string url = speech.url() + "/v1/listen";
  // Eight rounds of eight connections opened at once from as many threads, as restarts of the
  // two streams open them: the runtime's workers each make many handshakes.
  constexpr std::size_t kRounds = 8;
  constexpr std::size_t kAtOnce = 8;
  std::vector<WebSocketConnection> open;
  for (std::size_t round = 0; round < kRounds; ++round) {
    std::vector<std::optional<std::expected<WebSocketConnection, WebSocketError>>> made(kAtOnce);
    std::vector<std::thread> threads;
    for (auto& slot : made)
      threads.emplace_back([&slot, &url] { slot = testing::run(connect_websocket(url, {})); });
    for (auto& t : threads) t.join();
    for (auto& m : made) {
      ASSERT_TRUE(m->has_value()) << m->error().message;
      open.push_back(std::move(**m));
    }
  }
  const std::size_t total = kRounds * kAtOnce;
  ASSERT_TRUE(speech.wait_for_connections(first + total));
  std::set<std::string> keys;
  const auto handshakes = speech.handshakes();
  for (std::size_t i = first; i < first + total; ++i) {
    const std::string key = handshakes[i].header("Sec-WebSocket-Key").value_or("");
    EXPECT_TRUE(base64_of_16_bytes(key)) << key;
    EXPECT_TRUE(keys.insert(key).second) << "connection " << i - first << " repeats " << key;
  }
  EXPECT_EQ(keys.size(), total);
  for (auto& c : open) (void)testing::run(c.writer.close());
}

TEST(WebSocketSend, APeerThatStopsReadingFailsTheSendAtItsTimeoutAndEndsTheReading) {
  auto& speech = transcription_test::speech_service();
  const std::size_t first = speech.connections();
  speech.stop_reading(first);
  auto connection = testing::run(
      connect_websocket(speech.url() + "/v1/listen", {}, {.send_timeout = 200ms}));
  speech.stop_reading(std::nullopt);
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  std::optional<WebSocketError> failed;
  for (int i = 0; i < 64 && !failed; ++i) {  // up to 64 MB: far more than the buffers hold
    auto sent = transcription_test::run_within(connection->writer.send_binary(std::string(1 << 20, 'a')), 10s);
    ASSERT_TRUE(sent.has_value()) << "send " << i << " still waits";
    if (!*sent) failed = sent->error();
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->kind, WebSocketError::Kind::Io);
  EXPECT_EQ(failed->message, "send timed out after 200 ms");
  // The reading half learns of it at once and then has no more messages.
  auto read = transcription_test::run_within(connection->reader.next(), 10s);
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().message, "send timed out after 200 ms");
  auto after = transcription_test::run_within(connection->reader.next(), 10s);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ(**after, std::nullopt);
  auto closed = transcription_test::run_within(connection->writer.close(), 10s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
}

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
