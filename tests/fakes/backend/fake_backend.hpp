#pragma once
// A scripted HTTP/1.1 service on 127.0.0.1 for tests: the fake backend service, and (the same
// class) the fake language-model service. It listens on a port that the system picks, answers
// each request as the test scripted it, and records every request exactly as it arrived.
//
//   #include "backend/fake_backend.hpp"   (target tavelo_fake_backend)
//   tavelo::fakes::FakeBackend backend;                       // starts listening at once
//   backend.on("POST", "/api/sessions", Reply::json(200, R"({"id":"s1"})"));
//   std::string base = backend.url();                        // "http://127.0.0.1:40123"
//   ... run the code under test against base ...
//   auto request = backend.last_request();                   // method, target, headers, body
//   EXPECT_EQ(request->header("Authorization"), "Bearer t");
//   // The destructor stops the server and closes every connection still open.
//
// Routes: on(method, path, ...) matches the method exactly and the path without its query;
// a scripted path that contains '?' must match the whole target, query included. A later on()
// for the same route replaces the earlier one. A request that matches no route gets
// 404 with the body "no reply scripted for {method} {target}".
//
// Replies (all fields of Reply can be combined):
//   Reply::json(200, "{...}"), Reply::text(500, "oops")   status, Content-Type and body
//   reply.delay_before_headers = 2s                      wait before anything is written
//   reply.hold = gate                                    after that, wait until the test calls
//                                                         gate->open() (a service that answers
//                                                         only when told)
//   reply.pieces = {{0ms, "data: a\n"}, {50ms, "data: b\n"}}   body written in pieces, each after
//                                                         its delay (after `body`, if any)
//   reply.pieces[1].gate = gate                          the piece waits (after its delay) until
//                                                         the test calls gate->open()
//   reply.on_sending = [](std::size_t i) {...}           called just before piece i is written
//                                                         (for timing measurements)
//   reply.chunked = true                                 Transfer-Encoding: chunked, one chunk
//                                                         per piece (else Content-Length of all)
//   reply.generate = [n = 0]() mutable -> std::optional<std::string> { ... }
//                                                         after the pieces, a body made as it is
//                                                         written: each text the function gives,
//                                                         until it gives none (a flood of any
//                                                         size that the fake never holds whole;
//                                                         chunked, or sent until the connection
//                                                         closes without a length)
//   reply.break_after = 10                               close the connection after 10 body
//                                                         bytes, although more were announced
//   Reply::silent()                                      read the request, never answer
//   reply.raw = "HTTP/1.1 ..."                           write exactly these bytes, then close
// A Handler (std::function<Reply(const RecordedRequest&)>) computes the reply per request.
//
// TLS: FakeBackend({.tls = true}) serves HTTPS with a self-signed certificate made at start for
// `certificate_host` (an IP address or a DNS name); ca_file() is its PEM file, which a client
// trusts only when told to. url() then starts with "https://".
//
// The first FakeBackend adds 127.0.0.1 and localhost to NO_PROXY, so that a proxy set in the
// environment never takes the tests' requests elsewhere.

#include <atomic>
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

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query, exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // the exact bytes
  // The request line and header block exactly as they arrived, up to the blank line: shows what
  // a parser would tidy away (white space at the end of a value, say).
  std::string head;

  std::string path() const;  // the target without its query
  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name there are.
  std::size_t header_count(std::string_view name) const;
};

// A latch that holds back a scripted piece until the test opens it; thread-safe.
class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct Reply {
  struct Piece {
    std::chrono::milliseconds delay{0};
    std::string data;
    std::shared_ptr<Gate> gate;  // none: the piece goes out after its delay
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<Piece> pieces;
  bool chunked = false;
  std::chrono::milliseconds delay_before_headers{0};
  std::shared_ptr<Gate> hold;  // none: the reply goes out after delay_before_headers
  std::optional<std::size_t> break_after;
  bool never_answer = false;
  std::optional<std::string> raw;
  std::function<void(std::size_t piece)> on_sending;     // runs on the server's thread
  std::function<std::optional<std::string>()> generate;  // runs on the server's thread

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
  static Reply silent();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeBackend {
 public:
  using Options = TlsOptions;

  FakeBackend();
  explicit FakeBackend(Options options);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const;  // scheme, 127.0.0.1 and the port, without a trailing slash
  std::uint16_t port() const;
  const std::string& ca_file() const;  // TLS only; empty otherwise

  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::optional<RecordedRequest> last_request() const;
  // Waits until at least `count` requests have arrived; false when the time ran out first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();

  // Connections accepted and not yet finished (a reply still being written, or held open).
  std::size_t open_connections() const;
  // Waits until no connection is open; false when the time ran out first. Shows that a client
  // has let go of a connection (for example after abandoning a streamed reply).
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::fakes
