#include "net/websocket.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <exception>
#include <type_traits>

#include "net/trust_store.hpp"
#include "runtime/runtime.hpp"

namespace tavelo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using runtime::Task;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

WebSocketError io_error(const beast::error_code& ec) {
  return {WebSocketError::Kind::Io, ec.message()};
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos)
      return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string WebSocketUrl::host_header() const {
  const std::uint16_t standard = tls ? 443 : 80;
  if (port == standard) return host;
  return fmt::format("{}:{}", host, port);
}

std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url) {
  WebSocketUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(
        fmt::format("URL scheme not supported: {}", url.substr(0, url.find(':'))));
  }
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string target(end == std::string_view::npos ? "" : rest.substr(end));
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("URL with user information not supported");
  out.port = out.tls ? 443 : 80;
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address in URL");
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::unexpected("invalid URL");
    authority = authority.empty() ? authority : authority.substr(0);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority.remove_prefix(colon);
  } else {
    authority = {};
  }
  if (!authority.empty()) {  // ":port"
    std::string_view digits = authority.substr(1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || value == 0 ||
        value > 65535)
      return std::unexpected(fmt::format("invalid port in URL: {}", digits));
    out.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return std::unexpected("empty host in URL");
  out.host = std::string(host);
  out.target = std::move(target);
  return out;
}

// The connection, shared by its two halves. Beast allows one read and one write (or close) in
// flight at once as long as every operation starts on the same strand, so each operation of a
// half runs as a small coroutine on the connection's strand and the caller awaits it.
struct WebSocketShared : std::enable_shared_from_this<WebSocketShared> {
  explicit WebSocketShared(Strand s) : strand(std::move(s)) {}
  virtual ~WebSocketShared() = default;

  virtual Task<std::expected<void, WebSocketError>> write_on_strand(std::string bytes) = 0;
  virtual Task<std::expected<void, WebSocketError>> close_on_strand() = 0;
  virtual Task<std::expected<std::optional<WebSocketMessage>, WebSocketError>> read_on_strand() = 0;

  Strand strand;
  bool read_ended = false;  // strand only
};

namespace {

// One connection: the WebSocket stream over its transport, and the deadline of the send under way.
template <class NextLayer>
struct Connection final : WebSocketShared {
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  Connection(Strand s, std::chrono::milliseconds limit)
    requires(!kTls)
      : WebSocketShared(s), send_limit(limit), deadline(s), ws(s) {}
  // The TLS context must outlive the stream that uses it: it is a member declared before it.
  Connection(Strand s, std::unique_ptr<asio::ssl::context> context, std::chrono::milliseconds limit)
    requires(kTls)
      : WebSocketShared(s), send_limit(limit), deadline(s), tls(std::move(context)), ws(s, *tls) {}

  Task<std::expected<void, WebSocketError>> write_on_strand(std::string bytes) override {
    beast::error_code ec;
    ws.binary(true);
    ws.auto_fragment(false);  // one frame per message
    arm_deadline();
    co_await ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    disarm_deadline();
    if (ec) co_return std::unexpected(failure(ec));
    co_return std::expected<void, WebSocketError>{};
  }

  Task<std::expected<void, WebSocketError>> close_on_strand() override {
    beast::error_code ec;
    arm_deadline();
    // A default close reason is sent as an empty Close payload: no code and no reason.
    co_await ws.async_close(websocket::close_reason{},
                            asio::redirect_error(asio::use_awaitable, ec));
    disarm_deadline();
    if (ec) co_return std::unexpected(failure(ec));
    co_return std::expected<void, WebSocketError>{};
  }

  Task<std::expected<std::optional<WebSocketMessage>, WebSocketError>> read_on_strand() override {
    using Result = std::expected<std::optional<WebSocketMessage>, WebSocketError>;
    if (read_ended) co_return Result(std::nullopt);
    beast::error_code ec;
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      read_ended = true;
      co_return Result(WebSocketMessage{WebSocketMessage::Kind::Close, {}});
    }
    if (ec) {
      read_ended = true;
      co_return std::unexpected(failure(ec));
    }
    WebSocketMessage message{
        ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary,
        beast::buffers_to_string(buffer.data())};
    co_return Result(std::move(message));
  }

  // Once the send under way has waited `send_limit`, the transport is closed under it: that
  // ends the send, and the read waiting beside it, at once. Strand only.
  void arm_deadline() {
    const std::uint64_t armed = ++send_generation;
    deadline.expires_after(send_limit);
    deadline.async_wait([weak = weak_from_this(), armed](const beast::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto& conn = static_cast<Connection&>(*self);
      if (conn.send_generation != armed) return;  // that send finished in the meantime
      conn.send_timed_out = true;
      beast::get_lowest_layer(conn.ws).close();
    });
  }

  void disarm_deadline() {
    ++send_generation;
    deadline.cancel();
  }

  // The error of a failed operation; once the deadline ended the connection, that says why.
  WebSocketError failure(const beast::error_code& ec) const {
    if (send_timed_out) {
      return {WebSocketError::Kind::Io,
              fmt::format("send timed out after {} ms", send_limit.count())};
    }
    return io_error(ec);
  }

  std::chrono::milliseconds send_limit;
  asio::steady_timer deadline;
  std::uint64_t send_generation = 0;
  bool send_timed_out = false;
  std::unique_ptr<asio::ssl::context> tls;  // TLS only
  websocket::stream<NextLayer> ws;
  beast::flat_buffer buffer;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

// Beast makes the opening handshake's key from a ChaCha20 generator of each thread whose block
// counter moves on only every sixteenth block (Boost 1.81): the same sixteen words come round
// again and again, so every fourth handshake started on one thread would carry the key of an
// earlier one. Drawing sixteen blocks moves this thread's generator past every block it has
// produced, so the handshake started next on this thread gets a key never sent before.
void fresh_handshake_key() {
  constexpr int kWordsPerBlock = 16;
  constexpr int kBlocksPerCounterStep = 16;
  auto next = websocket::detail::make_prng(true);
  for (int i = 0; i < kWordsPerBlock * kBlocksPerCounterStep; ++i) (void)next();
}

// Puts the caller's headers first and the handshake's own after them, in the RFC's order, with
// nothing else (Beast would add a User-Agent of its own).
template <class Ws>
void set_request_headers(Ws& ws, std::vector<Header> headers, std::string host) {
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers), host = std::move(host)](websocket::request_type& req) {
        const std::string key(req[http::field::sec_websocket_key]);
        for (auto it = req.begin(); it != req.end();) it = req.erase(it);
        for (const auto& h : headers) req.insert(h.name, h.value);
        req.insert(http::field::host, host);
        req.insert(http::field::upgrade, "websocket");
        req.insert(http::field::connection, "Upgrade");
        req.insert(http::field::sec_websocket_key, key);
        req.insert(http::field::sec_websocket_version, "13");
      }));
}

// Once open, Beast's only time limit is on the closing handshake: after our Close frame has gone
// out, a peer that never answers it must not keep the sender waiting for ever. Reading has none
// (the service may stay silent); each send has the connection's own deadline.
template <class Ws>
void limit_closing(Ws& ws) {
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(5);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

std::string handshake_error(const beast::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
    return fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
  }
  return ec.message();
}

using ConnectResult = std::expected<std::shared_ptr<WebSocketShared>, WebSocketError>;

// Each audio frame must leave as soon as it is written. With Nagle's algorithm a small frame waits
// for the peer's acknowledgement of the previous one, which a receiver that sends nothing back
// delays by up to 40 ms: frames would be held and merged.
void no_coalescing(beast::tcp_stream& stream) {
  beast::error_code ignored;  // a socket without the option still works, only later
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

WebSocketError connect_error(std::string message) {
  return {WebSocketError::Kind::Connect, std::move(message)};
}

Task<ConnectResult> connect_plain(Strand strand, WebSocketUrl url, std::vector<Header> headers,
                                  WebSocketOptions options) {
  auto conn = std::make_shared<PlainConnection>(strand, options.send_timeout);
  beast::error_code ec;
  tcp::resolver resolver(strand);
  auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(ec.message()));
  co_await beast::get_lowest_layer(conn->ws).async_connect(
      results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(ec.message()));
  no_coalescing(beast::get_lowest_layer(conn->ws));
  set_request_headers(conn->ws, std::move(headers), url.host_header());
  websocket::response_type res;
  fresh_handshake_key();  // the handshake below draws its key on this thread, before it waits
  co_await conn->ws.async_handshake(res, url.host_header(), url.target,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(handshake_error(ec, res)));
  limit_closing(conn->ws);
  co_return std::shared_ptr<WebSocketShared>(std::move(conn));
}

// The authorities of the system's store, from the paths the HTTP client uses, never from the
// environment (OpenSSL's default paths would follow SSL_CERT_FILE and SSL_CERT_DIR).
std::expected<void, std::string> trust_system_store(asio::ssl::context& context) {
  const TrustStore& store = system_trust_store();
  beast::error_code file_error;
  beast::error_code directory_error;
  bool loaded = false;
  if (!store.file.empty()) {
    context.load_verify_file(store.file, file_error);
    loaded = !file_error;
  }
  if (!store.directory.empty()) {
    context.add_verify_path(store.directory, directory_error);
    loaded = loaded || !directory_error;
  }
  if (loaded) return {};
  return std::unexpected(fmt::format("cannot read the system's certificates at {}: {}",
                                     store.file.empty() ? store.directory : store.file,
                                     (file_error ? file_error : directory_error).message()));
}

Task<ConnectResult> connect_tls(Strand strand, WebSocketUrl url, std::vector<Header> headers,
                                WebSocketOptions options) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  if (options.ca_file) {
    context->load_verify_file(*options.ca_file, ec);
    if (ec) {
      co_return std::unexpected(connect_error(
          fmt::format("cannot read the certificates of {}: {}", *options.ca_file, ec.message())));
    }
  } else if (auto loaded = trust_system_store(*context); !loaded) {
    co_return std::unexpected(connect_error(std::move(loaded.error())));
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  auto conn = std::make_shared<TlsConnection>(strand, std::move(context), options.send_timeout);
  auto& ws = conn->ws;
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
    co_return std::unexpected(connect_error("could not set the TLS server name"));
  }
  tcp::resolver resolver(strand);
  auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(ec.message()));
  co_await beast::get_lowest_layer(ws).async_connect(results,
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(ec.message()));
  no_coalescing(beast::get_lowest_layer(ws));
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(ec.message()));
  set_request_headers(ws, std::move(headers), url.host_header());
  websocket::response_type res;
  fresh_handshake_key();  // the handshake below draws its key on this thread, before it waits
  co_await ws.async_handshake(res, url.host_header(), url.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(handshake_error(ec, res)));
  limit_closing(ws);
  co_return std::shared_ptr<WebSocketShared>(std::move(conn));
}

// Runs `op` on the connection's strand and resumes the caller on its own executor (in place when
// the caller already runs on the strand). A library
// exception becomes an I/O error here, at the layer that calls the library.
template <class R, class Op>
Task<R> on_strand(Strand strand, Op op) {
  auto guarded = [op = std::move(op)]() mutable -> Task<R> {
    try {
      co_return co_await op();
    } catch (const std::exception& e) {
      co_return std::unexpected(WebSocketError{WebSocketError::Kind::Io, e.what()});
    }
  };
  if (strand.running_in_this_thread()) {
    auto inline_op = guarded();
    co_return co_await std::move(inline_op);
  }
  // Bound to a name: no owning temporary may live inside a co_await expression (GCC 12).
  auto spawned = asio::co_spawn(strand, std::move(guarded), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace

Task<std::expected<void, WebSocketError>> WebSocketWriter::send_binary(std::string bytes) {
  auto self = shared_;
  auto op = [self, bytes = std::move(bytes)]() mutable {
    return self->write_on_strand(std::move(bytes));
  };
  co_return co_await on_strand<std::expected<void, WebSocketError>>(self->strand, std::move(op));
}

asio::any_io_executor WebSocketWriter::executor() const { return shared_->strand; }

Task<std::expected<void, WebSocketError>> WebSocketWriter::close() {
  auto self = shared_;
  auto op = [self] { return self->close_on_strand(); };
  co_return co_await on_strand<std::expected<void, WebSocketError>>(self->strand, std::move(op));
}

Task<std::expected<std::optional<WebSocketMessage>, WebSocketError>> WebSocketReader::next() {
  auto self = shared_;
  auto op = [self] { return self->read_on_strand(); };
  co_return co_await on_strand<std::expected<std::optional<WebSocketMessage>, WebSocketError>>(
      self->strand, std::move(op));
}

Task<std::expected<WebSocketConnection, WebSocketError>> connect_websocket(
    std::string url_text, std::vector<Header> headers, WebSocketOptions options) {
  auto url = parse_websocket_url(url_text);
  if (!url) co_return std::unexpected(WebSocketError{WebSocketError::Kind::Request, url.error()});
  for (const auto& h : headers) {
    if (!valid_header_name(h.name))
      co_return std::unexpected(WebSocketError{WebSocketError::Kind::Request,
                                               fmt::format("invalid header name: {}", h.name)});
    if (!valid_header_value(h.value))
      co_return std::unexpected(WebSocketError{WebSocketError::Kind::Request,
                                               fmt::format("invalid value for header {}", h.name)});
  }
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  const bool tls = url->tls;
  auto op = [strand, url = std::move(*url), headers = std::move(headers), tls,
             options = std::move(options)]() mutable -> Task<ConnectResult> {
    if (tls) {
      co_return co_await connect_tls(strand, std::move(url), std::move(headers),
                                     std::move(options));
    }
    co_return co_await connect_plain(strand, std::move(url), std::move(headers),
                                     std::move(options));
  };
  auto guarded = [op = std::move(op)]() mutable -> Task<ConnectResult> {
    try {
      co_return co_await op();
    } catch (const std::exception& e) {
      co_return std::unexpected(connect_error(e.what()));
    }
  };
  auto spawned = asio::co_spawn(strand, std::move(guarded), asio::use_awaitable);
  ConnectResult shared = co_await std::move(spawned);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  co_return WebSocketConnection{WebSocketWriter(*shared), WebSocketReader(*shared)};
}

}  // namespace tavelo::net
