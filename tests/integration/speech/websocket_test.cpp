// The WebSocket client's own rules: addresses it accepts, a fresh handshake key for every
// connection, the secure path end to end against a TLS stand-in, and refusals of peers whose
// certificate is not trusted or names another host.

#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "backend/fake_backend.hpp"
#include "deadline.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/speech_env.hpp"

namespace tavelo::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSpeechService;
using fakes::ReceivedMessage;
using Message = std::expected<std::optional<WebSocketMessage>, WebSocketError>;

// Checks only the shape of a handshake key: 16 bytes in base64 make five full 3-byte groups (20
// characters) plus one leftover byte, which encodes as 2 characters and 2 "=" pads, so 24
// characters in all.
bool base64_of_16_bytes(const std::string& key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The last two characters were already checked to be "=", so only the first 22 need to be in the
  // alphabet.
  for (std::size_t i = 0; i < 22; ++i)
    if (alphabet.find(key[i]) == std::string_view::npos) return false;
  return true;
}

// Opens 64 connections in concurrent batches and checks that the service recorded 64 well-formed
// keys, all different, so two connections given the same key would show up as a repeat.
TEST(WebSocketHandshake, EveryConnectionSendsAKeyOfItsOwn) {
  auto& speech = transcription_test::speech_service();
  // The shared service keeps its count across tests, so this test's handshakes are indexed from
  // the count it had already seen.
  const std::size_t first = speech.connections();
  const std::string url = speech.url() + "/v1/listen";
  // Eight rounds of eight connections opened at once from as many threads, as restarts of the
  // two streams open them: the runtime's workers each make many handshakes.
  constexpr std::size_t kRounds = 8;
  constexpr std::size_t kAtOnce = 8;
  // Every connection stays open until all keys are checked and is closed on the last line.
  std::vector<WebSocketConnection> open;
  for (std::size_t round = 0; round < kRounds; ++round) {
    // Each thread writes only its own slot, and the slots are read only after every join, so no
    // lock is needed.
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
  // The connect may return before the service has recorded the handshake, so the test waits for
  // the count before reading the list.
  ASSERT_TRUE(speech.wait_for_connections(first + total));
  std::set<std::string> keys;
  const auto handshakes = speech.handshakes();
  for (std::size_t i = first; i < first + total; ++i) {
    // A missing header becomes an empty string, which fails the shape check instead of throwing.
    const std::string key = handshakes[i].header("Sec-WebSocket-Key").value_or("");
    EXPECT_TRUE(base64_of_16_bytes(key)) << key;
    // insert reports false in .second for a key already in the set, and the message names the
    // offending connection by its index within this test.
    EXPECT_TRUE(keys.insert(key).second) << "connection " << i - first << " repeats " << key;
  }
  EXPECT_EQ(keys.size(), total);
  for (auto& c : open) (void)testing::run(c.writer.close());
}

// A peer that stops reading fills the buffers until a send waits longer than send_timeout; that
// send fails, and the failure also reaches the reader.
TEST(WebSocketSend, APeerThatStopsReadingFailsTheSendAtItsTimeoutAndEndsTheReading) {
  auto& speech = transcription_test::speech_service();
  const std::size_t first = speech.connections();
  // The peer is told to stop reading on the connection about to open, at index first; the call
  // with std::nullopt comes only once that connection exists.
  speech.stop_reading(first);
  auto connection = testing::run(
      connect_websocket(speech.url() + "/v1/listen", {}, {.send_timeout = 200ms}));
  speech.stop_reading(std::nullopt);
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  std::optional<WebSocketError> failed;
  for (int i = 0; i < 64 && !failed; ++i) {  // up to 64 MB: far more than the buffers hold
    // Each 1 << 20 = 1,048,576-byte send is bounded at 10 s; an empty result means the send
    // outlasted that bound, not the 200 ms timeout.
    auto sent = transcription_test::run_within(
        connection->writer.send_binary(std::string(1 << 20, 'a')), 10s);
    ASSERT_TRUE(sent.has_value()) << "send " << i << " still waits";
    // The first failed send is kept and ends the loop.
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
  // After the error, the next read yields a value holding no message, which is the end of the
  // stream.
  auto after = transcription_test::run_within(connection->reader.next(), 10s);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ(**after, std::nullopt);
  // Closing a connection whose send already failed returns an error.
  auto closed = transcription_test::run_within(connection->writer.close(), 10s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
}

// Runs a full exchange over TLS, trusting the service only through the file passed as ca_file.
TEST(WebSocketTls, ATrustedStandInCarriesTheHandshakeFramesAndClose) {
  FakeSpeechService speech({.tls = true});
  ASSERT_TRUE(speech.url().starts_with("wss://127.0.0.1:"));
  const std::string url = speech.url() + "/v1/listen?encoding=linear16";
  auto connection = testing::run(
      connect_websocket(url, {{"Authorization", "Token k"}}, {.ca_file = speech.ca_file()}));
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  ASSERT_TRUE(speech.wait_for_connections(1));
  const auto hs = speech.handshakes().at(0);
  EXPECT_EQ(hs.target, "/v1/listen?encoding=linear16");
  // The caller's headers come first, then the client's own in this fixed order.
  EXPECT_EQ(hs.header_names(),
            (std::vector<std::string>{"Authorization", "Host", "Upgrade", "Connection",
                                      "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  // The port is not 443, so Host carries it.
  EXPECT_EQ(hs.header("Host"), fmt::format("127.0.0.1:{}", speech.port()));
  EXPECT_TRUE(base64_of_16_bytes(hs.header("Sec-WebSocket-Key").value_or("")));

  // The payload holds a zero byte and the bytes 0xfe and 0xff, so it must be carried as counted
  // binary, 70,004 bytes in all.
  std::string bytes("\x01\x00\xfe\xff", 4);
  bytes += std::string(70000, 'x');  // more than one TLS record
  ASSERT_TRUE(testing::run(connection->writer.send_binary(bytes)).has_value());
  ASSERT_TRUE(speech.wait_for_messages(0, 1));
  EXPECT_EQ(speech.messages(0).at(0).kind, ReceivedMessage::Kind::Binary);
  EXPECT_EQ(speech.messages(0).at(0).data, bytes);

  speech.send_text(0, R"({"type":"Results"})");
  speech.send_binary(0, "\x02\x03");
  auto text = transcription_test::run_within(connection->reader.next(), 10s);
  // Three layers must hold: no timeout, no error, and a message rather than the end of the stream.
  ASSERT_TRUE(text.has_value() && text->has_value() && text->value().has_value());
  EXPECT_EQ(text->value()->kind, WebSocketMessage::Kind::Text);
  EXPECT_EQ(text->value()->data, R"({"type":"Results"})");
  auto binary = transcription_test::run_within(connection->reader.next(), 10s);
  ASSERT_TRUE(binary.has_value() && binary->has_value() && binary->value().has_value());
  EXPECT_EQ(binary->value()->kind, WebSocketMessage::Kind::Binary);
  EXPECT_EQ(binary->value()->data, "\x02\x03");

  // Our Close goes out without code or reason, and the service's answer ends the reading.
  auto reading = std::async(std::launch::async, [&] {
    return transcription_test::run_within(connection->reader.next(), 10s);
  });
  auto closed = transcription_test::run_within(connection->writer.close(), 10s);
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(speech.wait_for_close(0));
  const auto close = speech.messages(0).back();
  EXPECT_EQ(close.kind, ReceivedMessage::Kind::Close);
  EXPECT_FALSE(close.close_code.has_value());
  EXPECT_EQ(close.data, "");
  auto answer = reading.get();
  ASSERT_TRUE(answer.has_value()) << "the reading half still waits after the Close";
  // The service also sees the connection end after the Close exchange.
  EXPECT_TRUE(speech.wait_until_ended(0));
}

TEST(WebSocketTls, ATrustedCertificateForAnotherHostIsRefused) {
  FakeSpeechService speech({.tls = true, .certificate_host = "other.example"});
  auto connection = testing::run(
      connect_websocket(speech.url() + "/v1/listen", {}, {.ca_file = speech.ca_file()}));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, WebSocketError::Kind::Connect);
  EXPECT_NE(connection.error().message.find("certificate verify failed"), std::string::npos)
      << connection.error().message;
  EXPECT_EQ(speech.connections(), 0u);  // no handshake went over the refused channel
}

// Without ca_file the client has nothing that vouches for the service's certificate, so the TLS
// handshake fails before any WebSocket handshake is sent.
TEST(WebSocketTls, TheStandInIsRefusedWithoutItsCertificate) {
  FakeSpeechService speech({.tls = true});
  auto connection = testing::run(connect_websocket(speech.url() + "/v1/listen", {}));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, WebSocketError::Kind::Connect);
  EXPECT_EQ(speech.connections(), 0u);
}

// A folder of hashed certificates, as SSL_CERT_DIR names one, that holds the stand-in's.
class HashedCertificateFolder {
 public:
  // The directory name comes from this object's address, so two folders alive at once in the
  // process get different names.
  explicit HashedCertificateFolder(const std::string& pem_file) {
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("tavelo-test-certs-{}", static_cast<const void*>(this));
    std::filesystem::create_directories(path_);
    std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(pem_file.c_str(), "r"),
                                                     &std::fclose);
    // A missing file and a file with no PEM certificate each throw, so a test never runs against
    // an empty folder.
    if (!in) throw std::runtime_error("cannot read " + pem_file);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) throw std::runtime_error("no certificate in " + pem_file);
    // OpenSSL looks up certificates in such a folder by the subject-name hash, written as eight
    // hex digits with the suffix ".0".
    const std::string name = fmt::format("{:08x}.0", X509_subject_name_hash(cert.get()));
    std::filesystem::copy_file(pem_file, path_ / name);
  }
  ~HashedCertificateFolder() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The environment can name a stranger's authority to OpenSSL; the speech connection trusts the
// system's store alone, so an impostor that it vouches for never sees the speech key.
TEST(WebSocketTls, AnAuthorityNamedByTheEnvironmentIsNotTrusted) {
  // Each pass points one variable at the impostor's authority: SSL_CERT_FILE at its file,
  // SSL_CERT_DIR at a hashed folder that holds it.
  for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    SCOPED_TRACE(variable);
    // Each pass gets a fresh impostor, so its connection count starts at zero.
    FakeSpeechService impostor({.tls = true});
    HashedCertificateFolder folder(impostor.ca_file());
    const std::string value =
        std::string_view(variable) == "SSL_CERT_FILE" ? impostor.ca_file() : folder.path();
    testing::ScopedEnv stranger(variable, value);
    auto connection = testing::run(connect_websocket(
        impostor.url() + "/v1/listen", {{"Authorization", "Token speech-key-SECRET"}}));
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, WebSocketError::Kind::Connect);
    EXPECT_NE(connection.error().message.find("certificate verify failed"), std::string::npos)
        << connection.error().message;
    EXPECT_EQ(impostor.connections(), 0u);
    // Any handshake the impostor did record must lack the Authorization header.
    for (const auto& hs : impostor.handshakes()) EXPECT_FALSE(hs.header("Authorization"));
  }
}

// A ca_file that cannot be read fails the connect, and the message starts with that path before
// the underlying reason.
TEST(WebSocketTls, AnUnreadableCertificateFileIsAConnectError) {
  FakeSpeechService speech({.tls = true});
  auto connection = testing::run(connect_websocket(speech.url() + "/v1/listen", {},
                                                   {.ca_file = "/nonexistent/ca.pem"}));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, WebSocketError::Kind::Connect);
  EXPECT_TRUE(connection.error().message.starts_with(
      "cannot read the certificates of /nonexistent/ca.pem: "))
      << connection.error().message;
}

TEST(WebSocketUrl, TakesSchemeHostPortAndTarget) {
  auto plain = parse_websocket_url("ws://127.0.0.1:9001/v1/listen?a=1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 9001);
  EXPECT_EQ(plain->target, "/v1/listen?a=1");
  // A port other than the scheme's default is kept in the Host header.
  EXPECT_EQ(plain->host_header(), "127.0.0.1:9001");

  auto secure = parse_websocket_url("wss://speech.example.test/v1/listen");
  ASSERT_TRUE(secure.has_value());
  EXPECT_TRUE(secure->tls);
  // wss with no port means 443, and the Host header then leaves the port out.
  EXPECT_EQ(secure->port, 443);
  EXPECT_EQ(secure->host_header(), "speech.example.test");

  // A bracketed IPv6 host is stored without its brackets, and a URL with no path targets "/".
  auto bare = parse_websocket_url("ws://[::1]");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->host, "::1");
  EXPECT_EQ(bare->target, "/");

  // Each is refused: a scheme other than ws or wss, an empty host, port 0, a port above 65535, a
  // port that is not a number, and user information before the host.
  for (const char* bad :
       {"http://h/", "ws://", "ws://h:0/", "ws://h:70000/", "ws://h:x/", "ws://user@h/"}) {
    EXPECT_FALSE(parse_websocket_url(bad).has_value()) << bad;
  }
}

// No ca_file is given, so the server's own certificate is not trusted and the refusal comes before
// any request is sent.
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

// The shared service speaks plain WebSocket, so a wss URL to its port makes the TLS handshake
// fail, which is reported as a Connect error.
TEST(WebSocketTls, APlainServiceIsNoTlsPeer) {
  auto& speech = transcription_test::speech_service();
  const std::string url = fmt::format("wss://127.0.0.1:{}/v1/listen", speech.port());
  auto connection = testing::run(connect_websocket(url, {}));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, WebSocketError::Kind::Connect);
}

}  // namespace
}  // namespace tavelo::net
