#include "speech_service/fake_speech_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavelo::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

enum class ActionKind { Text, Binary, Ping, Close, Garbage, Drop };
struct Action {
  ActionKind kind;
  std::string data;
};

struct Record {
  Handshake handshake;
  std::vector<ReceivedMessage> messages;
  bool ended = false;
};

// One accepted connection; touched only on the service's thread.
struct Conn {
  explicit Conn(asio::io_context& io) : wake(io) {}
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::deque<Action> outbox;
  asio::steady_timer wake;
  bool open = false;
};

}  // namespace

std::string Handshake::path() const { return target.substr(0, target.find('?')); }

std::string Handshake::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::vector<std::string> Handshake::header_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : headers) names.push_back(name);
  return names;
}

std::optional<std::string> Handshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

struct FakeSpeechService::Impl {
  Impl() : acceptor(io) {}

  std::optional<int> refuse_status;  // under mutex
  std::size_t refuse_from = 0;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  std::vector<std::shared_ptr<Conn>> conns;  // service thread only

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Record> records;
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

  void mark_ended(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      records[index].ended = true;
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::error_code ec;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    Handshake hs;
    hs.target = std::string(req.target());
    for (const auto& field : req) hs.headers.emplace_back(field.name_string(), field.value());
    std::size_t index = 0;
    std::optional<int> refuse;
    {
      std::lock_guard lock(mutex);
      index = records.size();
      if (index >= refuse_from) refuse = refuse_status;
      records.push_back(Record{std::move(hs), {}, false});
    }
    changed.notify_all();

    auto conn = std::make_shared<Conn>(io);
    conns.push_back(conn);  // conns[index] is this one: handshakes are numbered on this thread

    if (refuse) {
      http::response<http::string_body> res{static_cast<http::status>(*refuse), 11};
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      mark_ended(index);
      co_return;
    }

    conn->ws.emplace(std::move(stream));
    co_await conn->ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      mark_ended(index);
      co_return;
    }
    conn->open = true;
    asio::co_spawn(io, writer(conn), asio::detached);

    beast::flat_buffer frames;
    for (;;) {
      frames.clear();
      co_await conn->ws->async_read(frames, asio::redirect_error(asio::use_awaitable, ec));
      const auto now = std::chrono::steady_clock::now();
      if (ec == websocket::error::closed) {
        const auto& reason = conn->ws->reason();
        std::optional<std::uint16_t> code;
        if (reason.code != websocket::close_code::none)
          code = static_cast<std::uint16_t>(reason.code);
        note(index, {ReceivedMessage::Kind::Close, std::string(reason.reason.c_str()), code, now});
        break;
      }
      if (ec) break;
      note(index,
           {conn->ws->got_text() ? ReceivedMessage::Kind::Text : ReceivedMessage::Kind::Binary,
            beast::buffers_to_string(frames.data()), std::nullopt, now});
    }
    conn->open = false;
    conn->wake.cancel();
    mark_ended(index);
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> conn) {
    beast::error_code ec;
    while (conn->open) {
      if (conn->outbox.empty()) {
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Action action = std::move(conn->outbox.front());
      conn->outbox.pop_front();
      auto& ws = *conn->ws;
      switch (action.kind) {
        case ActionKind::Text:
          ws.text(true);
          co_await ws.async_write(asio::buffer(action.data),
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case ActionKind::Binary:
          ws.binary(true);
          co_await ws.async_write(asio::buffer(action.data),
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case ActionKind::Ping:
          co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          break;
        case ActionKind::Close:
          co_await ws.async_close(websocket::close_code::normal,
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case ActionKind::Garbage: {
          // A final frame with a reserved opcode: no WebSocket peer may accept it.
          static const char bytes[] = {'\x83', '\x00'};
          co_await asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(bytes, 2),
                                     asio::redirect_error(asio::use_awaitable, ec));
          break;
        }
        case ActionKind::Drop:
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
      }
    }
  }

  void post(std::size_t index, Action action) {
    asio::post(io, [this, index, action = std::move(action)]() mutable {
      if (index >= conns.size()) return;
      auto& conn = conns[index];
      conn->outbox.push_back(std::move(action));
      conn->wake.cancel();
    });
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

FakeSpeechService::FakeSpeechService() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeSpeechService::~FakeSpeechService() {
  impl_->io.stop();
  impl_->thread.join();
  impl_->conns.clear();
}

std::string FakeSpeechService::url() const { return fmt::format("ws://127.0.0.1:{}", impl_->port); }
std::uint16_t FakeSpeechService::port() const { return impl_->port; }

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

void FakeSpeechService::refuse_handshakes(std::optional<int> status, std::size_t from_connection) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
  impl_->refuse_from = from_connection;
}

void FakeSpeechService::on_message(
    std::function<void(std::size_t, const ReceivedMessage&)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->callback = std::move(callback);
}

}  // namespace tavelo::fakes
