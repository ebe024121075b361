/*
 * Runs the scripted WebSocket service on one io_context thread. accept_loop hands each socket to
 * session, which reads the HTTP upgrade and numbers and records its handshake under the mutex.
 * session then refuses the connection, accepts it and stalls, or accepts it and reads messages
 * until it ends. Test-thread calls reach a connection only through post, which queues an Action in
 * its Conn's outbox and cancels the wake timer so that connection's writer coroutine sends it. The
 * records, refusal and stall settings and the callback are shared under the mutex, and the
 * condition variable wakes the wait_ methods whenever a record changes. With TLS, a second
 * acceptor relays each decrypted connection to the plain port, so sessions behave the same either
 * way.
 */
#include "speech_service/fake_speech_service.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/server_tls.hpp"

namespace tavelo::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Lengths must match first; then each byte pair is compared after tolower, and the unsigned char
// cast keeps bytes above 127 out of tolower's negative-argument range.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Drop is handled by the writer itself before perform is reached, so perform's Drop case does
// nothing.
enum class ActionKind { Text, Binary, Ping, Close, Garbage, Drop };
struct Action {
  ActionKind kind;
  std::string data;
};

// One connection's record, indexed by handshake order; read and written only under Impl::mutex.
struct Record {
  Handshake handshake;
  std::vector<ReceivedMessage> messages;
  bool ended = false;
};

// One accepted connection; touched only on the service's thread.
struct Conn {
  // The socket first goes into stream for the HTTP read; session later moves it into ws, so after
  // the upgrade only ws is used.
  Conn(asio::io_context& io, tcp::socket socket)
      : stream(std::in_place, std::move(socket)), wake(io) {}
  std::optional<beast::tcp_stream> stream;  // until the handshake is accepted
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  http::response<http::string_body> res;
  // Copied from refuse_status when this connection's index is at or after refuse_from; holds the
  // HTTP status to answer with instead of upgrading.
  std::optional<int> refuse;
  bool stalled = false;  // accepts the handshake, then reads nothing
  beast::error_code ec;
  // Holds one whole WebSocket message; read_one clears it before each read.
  beast::flat_buffer frames;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::deque<Action> outbox;
  asio::steady_timer wake;
  // Set after the WebSocket accept and cleared when reading ends; the writer loop keeps running
  // only while it is true.
  bool open = false;
  int fd = -1;            // the accepted socket, for ending it abruptly
  beast::error_code wec;  // the writer's
  // Keeping the action in the Conn puts the bytes being written on the heap with the connection
  // while perform is suspended.
  Action sending;         // the writer's current action
};

// --- TLS in front of the service ---------------------------------------------------------------

// One TLS connection relayed to the plain service; touched only on the service's thread.
struct Relay {
  // outer is the TLS server side of the accepted socket; inner is connected later, by relay, to
  // the plain service port.
  Relay(asio::io_context& io, tcp::socket socket, asio::ssl::context& tls)
      : outer(std::move(socket), tls), inner(io), inward_done(io) {}
  asio::ssl::stream<tcp::socket> outer;
  tcp::socket inner;
  asio::steady_timer inward_done;  // cancelled once the client-to-service pump has ended
  // Set by pump_inward just before it cancels inward_done, so relay can tell whether it still
  // needs to wait on the timer.
  bool inward_ended = false;
  // One buffer per direction, because both pumps run at the same time.
  std::array<char, 16384> in_bytes{};
  std::array<char, 16384> out_bytes{};
};

// Client to service, until the client's side ends or the relay stops it.
asio::awaitable<void> pump_inward(std::shared_ptr<Relay> r) {
  // Copies each chunk read from the TLS side to the plain socket; a read error (client gone or
  // read cancelled by relay) or a write error ends the loop.
  for (;;) {
    beast::error_code ec;
    const std::size_t n = co_await r->outer.async_read_some(
        asio::buffer(r->in_bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(r->inner, asio::buffer(r->in_bytes.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  beast::error_code ignored;
  // Half-closing only the send side lets the service see end of stream while the service-to-client
  // direction keeps flowing.
  r->inner.shutdown(tcp::socket::shutdown_send, ignored);
  r->inward_ended = true;
  // Cancelling wakes relay if it is already waiting; if it is not waiting yet, the flag set just
  // before tells it to skip the wait, so the order of these two lines matters.
  r->inward_done.cancel();
}

// Service to client; when the service's side ends, the TLS session is closed with close_notify
// both ways, as a TLS server does.
asio::awaitable<void> relay(std::shared_ptr<Relay> r, tcp::endpoint service) {
  beast::error_code ec;
  co_await r->outer.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the client refused the certificate, or was no TLS client
  co_await r->inner.async_connect(service, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The inward pump runs as a second coroutine on the same executor; both hold the shared Relay,
  // which lives until both directions have ended.
  asio::co_spawn(r->inner.get_executor(), pump_inward(r), asio::detached);
  for (;;) {
    const std::size_t n = co_await r->inner.async_read_some(
        asio::buffer(r->out_bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(r->outer, asio::buffer(r->out_bytes.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // One operation at a time on the TLS stream: the inward read is stopped before the shutdown.
  if (!r->inward_ended) {
    // Cancelling the TCP socket under the TLS stream aborts the pending inward read; the timer,
    // set never to expire, then blocks until pump_inward cancels it on its way out.
    r->outer.next_layer().cancel(ec);
    r->inward_done.expires_at(asio::steady_timer::time_point::max());
    co_await r->inward_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Errors from the close_notify exchange are ignored because both sockets are closed right after.
  co_await r->outer.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  r->outer.next_layer().close(ec);
  r->inner.close(ec);
}

}  // namespace

// Everything before the first '?', or the whole target when there is none (substr to npos).
// Example: "/v1/listen?encoding=linear16" gives "/v1/listen".
std::string Handshake::path() const { return target.substr(0, target.find('?')); }

// Empty both when there is no '?' and when the target ends with one.
std::string Handshake::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::vector<std::string> Handshake::header_names() const {
  std::vector<std::string> names;
  // Names come back in arrival order, duplicates kept.
  for (const auto& [name, _] : headers) names.push_back(name);
  return names;
}

// Linear search; when a name repeats, the first occurrence in arrival order wins.
std::optional<std::string> Handshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Owns the io_context and its single thread. Fields marked service thread only are touched inside
// coroutines or posted handlers; the records, the settings and the callback are guarded by mutex.
struct FakeSpeechService::Impl {
  Impl() : acceptor(io), tls_acceptor(io) {}

  std::optional<int> refuse_status;  // under mutex
  // Guarded by mutex like refuse_status; 0 applies refusal from the first connection on.
  std::size_t refuse_from = 0;
  std::optional<std::size_t> stall_from;  // under mutex
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::optional<ServerTls> tls;  // TLS in front: its context and CA file, and its acceptor
  tcp::acceptor tls_acceptor;
  std::uint16_t tls_port = 0;
  std::thread thread;
  std::vector<std::shared_ptr<Conn>> conns;  // service thread only

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Record> records;
  // note copies this out under the mutex and calls it after unlocking, so a callback may call the
  // service's locking getters without deadlocking.
  std::function<void(std::size_t, const ReceivedMessage&)> callback;

  void note(std::size_t index, ReceivedMessage message) {
    std::function<void(std::size_t, const ReceivedMessage&)> cb;
    {
      std::lock_guard lock(mutex);
      records[index].messages.push_back(message);
      cb = callback;
    }
    changed.notify_all();
    if (cb) cb(index, message);
  }

  // Waiters on wait_until_ended are woken after the lock is released.
  void mark_ended(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      records[index].ended = true;
    }
    changed.notify_all();
  }

  // Each accepted socket gets its own detached session; the first accept error ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> tls_accept_loop() {
    // The relay targets the plain acceptor's port, which the constructor has set before spawning
    // this loop.
    const tcp::endpoint service(asio::ip::make_address("127.0.0.1"), port);
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await tls_acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Every relay shares the one TLS context held in tls.
      auto r = std::make_shared<Relay>(io, std::move(socket), tls->context());
      asio::co_spawn(io, relay(std::move(r), service), asio::detached);
    }
  }

  // Everything a connection needs lives in its Conn on the heap, not in the coroutine frames:
  // the frames keep only the shared pointer (GCC 12 mislays some locals of coroutines).
  asio::awaitable<void> session(tcp::socket socket) {
    auto conn = std::make_shared<Conn>(io, std::move(socket));
    co_await http::async_read(*conn->stream, conn->buffer, conn->req,
                              asio::redirect_error(asio::use_awaitable, conn->ec));
    if (conn->ec) co_return;
    // The index is taken under the mutex, while the refusal and stall settings for this connection
    // are also read.
    const std::size_t index = record_handshake(*conn);
    conns.push_back(conn);  // conns[index] is this one: handshakes are numbered on this thread
    // A refused connection gets an HTTP answer, is marked ended and never becomes a WebSocket.
    if (conn->refuse) {
      co_await refuse(conn);
      mark_ended(index);
      co_return;
    }
    // The TCP stream moves into the WebSocket stream; stream is not used again on this path.
    conn->ws.emplace(std::move(*conn->stream));
    co_await conn->ws->async_accept(conn->req, asio::redirect_error(asio::use_awaitable, conn->ec));
    if (conn->ec) {
      mark_ended(index);
      co_return;
    }
    conn->open = true;
    // The raw descriptor is kept for Drop's shutdown and for the stall's setsockopt.
    conn->fd = beast::get_lowest_layer(*conn->ws).socket().native_handle();
    // The writer starts before the stall check, so stalled connections still send what the test
    // scripts.
    asio::co_spawn(io, writer(conn), asio::detached);
    if (conn->stalled) {
      // Nothing is read any more; the connection stays open in `conns` until the service ends.
      const int small = 4096;
      ::setsockopt(conn->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      co_return;
    }
    // read_one returns false on a Close or any error; clearing open and cancelling wake then let
    // the writer leave its wait and exit.
    while (co_await read_one(conn, index)) {
    }
    conn->open = false;
    conn->wake.cancel();
    mark_ended(index);
  }

  // The settings in force when the handshake is recorded decide its fate for good. Example:
  // refuse_handshakes(401, 2) leaves connections 0 and 1 accepted and refuses 2 onward; with
  // refuse_status empty, refuse stays empty even past refuse_from.
  std::size_t record_handshake(Conn& conn) {
    Handshake hs;
    hs.target = std::string(conn.req.target());
    for (const auto& field : conn.req) hs.headers.emplace_back(field.name_string(), field.value());
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = records.size();
      if (index >= refuse_from) conn.refuse = refuse_status;
      conn.stalled = stall_from && index >= *stall_from;
      records.push_back(Record{std::move(hs), {}, false});
    }
    changed.notify_all();
    return index;
  }

  // Version 11 is HTTP/1.1, and prepare_payload sets Content-Length for the body; the shutdown
  // after the write ends both directions, so the client sees end of stream.
  static asio::awaitable<void> refuse(std::shared_ptr<Conn> conn) {
    conn->res.result(static_cast<http::status>(*conn->refuse));
    conn->res.version(11);
    conn->res.body() = "refused";
    conn->res.prepare_payload();
    co_await http::async_write(*conn->stream, conn->res,
                               asio::redirect_error(asio::use_awaitable, conn->ec));
    ::shutdown(conn->stream->socket().native_handle(), SHUT_RDWR);
  }

  // One message into the record; false once the connection has ended.
  asio::awaitable<bool> read_one(std::shared_ptr<Conn> conn, std::size_t index) {
    conn->frames.clear();
    co_await conn->ws->async_read(conn->frames,
                                  asio::redirect_error(asio::use_awaitable, conn->ec));
    const auto now = std::chrono::steady_clock::now();
    // The closed error means the peer's Close frame arrived; its reason and code are recorded, and
    // a frame without a code leaves close_code empty.
    if (conn->ec == websocket::error::closed) {
      const auto& reason = conn->ws->reason();
      std::optional<std::uint16_t> code;
      if (reason.code != websocket::close_code::none)
        code = static_cast<std::uint16_t>(reason.code);
      note(index, {ReceivedMessage::Kind::Close, std::string(reason.reason.c_str()), code, now});
      co_return false;
    }
    // Any other error (dropped connection, bad frame) ends reading without adding a record entry.
    if (conn->ec) co_return false;
    // got_text tells whether the message just read was text; any message that is not text is
    // recorded as binary.
    note(index, {conn->ws->got_text() ? ReceivedMessage::Kind::Text : ReceivedMessage::Kind::Binary,
                 beast::buffers_to_string(conn->frames.data()), std::nullopt, now});
    co_return true;
  }

  // A single writer per connection keeps WebSocket writes from overlapping. It checks the outbox
  // before parking on the timer, so an action posted while a send is in progress is not lost.
  asio::awaitable<void> writer(std::shared_ptr<Conn> conn) {
    while (conn->open) {
      if (conn->outbox.empty()) {
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, conn->wec));
        continue;
      }
      Action action = std::move(conn->outbox.front());
      conn->outbox.pop_front();
      if (action.kind == ActionKind::Drop) {
        // The connection ends under the peer without a Close frame; the read loop then ends.
        ::shutdown(conn->fd, SHUT_RDWR);
        co_return;
      }
      // Send errors land in wec and are ignored; the loop goes on while open is true.
      co_await perform(conn, std::move(action));
    }
  }

  static asio::awaitable<void> perform(std::shared_ptr<Conn> conn, Action action) {
    conn->sending = std::move(action);
    auto token = asio::redirect_error(asio::use_awaitable, conn->wec);
    const Action& act = conn->sending;
    switch (act.kind) {
      case ActionKind::Text:
        // text(true) and binary(true) set the message type for the write that follows.
        conn->ws->text(true);
        co_await conn->ws->async_write(asio::buffer(act.data), token);
        break;
      case ActionKind::Binary:
        conn->ws->binary(true);
        co_await conn->ws->async_write(asio::buffer(act.data), token);
        break;
      case ActionKind::Ping:
        co_await conn->ws->async_ping({}, token);
        break;
      case ActionKind::Close:
        // close_code::normal is 1000.
        co_await conn->ws->async_close(websocket::close_code::normal, token);
        break;
      case ActionKind::Garbage: {
        // A final frame with a reserved opcode: no WebSocket peer may accept it.
        static const char bytes[] = {'\x83', '\x00'};
        // Written straight to the TCP socket, outside the WebSocket stream's own framing.
        co_await asio::async_write(beast::get_lowest_layer(*conn->ws).socket(),
                                   asio::buffer(bytes, 2), token);
        break;
      }
      case ActionKind::Drop:
        break;
    }
  }

  // May be called from any thread; the handler runs on the service thread, so conns is only
  // touched there. An index not yet in conns drops the action. A refused connection has no writer,
  // so its actions stay queued unsent.
  void post(std::size_t index, Action action) {
    asio::post(io, [this, index, action = std::move(action)]() mutable {
      if (index >= conns.size()) return;
      auto& conn = conns[index];
      conn->outbox.push_back(std::move(action));
      conn->wake.cancel();
    });
  }

  // pred is evaluated under the lock, so it may read records directly; the result is true if pred
  // held before the timeout.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

FakeSpeechService::FakeSpeechService() : FakeSpeechService(Options{}) {}

FakeSpeechService::FakeSpeechService(Options options) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  const auto listen = [&](tcp::acceptor& acceptor) {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint().port();
  };
  impl_->port = listen(impl_->acceptor);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // impl_->tls is checked right after this call; only when it holds a value is a second acceptor
  // opened.
  start_tls(impl_->tls, options, "fake speech service");
  if (impl_->tls) {
    impl_->tls_port = listen(impl_->tls_acceptor);
    asio::co_spawn(impl_->io, impl_->tls_accept_loop(), asio::detached);
  }
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// After io is stopped and the thread joined, no handler runs, so clearing conns here touches the
// Conns from no other thread.
FakeSpeechService::~FakeSpeechService() {
  impl_->io.stop();
  impl_->thread.join();
  impl_->conns.clear();
}

// With TLS the client is given the TLS port; the plain port then serves only the relays.
std::string FakeSpeechService::url() const {
  if (impl_->tls) return fmt::format("wss://127.0.0.1:{}", impl_->tls_port);
  return fmt::format("ws://127.0.0.1:{}", impl_->port);
}
std::uint16_t FakeSpeechService::port() const { return impl_->tls ? impl_->tls_port : impl_->port; }
const std::string& FakeSpeechService::ca_file() const { return ca_file_of(impl_->tls); }

// Counts recorded handshakes, refused ones included.
std::size_t FakeSpeechService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

std::vector<Handshake> FakeSpeechService::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Handshake> out;
  for (const auto& r : impl_->records) out.push_back(r.handshake);
  return out;
}

// An index out of range gives an empty list, not an error.
std::vector<ReceivedMessage> FakeSpeechService::messages(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  if (connection >= impl_->records.size()) return {};
  return impl_->records[connection].messages;
}

bool FakeSpeechService::ended(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return connection < impl_->records.size() && impl_->records[connection].ended;
}

bool FakeSpeechService::wait_for_connections(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->records.size() >= count; });
}

bool FakeSpeechService::wait_for_messages(std::size_t connection, std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    return connection < impl_->records.size() &&
           impl_->records[connection].messages.size() >= count;
  });
}

// Only a Close frame received from the peer counts; a Close sent by send_close is not recorded.
bool FakeSpeechService::wait_for_close(std::size_t connection,
                                       std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    if (connection >= impl_->records.size()) return false;
    for (const auto& m : impl_->records[connection].messages)
      if (m.kind == ReceivedMessage::Kind::Close) return true;
    return false;
  });
}

bool FakeSpeechService::wait_until_ended(std::size_t connection,
                                         std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    return connection < impl_->records.size() && impl_->records[connection].ended;
  });
}

// Each send_ method only queues through post and returns at once; actions on one connection go out
// in call order.
void FakeSpeechService::send_text(std::size_t connection, std::string text) {
  impl_->post(connection, {ActionKind::Text, std::move(text)});
}
void FakeSpeechService::send_binary(std::size_t connection, std::string bytes) {
  impl_->post(connection, {ActionKind::Binary, std::move(bytes)});
}
void FakeSpeechService::send_ping(std::size_t connection) {
  impl_->post(connection, {ActionKind::Ping, {}});
}
void FakeSpeechService::send_close(std::size_t connection) {
  impl_->post(connection, {ActionKind::Close, {}});
}
void FakeSpeechService::send_garbage(std::size_t connection) {
  impl_->post(connection, {ActionKind::Garbage, {}});
}
void FakeSpeechService::drop(std::size_t connection) {
  impl_->post(connection, {ActionKind::Drop, {}});
}

// Applies only to handshakes recorded afterwards; connections already open are not affected.
void FakeSpeechService::refuse_handshakes(std::optional<int> status, std::size_t from_connection) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
  impl_->refuse_from = from_connection;
}

void FakeSpeechService::stop_reading(std::optional<std::size_t> from_connection) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_from = from_connection;
}

// Set under the mutex; it takes effect from the next recorded message.
void FakeSpeechService::on_message(
    std::function<void(std::size_t, const ReceivedMessage&)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->callback = std::move(callback);
}

}  // namespace tavelo::fakes
