#pragma once
// A scripted WebSocket speech service on 127.0.0.1 for tests. It listens on a port that the
// system picks, records every opening handshake exactly as it arrived (path, query, headers in
// order) and every message of every connection, and sends what the test scripts on a connection:
// text results, binary data, pings, a Close frame, bytes that are no WebSocket frame at all, or
// an abrupt end of the connection.
//
//   #include "speech_service/fake_speech_service.hpp"   (target tavelo_fake_speech_service)
//   tavelo::fakes::FakeSpeechService speech;              // listening at once
//   setenv("TAVELO_SPEECH_URL", speech.url().c_str(), 1); // "ws://127.0.0.1:40123"
//   ... the client connects ...
//   ASSERT_TRUE(speech.wait_for_connections(1));
//   speech.send_text(0, R"({"type":"Results",...})");   // on the first connection
//   ASSERT_TRUE(speech.wait_for_messages(0, 3));
//   auto frames = speech.messages(0);                     // binary, text and close, in order
// The destructor stops the service and drops every connection.
//
// TLS: FakeSpeechService({.tls = true}) serves "wss" with a self-signed certificate made at start
// for `certificate_host` (an IP address or a DNS name); ca_file() is its PEM file, which a client
// trusts only when told to. TLS ends in front of the service, so everything above is the same.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/tls_options.hpp"

namespace tavelo::fakes {

struct Handshake {
  std::string target;                                        // path and query, exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  std::string path() const;
  std::string query() const;
  std::vector<std::string> header_names() const;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct ReceivedMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind;
  std::string data;                         // the payload (Close: the reason text)
  std::optional<std::uint16_t> close_code;  // Close only: none when the frame carried no code
  std::chrono::steady_clock::time_point arrived;
};

class FakeSpeechService {
 public:
  using Options = TlsOptions;

  FakeSpeechService();
  explicit FakeSpeechService(Options options);
  ~FakeSpeechService();
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  std::string url() const;  // "ws://127.0.0.1:PORT", or "wss://..." with TLS
  std::uint16_t port() const;
  const std::string& ca_file() const;  // TLS only; empty otherwise

  // Connections in the order their handshakes arrived (refused ones included).
  std::size_t connections() const;
  std::vector<Handshake> handshakes() const;
  std::vector<ReceivedMessage> messages(std::size_t connection) const;
  // True once the client's side of that connection is gone (closed or dropped).
  bool ended(std::size_t connection) const;

  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_messages(std::size_t connection, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a Close frame has arrived on the connection.
  bool wait_for_close(std::size_t connection,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_until_ended(std::size_t connection,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Scripted sends on an open connection, in the order given.
  void send_text(std::size_t connection, std::string text);
  void send_binary(std::size_t connection, std::string bytes);
  void send_ping(std::size_t connection);
  void send_close(std::size_t connection);    // a Close frame (code 1000)
  void send_garbage(std::size_t connection);  // bytes that are no valid frame
  void drop(std::size_t connection);          // the TCP connection ends without a Close

  // From now on every handshake is refused with this HTTP status (none: accepted again), or
  // only those of connections numbered `from_connection` and later.
  void refuse_handshakes(std::optional<int> status, std::size_t from_connection = 0);

  // From now on the connections numbered `from_connection` and later accept the handshake and
  // then never read again, with a small receive buffer: a client's sends soon find no room.
  // None: connections read again (those already stalled stay so).
  void stop_reading(std::optional<std::size_t> from_connection);

  // Called on the service's thread for every message as it arrives (for the benchmark).
  void on_message(std::function<void(std::size_t, const ReceivedMessage&)> callback);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::fakes
