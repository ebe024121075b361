#include "net/transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "net/redact.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

namespace tavelo::net::detail {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Clock = std::chrono::steady_clock;

// curl_global_init must run once before the first handle, and not concurrently with itself.
CURLcode global_init() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

// Header values may hold visible characters, spaces and tabs, never line breaks or NUL.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// type "/" subtype, then optional parameters, e.g. "audio/wav" or "text/plain; charset=utf-8".
bool is_media_type(std::string_view s) {
  if (!is_field_value(s)) return false;
  auto semi = s.find(';');
  auto essence = s.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  return is_token(essence.substr(0, slash)) && is_token(essence.substr(slash + 1));
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const Header& h) { return equals_ignore_case(h.name, name); });
}

HttpError request_error(const Request& request, std::string_view what) {
  return {HttpError::Kind::Request, fmt::format("error building request for url ({}): {}",
                                                url_for_display(request.url), what)};
}

}  // namespace

// One request on one easy handle. Made on the caller's thread; once handed to the event loop,
// touched only on the loop's strand.
struct Transfer {
  Request request;  // the body's bytes are sent from here, so it lives as long as the handle
  Easy easy;
  HeaderList headers;
  Mime mime;
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferHooks hooks;
  std::optional<Clock::time_point> deadline;
  bool status_reported = false;
  bool paused = false;    // the last piece was held back; curl delivers it again on resume
  bool finished = false;  // ended or abandoned: no hook runs any more
  std::optional<std::string> stop_reason;

  void report_status() {
    if (status_reported) return;
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    status_reported = true;
    if (hooks.on_status) hooks.on_status(static_cast<int>(code));
  }

  // What curl's result means to the caller: a failure before the status is a Send error, after
  // it a Read error.
  std::expected<void, HttpError> outcome(CURLcode code);
};

namespace {

size_t header_block(Transfer& transfer, char* data, size_t length);
size_t body_piece(Transfer& transfer, char* data, size_t length);

// Exceptions must not unwind through libcurl's C code: a failing hook stops the transfer.
template <typename F>
size_t guarded(Transfer& transfer, F callback) {
  try {
    return callback();
  } catch (const std::exception& e) {
    transfer.stop_reason = e.what();
  } catch (...) {
    transfer.stop_reason = "the transfer's reader failed";
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  return guarded(transfer, [&]() -> size_t { return header_block(transfer, data, size * count); });
}

size_t header_block(Transfer& transfer, char* data, size_t length) {
  std::string_view line(data, length);
  if (transfer.status_reported || (line != "\r\n" && line != "\n")) return length;
  // The end of a header block. Interim replies (100 Continue and the like) come before the final
  // one; only the final block carries the status that the caller sees.
  long code = 0;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200 && code != 101) return length;
  transfer.report_status();
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  return guarded(transfer, [&]() -> size_t { return body_piece(transfer, data, size * count); });
}

size_t body_piece(Transfer& transfer, char* data, size_t length) {
  if (length == 0) return 0;
  // A body without a header block cannot happen with HTTP/1.1 or later; report what curl has.
  transfer.report_status();
  if (transfer.hooks.on_chunk && !transfer.hooks.on_chunk(std::string_view(data, length))) {
    // The reader is behind: curl keeps the piece and the connection waits until it catches up.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return length;
}

std::string header_line(const Header& h) {
  // "Name:" would remove the header; "Name;" is curl's way to send it with an empty value.
  if (h.value.empty()) return h.name + ";";
  return h.name + ": " + h.value;
}

}  // namespace

std::optional<HttpError> validate(const Request& request) {
  if (!is_token(request.method)) return request_error(request, "invalid HTTP method");
  for (const auto& h : request.headers) {
    // Neither names nor values are quoted: a value may be a credential.
    if (!is_token(h.name)) return request_error(request, "invalid header name");
    if (!is_field_value(h.value)) {
      return request_error(request, fmt::format("invalid value for header `{}`", h.name));
    }
  }
  if (request.body && request.form) {
    return request_error(request, "a request has either a body or a multipart form");
  }
  if (request.body && !is_media_type(request.body->content_type)) {
    return request_error(request,
                         fmt::format("invalid content type \"{}\"", request.body->content_type));
  }
  if (request.form) {
    for (const auto& part : *request.form) {
      if (part.content_type && !is_media_type(*part.content_type)) {
        return request_error(request,
                             fmt::format("invalid content type \"{}\"", *part.content_type));
      }
      if (!is_field_value(part.name) || (part.file_name && !is_field_value(*part.file_name))) {
        return request_error(request, "invalid name or file name of a form part");
      }
    }
  }
  return std::nullopt;
}

EasyHandle::EasyHandle() = default;
EasyHandle::~EasyHandle() {
  if (curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl));
}
EasyHandle::EasyHandle(EasyHandle&& other) noexcept : curl(std::exchange(other.curl, nullptr)) {}
EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept {
  if (this != &other) {
    if (curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl));
    curl = std::exchange(other.curl, nullptr);
  }
  return *this;
}

namespace {
std::mutex handle_failure_mutex;
std::optional<std::string> handle_failure;
}  // namespace

void set_handle_failure_for_testing(std::optional<std::string> reason) {
  std::lock_guard lock(handle_failure_mutex);
  handle_failure = std::move(reason);
}

std::expected<EasyHandle, HttpError> make_handle() {
  {
    std::lock_guard lock(handle_failure_mutex);
    if (handle_failure) return std::unexpected(HttpError{HttpError::Kind::Client, *handle_failure});
  }
  if (CURLcode init = global_init(); init != CURLE_OK) {
    return std::unexpected(
        HttpError{HttpError::Kind::Client,
                  fmt::format("error building HTTP client: {}", curl_easy_strerror(init))});
  }
  EasyHandle handle;
  handle.curl = curl_easy_init();
  if (handle.curl == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Client,
                                     "error building HTTP client: could not create a handle"});
  }
  return handle;
}

std::expected<void, HttpError> Transfer::outcome(CURLcode code) {
  if (code == CURLE_OK) {
    report_status();
    return {};
  }
  std::string cause;
  if (code == CURLE_WRITE_ERROR && stop_reason) {
    cause = *stop_reason;
  } else if (code == CURLE_OPERATION_TIMEDOUT && request.timeout) {
    cause = fmt::format("operation timed out after {} ms", request.timeout->count());
  } else if (error_buffer[0] != '\0') {
    cause = error_buffer;
  } else {
    cause = curl_easy_strerror(code);
  }
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  for (const auto& header : request.headers) {
    if (!equals_ignore_case(header.name, "Authorization")) continue;
    // The credential is what follows the scheme ("Bearer <token>"); the whole value contains it.
    auto space = header.value.find(' ');
    redact(cause, space == std::string::npos ? std::string_view(header.value)
                                             : std::string_view(header.value).substr(space + 1));
  }

  if (status_reported) {
    return std::unexpected(
        HttpError{HttpError::Kind::Read, fmt::format("error reading response body: {}", cause)});
  }
  return std::unexpected(HttpError{
      HttpError::Kind::Send,
      fmt::format("error sending request for url ({}): {}", url_for_display(request.url), cause)});
}

std::expected<std::shared_ptr<Transfer>, HttpError> prepare(
    Request request, EasyHandle handle, TransferHooks hooks,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (auto invalid = validate(request)) return std::unexpected(*invalid);
  if (handle.curl == nullptr) {
    return std::unexpected(
        HttpError{HttpError::Kind::Client, "error building HTTP client: no handle"});
  }
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->easy.reset(static_cast<CURL*>(std::exchange(handle.curl, nullptr)));
  transfer->hooks = std::move(hooks);
  transfer->deadline = deadline;
  const Request& r = transfer->request;
  CURL* h = transfer->easy.get();
  Transfer* self = transfer.get();

  // Options that a user's environment must not change: checked TLS, no redirects, HTTP only.
  curl_easy_setopt(h, CURLOPT_PRIVATE, self);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, self->error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // One request, one connection: the loop's connection cache must not hand this one to the next.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // The proxy tunnel's own reply must not be taken for the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, self);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, self);

  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(self->headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)self->headers.release();
    self->headers.reset(grown);
    return true;
  };
  bool ok = true;
  for (const auto& header : r.headers) ok = ok && append(header_line(header));
  // No "Expect: 100-continue" round trip before larger bodies.
  ok = ok && append("Expect:");

  const std::string& method = r.method;
  if (r.form) {
    self->mime.reset(curl_mime_init(h));
    ok = ok && self->mime != nullptr;
    for (const auto& part : *r.form) {
      if (!ok) break;
      curl_mimepart* p = curl_mime_addpart(self->mime.get());
      ok = p != nullptr && curl_mime_name(p, part.name.c_str()) == CURLE_OK &&
           curl_mime_data(p, part.data.data(), part.data.size()) == CURLE_OK &&
           (!part.file_name || curl_mime_filename(p, part.file_name->c_str()) == CURLE_OK) &&
           (!part.content_type || curl_mime_type(p, part.content_type->c_str()) == CURLE_OK);
    }
    if (ok) curl_easy_setopt(h, CURLOPT_MIMEPOST, self->mime.get());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (r.body) {
    if (!has_header(r, "Content-Type")) {
      ok = ok && append("Content-Type: " + r.body->content_type);
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->bytes.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->bytes.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // An empty POST; curl would otherwise label it as a url-encoded form.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (!has_header(r, "Content-Type")) ok = ok && append("Content-Type:");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) {
    return std::unexpected(
        HttpError{HttpError::Kind::Client, "error building HTTP client: out of memory"});
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, self->headers.get());
  return transfer;
}

// --- the event loop ---------------------------------------------------------------------------
//
// Every transfer of the process runs in one curl multi handle, driven by the runtime's workers:
// curl tells which sockets it waits on and when it next needs to run, Asio waits for those and
// calls curl back. A transfer that never ends costs a socket and a few kilobytes, not a thread,
// so silent requests cannot hold up the others. curl's multi handle is not thread-safe; all calls
// into it run on one strand.

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

class Loop {
 public:
  Loop()
      : strand_(asio::make_strand(runtime::global().executor())),
        timer_(strand_),
        multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  void start(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [this, transfer = std::move(transfer)]() mutable { add(transfer); });
  }

  void resume(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [this, transfer = std::move(transfer)] {
      if (transfer->finished || !transfer->paused) return;
      transfer->paused = false;
      // May hand the held piece to the reader at once, and pause again if there is no room.
      curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
      collect();
    });
  }

  void abandon(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [this, transfer = std::move(transfer)] {
      if (transfer->finished) return;
      transfer->finished = true;
      transfer->hooks = {};
      if (running_.erase(transfer->easy.get()) > 0) {
        curl_multi_remove_handle(multi_, transfer->easy.get());
      }
    });
  }

 private:
  // One socket that curl waits on. The descriptor does not own the socket: curl closes it, after
  // telling us to stop watching it.
  struct Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  void add(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->finished) return;
    CURL* easy = transfer->easy.get();
    if (transfer->deadline) {
      // The deadline was fixed when the request was made; curl counts from now, so it gets what
      // is left of it (0 would mean no time-out to curl).
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*transfer->deadline - Clock::now());
      long ms =
          static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, LONG_MAX));
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    }
    CURLMcode code = multi_ == nullptr ? CURLM_OUT_OF_MEMORY : curl_multi_add_handle(multi_, easy);
    if (code != CURLM_OK) {
      end(transfer, std::unexpected(HttpError{
                        HttpError::Kind::Client,
                        fmt::format("error building HTTP client: {}", curl_multi_strerror(code))}));
      return;
    }
    running_[easy] = transfer;
  }

  void end(const std::shared_ptr<Transfer>& transfer, std::expected<void, HttpError> outcome) {
    if (transfer->finished) return;
    transfer->finished = true;
    auto hooks = std::exchange(transfer->hooks, {});
    if (hooks.on_end) hooks.on_end(std::move(outcome));
  }

  // Hands every finished transfer its outcome.
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      auto found = running_.find(easy);
      if (found == running_.end()) continue;
      std::shared_ptr<Transfer> transfer = std::move(found->second);
      running_.erase(found);
      curl_multi_remove_handle(multi_, easy);
      auto outcome = transfer->outcome(code);
      end(transfer, std::move(outcome));
    }
  }

  void act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect();
  }

  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, socket, watch](boost::system::error_code ec) {
                                     watch->reading = false;
                                     ready(socket, watch, ec, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, socket, watch](boost::system::error_code ec) {
                                     watch->writing = false;
                                     ready(socket, watch, ec, CURL_CSELECT_OUT);
                                   });
    }
  }

  void ready(curl_socket_t socket, const std::shared_ptr<Watch>& watch,
             boost::system::error_code ec, int events) {
    if (watch->gone || ec == asio::error::operation_aborted) return;
    act(socket, ec ? CURL_CSELECT_ERR : events);
    if (!ec && !watch->gone) arm(socket, watch);
  }

  void watch(curl_socket_t socket, int what) {
    auto& entry = watches_[socket];
    if (!entry) {
      entry = std::make_shared<Watch>(strand_);
      boost::system::error_code ec;
      entry->descriptor.assign(socket, ec);
      if (ec) {
        watches_.erase(socket);
        return;
      }
    }
    entry->wanted = what;
    // A wait for a direction curl no longer wants completes once and is not renewed.
    arm(socket, entry);
  }

  void forget(curl_socket_t socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    found->second->gone = true;
    (void)found->second->descriptor.release();  // cancels its waits; curl closes the socket
    watches_.erase(found);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& loop = *static_cast<Loop*>(user);
    try {
      if (what == CURL_POLL_REMOVE) {
        loop.forget(socket);
      } else {
        loop.watch(socket, what);
      }
    } catch (...) {
      return -1;
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& loop = *static_cast<Loop*>(user);
    try {
      if (timeout_ms < 0) {
        loop.timer_.cancel();
        return 0;
      }
      // Never run curl from inside its own callback: even "now" goes through the timer.
      loop.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
      loop.timer_.async_wait([&loop](boost::system::error_code ec) {
        if (!ec) loop.act(CURL_SOCKET_TIMEOUT, 0);
      });
    } catch (...) {
      return -1;
    }
    return 0;
  }

  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

Loop& loop() {
  // Never destroyed, like the runtime whose workers drive it.
  static Loop* instance = [] {
    (void)global_init();
    return new Loop();
  }();
  return *instance;
}

}  // namespace

void start(std::shared_ptr<Transfer> transfer) { loop().start(std::move(transfer)); }
void resume(std::shared_ptr<Transfer> transfer) { loop().resume(std::move(transfer)); }
void abandon(std::shared_ptr<Transfer> transfer) { loop().abandon(std::move(transfer)); }

namespace {
std::mutex observer_mutex;
RequestObserver observer;
}  // namespace

void observe_requests_for_testing(RequestObserver watcher) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(watcher);
}

void notify_observer(const Request& request,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  RequestObserver copy;
  {
    std::lock_guard lock(observer_mutex);
    copy = observer;
  }
  if (copy) copy(request, deadline);
}

}  // namespace tavelo::net::detail
