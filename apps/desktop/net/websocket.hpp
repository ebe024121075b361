#pragma once
// The WebSocket client (RFC 6455) of the speech streaming connection: "wss" over TLS with the
// system's certificate store (certificate and host name verified), "ws" in the clear for local
// stand-ins. A connection is split into a writing half and a reading half that two tasks own;
// each half may be used from any executor, one operation at a time per half.
//
//   auto connection = co_await net::connect_websocket(url, {{"Authorization", "Token k"}});
//   if (!connection) ...                   // connection.error().message says why
//   co_await connection->writer.send_binary(bytes);
//   auto message = co_await connection->reader.next();   // text, binary, close, or the end
//   co_await connection->writer.close();   // one Close frame without code or reason
//
// Pings are answered inside the reading half while it waits for a message; pongs are not shown.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace tavelo::net {

struct WebSocketError {
  enum class Kind {
    Request,  // the opening request could not be built (a bad URL or header value)
    Connect,  // resolving, connecting, TLS or the handshake failed
    Io,       // reading or writing an open connection failed
  };
  Kind kind;
  std::string message;
};

// "ws://host[:port][/path][?query]" or "wss://...".
struct WebSocketUrl {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least

  // The Host header: the host name, with the port only when it is not the scheme's default.
  std::string host_header() const;
};

std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url);

struct WebSocketMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind;
  std::string data;  // the payload; empty for Close
};

struct WebSocketShared;

class WebSocketWriter {
 public:
  explicit WebSocketWriter(std::shared_ptr<WebSocketShared> shared) : shared_(std::move(shared)) {}
  // One binary message with these bytes; completes when the connection has taken it.
  boost::asio::awaitable<std::expected<void, WebSocketError>> send_binary(std::string bytes);
  // One Close frame with no status code and no reason.
  boost::asio::awaitable<std::expected<void, WebSocketError>> close();
  // The connection's own executor (a strand of the caller's executor). A task that owns a half
  // and runs there has its operations started in place, without two hand-offs between threads
  // for each of them.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<WebSocketShared> shared_;
};

class WebSocketReader {
 public:
  explicit WebSocketReader(std::shared_ptr<WebSocketShared> shared) : shared_(std::move(shared)) {}
  // The next text, binary or close message; none once the connection has no more messages
  // (after a close, or once the connection has failed and the failure was reported).
  boost::asio::awaitable<std::expected<std::optional<WebSocketMessage>, WebSocketError>> next();

 private:
  std::shared_ptr<WebSocketShared> shared_;
};

struct WebSocketConnection {
  WebSocketWriter writer;
  WebSocketReader reader;
};

struct WebSocketOptions {
  // Trust the certificates of this PEM file instead of the system's store (for test services).
  std::optional<std::string> ca_file;
  // How long one send (a message, or the Close frame and its answer) may wait for the peer. A
  // peer that stops reading would otherwise hold the sender for ever: when the time runs out
  // the connection is ended, the send fails and so does the reading half's next message.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(10);
};

// Opens the connection and performs the opening handshake. The request carries `headers` first,
// in their order, then Host, Upgrade, Connection, Sec-WebSocket-Key (fresh and random for every
// connection) and Sec-WebSocket-Version, and nothing else. Opening has no time-out: it waits as
// long as the peer keeps the connection. The connection lives until both halves are gone.
boost::asio::awaitable<std::expected<WebSocketConnection, WebSocketError>> connect_websocket(
    std::string url, std::vector<Header> headers, WebSocketOptions options = {});

}  // namespace tavelo::net
