#include "backend/fake_backend.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/server_tls.hpp"

namespace tavelo::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares ASCII case-insensitively, and strings of different length are never equal. Casting to
// unsigned char keeps tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void keep_local_traffic_off_proxies() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      std::string value = std::getenv(name) ? std::getenv(name) : "";
      if (!value.empty()) value += ",";
      value += "127.0.0.1,localhost";
      ::setenv(name, value.c_str(), 1);
    }
  });
}

// --- replies ---------------------------------------------------------------------------------

std::string reason_of(int status) {
  // Beast gives "<unknown-status>" for a code it has no reason phrase for. That becomes
  // "Scripted", so the status line still has a reason.
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "Scripted";
  return std::string(reason);
}

// Scripted headers go out first, in order. A Content-Length or Transfer-Encoding among them stops
// the automatic Content-Length. chunked always adds its own Transfer-Encoding, even beside a
// scripted one. With no body_size and no chunking, no length is sent and the body runs until
// close. Example: status 200, one Content-Type header and body_size 5 give the status line,
// Content-Type, Content-Length: 5, Connection: close and a blank line.
std::string head_of(const Reply& reply, std::optional<std::size_t> body_size) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
  bool has_length = false;
  for (const auto& [name, value] : reply.headers) {
    head += fmt::format("{}: {}\r\n", name, value);
    has_length =
        has_length || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
  }
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!has_length && body_size) {
    head += fmt::format("Content-Length: {}\r\n", *body_size);
  }
  // Every reply announces close, since serve answers a single request per connection.
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

// --- RecordedRequest, Reply ---------------------------------------------------------------

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first match in arrival order; later duplicates show only through headers or
// header_count.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Reply Reply::silent() {
  Reply r;
  r.never_answer = true;
  return r;
}

// --- the server ------------------------------------------------------------------------------

struct FakeBackend::Impl {
  Options options;
  // Owned by pointer so that the destructor can end the open connections (their coroutine
  // frames go with the io_context) while everything they refer to still exists.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::optional<ServerTls> tls;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> recorded;
  std::size_t open = 0;
  std::map<std::pair<std::string, std::string>, Handler> routes;

  // The handler is looked up under the lock but called outside it, so a Handler may call on() or
  // requests() without deadlocking. The full target, query included, wins over the path alone.
  // With routes for "/a?x=1" and "/a", a GET of "/a?x=1" takes the first and "/a?x=2" takes the
  // second.
  Reply reply_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      auto exact = routes.find({request.method, request.target});
      auto by_path = routes.find({request.method, request.path()});
      if (exact != routes.end()) {
        handler = exact->second;
      } else if (by_path != routes.end()) {
        handler = by_path->second;
      }
    }
    if (handler) return handler(request);
    return Reply::text(404,
                       fmt::format("no reply scripted for {} {}", request.method, request.target));
  }

  // Notifies after releasing the lock, so woken waiters can take it at once.
  void record(RecordedRequest request) {
    {
      std::lock_guard lock(mutex);
      recorded.push_back(std::move(request));
    }
    arrived.notify_all();
  }

  // Zero or negative durations return without a timer. The wait's error is swallowed, so a
  // cancelled timer ends the pause instead of throwing.
  asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Polls the gate: gates open rarely, and a fraction of a millisecond of delay does not matter.
  asio::awaitable<void> wait_for(const Gate& gate,
                                 std::chrono::microseconds every = std::chrono::microseconds(200)) {
    // One timer is reused for every poll. The loop rechecks the atomic flag before each wait, so
    // an already open gate returns at once.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!gate.is_open()) {
      timer.expires_after(every);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // The head is read whole first and kept as it came; the parser then takes it from the buffer.
    std::string raw;
    // head_end counts the bytes up to and including the blank line; raw may also hold body bytes
    // read past it.
    std::size_t head_end = co_await asio::async_read_until(stream, asio::dynamic_buffer(raw),
                                                           "\r\n\r\n", asio::use_awaitable);
    beast::flat_buffer buffer;
    // All of raw, any body bytes included, goes into the parser's buffer, so nothing read past the
    // head is lost to the body read.
    auto room = buffer.prepare(raw.size());
    asio::buffer_copy(room, asio::buffer(raw));
    buffer.commit(raw.size());
    http::request_parser<http::string_body> parser;
    // A 256 MiB ceiling on the request body. A larger body makes async_read throw, and the
    // connection ends unanswered.
    parser.body_limit(256u << 20);
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    // A client that sends Expect: 100-continue holds its body until this interim reply arrives.
    // The reply must therefore go out between reading the header and reading the body.
    auto expect = parser.get()[http::field::expect];
    if (iequals(expect, "100-continue")) {
      co_await asio::async_write(stream,
                                 asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                 asio::use_awaitable);
    }
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);

    const auto& message = parser.get();
    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    // Cut from raw rather than rebuilt from the parser, so the bytes stay exactly as they came.
    request.head = raw.substr(0, head_end);
    // The reply is chosen before the request is recorded. A test woken by wait_for_requests may
    // therefore see the request before any reply byte is written.
    Reply reply = reply_for(request);
    record(std::move(request));

    co_await pause(reply.delay_before_headers);
    // Held replies may be many at once; a coarser poll keeps them from busying the thread.
    if (reply.hold) co_await wait_for(*reply.hold, std::chrono::milliseconds(20));
    // The timer is set to the latest time point and never fires. The coroutine ends only when the
    // destructor tears down the io_context.
    if (reply.never_answer) {
      // Hold the connection open until the server stops.
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // raw bypasses status, headers, body and pieces; connection then shuts the socket down.
    if (reply.raw) {
      co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::use_awaitable);
      co_return;
    }

    std::vector<Reply::Piece> pieces;
    // body becomes a piece of its own, with no delay or gate, when it is non-empty or when no
    // pieces are scripted. Example: body "ab" and two pieces give three entries and first_piece 1.
    if (!reply.body.empty() || reply.pieces.empty()) pieces.push_back({{}, reply.body});
    // Index of the first scripted piece in `pieces`.
    const std::size_t first_piece = pieces.size();
    pieces.insert(pieces.end(), reply.pieces.begin(), reply.pieces.end());
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.data.size();

    // A generated body has no length known beforehand: it ends when the connection closes.
    std::string head = head_of(reply, reply.generate ? std::nullopt : std::optional(total));
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);

    // budget is how many body bytes may still go out; without break_after it equals total and
    // never cuts. Example: break_after 10 with pieces of 6 and 8 bytes sends 6, then 4 of the 8,
    // and returns.
    std::size_t budget = reply.break_after.value_or(total);
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      const auto& piece = pieces[index];
      co_await pause(piece.delay);
      if (piece.gate) co_await wait_for(*piece.gate);
      std::string_view data = piece.data;
      bool breaks = data.size() > budget;
      if (breaks) data = data.substr(0, budget);
      budget -= data.size();
      // on_sending gets the index among the scripted pieces only, so the piece made from body
      // never reports. It still runs for a piece cut to nothing by the budget.
      if (reply.on_sending && index >= first_piece) reply.on_sending(index - first_piece);
      // Empty data is skipped, because in chunked mode a zero-size chunk would end the body.
      if (!data.empty()) {
        std::string out =
            reply.chunked ? fmt::format("{:x}\r\n{}\r\n", data.size(), data) : std::string(data);
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
      }
      if (breaks) co_return;  // the caller closes the connection mid-body
    }
    if (reply.break_after && *reply.break_after < total) co_return;
    // Generated text is written as it comes and never gathered. An empty string is skipped rather
    // than ending the body, and nullopt ends it. A write error ends the reply quietly instead of
    // throwing like the other writes.
    if (reply.generate) {
      while (auto data = reply.generate()) {
        if (data->empty()) continue;
        std::string out =
            reply.chunked ? fmt::format("{:x}\r\n{}\r\n", data->size(), *data) : std::move(*data);
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the client went away
      }
    }
    // The zero-size chunk and blank line end a chunked body. A body cut by break_after returns
    // earlier and never gets them.
    if (reply.chunked) {
      co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::use_awaitable);
    }
  }

  // Counts the connection as open for as long as it lives.
  struct OpenGuard {
    // A raw pointer is enough: the guard lives in a connection coroutine owned by the io_context,
    // and the destructor destroys that io_context before Impl.
    Impl* impl;
    explicit OpenGuard(Impl* i) : impl(i) {
      std::lock_guard lock(impl->mutex);
      ++impl->open;
    }
    ~OpenGuard() {
      {
        std::lock_guard lock(impl->mutex);
        --impl->open;
      }
      // The notify wakes wait_until_idle, which shares arrived with wait_for_requests.
      impl->arrived.notify_all();
    }
  };

  // The guard comes before anything can throw, so each accepted socket counts as open until the
  // coroutine ends. That holds whether it finishes, throws, or is destroyed with the io_context.
  asio::awaitable<void> connection(tcp::socket socket) {
    OpenGuard guard(this);
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls->context());
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream);
        boost::system::error_code ec;
        // TLS connections get a full socket shutdown with no TLS close step. Plain ones only shut
        // down sending, which signals the end of the reply.
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      } else {
        co_await serve(socket);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
    } catch (const std::exception&) {
      // A client that went away or refused the certificate: nothing to answer.
    }
  }

  // Errors other than cancellation are skipped while the acceptor is open, so one failed accept
  // does not stop the server. Connections are detached, and only OpenGuard tracks how long they
  // live.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(*io, connection(std::move(socket)), asio::detached);
    }
  }
};

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

// The proxy setting and TLS come before the listener. The port is read after listen(), because
// binding to port 0 lets the system pick it. The thread starts last, so everything accept_loop
// touches exists first.
FakeBackend::FakeBackend(Options options) : impl_(std::make_unique<Impl>()) {
  keep_local_traffic_off_proxies();
  impl_->options = std::move(options);
  start_tls(impl_->tls, impl_->options, "fake backend");

  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.emplace(*impl_->io);
  impl_->acceptor->open(endpoint.protocol());
  impl_->acceptor->bind(endpoint);
  impl_->acceptor->listen();
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
  // run() keeps going while an accept is pending, until the io_context is stopped.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

// Stopping and joining first means no handler runs while the acceptor and io_context are torn
// down. The Impl they refer to is destroyed only afterwards, with impl_.
FakeBackend::~FakeBackend() {
  impl_->io->stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor->close(ec);
  impl_->acceptor.reset();
  // Destroying the io_context ends the connections still open (their sockets close).
  impl_->io.reset();
}

std::string FakeBackend::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

std::uint16_t FakeBackend::port() const { return impl_->port; }

const std::string& FakeBackend::ca_file() const { return ca_file_of(impl_->tls); }

// Each request gets a fresh copy of the captured reply, so each one starts from the same scripted
// state, generate's captured state included.
void FakeBackend::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // operator[] replaces any handler already on this exact method and path.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

// Returns a copy taken under the lock, so later arrivals do not change it.
std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::optional<RecordedRequest> FakeBackend::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->recorded.empty()) return std::nullopt;
  return impl_->recorded.back();
}

bool FakeBackend::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting, so a count already reached returns true at once; a
  // count of zero always does.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

std::size_t FakeBackend::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

bool FakeBackend::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->open == 0; });
}

// Routes and open connections are left alone; wait_for_requests counts only what arrives after
// this.
void FakeBackend::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace tavelo::fakes
