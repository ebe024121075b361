#pragma once
// The HTTP client. One request is one fresh connection: nothing is shared or reused between
// requests. Transfers run on the runtime's own event loop (no thread each); the calling coroutine
// awaits the reply.
//
//   net::Request request = net::Request::post(url)
//                              .bearer(token)
//                              .json(R"({"deviceInfo":"Tavelo Desktop"})")
//                              .timeout_after(std::chrono::seconds(10));
//   auto response = co_await net::send(std::move(request));
//   if (!response) ...               // no reply: response.error().message says why
//   response->status();              // e.g. 404; net::status_text() gives "404 Not Found"
//   auto text = co_await response->text();       // or bytes(), or next_chunk() in a loop
//   if (!text) ...                   // the reply broke off or timed out while being read
//
// Error texts name what failed and the URL without its query, user name or password; they never
// carry a header value, so no token reaches a message.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::net {

struct HttpError {
  enum class Kind {
    Client,   // the client could not be created
    Request,  // the request could not be built (a bad header, content type or method)
    Send,  // no reply arrived: name resolution, connection, TLS, or the time-out before the status
    Read,  // the status arrived but the body broke off or the time-out ran out while reading it
    Decode,  // the body arrived but is not the document the caller expected
  };

  Kind kind;
  std::string message;

  // True when there is no reply at all (as opposed to a reply that could not be read).
  bool no_reply() const {
    return kind == Kind::Client || kind == Kind::Request || kind == Kind::Send;
  }
};

// "error decoding response body: {message}".
HttpError decoding_error(std::string_view message);

// The most a whole-reply read (text(), bytes()) takes in; a longer reply fails to be read. A reply
// read piece by piece (next_chunk()) is bounded by its reader instead.
inline constexpr std::size_t kWholeReplyLimit = std::size_t{16} << 20;
// Tests only: a smaller bound for whole-reply reads while set; none restores the built-in one.
void set_whole_reply_limit_for_testing(std::optional<std::size_t> limit);

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct Body {
  std::string bytes;
  std::string content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::optional<Body> body;
  std::optional<std::vector<FormPart>> form;  // a multipart form instead of `body`
  // Total time-out: connecting, sending, waiting for the reply and reading its body.
  // None: wait as long as the connection stays open.
  std::optional<std::chrono::milliseconds> timeout;
  // Trust the certificates of this PEM file instead of the system's store (for test services).
  std::optional<std::string> ca_file;

  static Request get(std::string url) { return make("GET", std::move(url)); }
  static Request post(std::string url) { return make("POST", std::move(url)); }
  static Request patch(std::string url) { return make("PATCH", std::move(url)); }
  static Request del(std::string url) { return make("DELETE", std::move(url)); }
  static Request make(std::string method, std::string url);

  Request& header(std::string name, std::string value);
  // `Authorization: Bearer <token>`, the token exactly as given.
  Request& bearer(std::string_view token);
  // A JSON body (the caller writes it compactly) with `Content-Type: application/json`.
  Request& json(std::string compact_json);
  Request& bytes(std::string data, std::string content_type);
  Request& multipart(std::vector<FormPart> parts);
  Request& timeout_after(std::chrono::milliseconds total);
};

// A reply whose status has arrived. The body is read on demand, once: whole with text() or
// bytes(), or piece by piece with next_chunk(). Dropping the Response stops the transfer.
class Response {
 public:
  struct Body;

  Response(int status, std::unique_ptr<Body> body);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  // "200 OK", "599 <unknown status code>".
  std::string status_line() const;
  bool success() const { return status_ >= 200 && status_ <= 299; }

  // The rest of the body, as UTF-8 text (an invalid sequence becomes U+FFFD). A body longer than
  // kWholeReplyLimit fails with a Read error that says so, and the transfer stops.
  boost::asio::awaitable<std::expected<std::string, HttpError>> text();
  // The rest of the body, as it came; bounded as text() is.
  boost::asio::awaitable<std::expected<std::string, HttpError>> bytes();
  // The next piece of the body as it arrives; none once the body has ended.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();

 private:
  int status_;
  std::unique_ptr<Body> body_;
};

// A fresh client for one request. Creating it can fail (libcurl cannot start, no memory): a
// caller that must know before it goes on creates the client first and then sends on it.
class Client {
 public:
  static std::expected<Client, HttpError> create();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  struct Handle;

 private:
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
  friend boost::asio::awaitable<std::expected<Response, HttpError>> send(Client client,
                                                                         Request request);
};

// Sends the request on the client and completes when the reply's status has arrived (or no
// reply will).
boost::asio::awaitable<std::expected<Response, HttpError>> send(Client client, Request request);

// The same with a client made for it.
boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request);

}  // namespace tavelo::net
