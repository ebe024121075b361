#include "net/http.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "net/status.hpp"
#include "net/transfer.hpp"
#include "net/utf8.hpp"
#include "runtime/runtime.hpp"
#include "runtime/suspend.hpp"

namespace tavelo::net {

HttpError decoding_error(std::string_view message) {
  return {HttpError::Kind::Decode, fmt::format("error decoding response body: {}", message)};
}

Request Request::make(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return header("Authorization", fmt::format("Bearer {}", token));
}

Request& Request::json(std::string compact_json) {
  return bytes(std::move(compact_json), "application/json");
}

Request& Request::bytes(std::string data, std::string content_type) {
  body = Body{std::move(data), std::move(content_type)};
  form.reset();
  return *this;
}

Request& Request::multipart(std::vector<FormPart> parts) {
  form = std::move(parts);
  body.reset();
  return *this;
}

Request& Request::timeout_after(std::chrono::milliseconds total) {
  timeout = total;
  return *this;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
  enum class Kind { Status, Chunk, End, Failed };
  Kind kind;
  int status = 0;
  std::string data;
  std::optional<HttpError> error;
};

// Carries what the transfer thread learns to the coroutine that reads the reply. The transfer
// side waits while the reader is behind by more than `limit` bytes, so a slow reader holds back
// the download instead of letting it pile up in memory.
class Pipe {
 public:
  static constexpr std::size_t limit = 1 << 20;

  // Transfer side. Returns a reason to stop when the reader is gone or the deadline passed
  // while waiting for room.
  std::optional<std::string> push_chunk(std::string data, std::optional<Clock::time_point> deadline,
                                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto room = [&] { return reader_gone_ || queued_bytes_ < limit; };
    if (deadline) {
      if (!room_.wait_until(lock, *deadline, room)) {
        return fmt::format("operation timed out after {} ms", timeout.count());
      }
    } else {
      room_.wait(lock, room);
    }
    if (reader_gone_) return std::string("the reply is no longer wanted");
    queued_bytes_ += data.size();
    queue_.push_back(Event{Event::Kind::Chunk, 0, std::move(data), std::nullopt});
    wake_reader(lock);
    return std::nullopt;
  }

  // Transfer side: the status, the end or the failure; never waits.
  void push(Event event) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(event));
    wake_reader(lock);
  }

  bool reader_gone() const {
    std::lock_guard lock(mutex_);
    return reader_gone_;
  }

  // Reader side.
  boost::asio::awaitable<Event> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          Event event = std::move(queue_.front());
          queue_.pop_front();
          if (event.kind == Event::Kind::Chunk) {
            queued_bytes_ -= event.data.size();
            room_.notify_all();
          }
          co_return event;
        }
      }
      co_await runtime::suspend_until([this](runtime::Waker& waker) {
        std::unique_lock lock(mutex_);
        if (!queue_.empty()) {
          lock.unlock();
          waker();
          return;
        }
        waiter_.emplace(std::move(waker));
      });
    }
  }

  // Called when the reader goes away; no coroutine can be waiting in pop() then.
  void close_reader() {
    {
      std::lock_guard lock(mutex_);
      reader_gone_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    room_.notify_all();
  }

 private:
  void wake_reader(std::unique_lock<std::mutex>& lock) {
    auto waiter = std::exchange(waiter_, std::nullopt);
    lock.unlock();
    if (waiter) (*waiter)();
  }

  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Event> queue_;
  std::size_t queued_bytes_ = 0;
  bool reader_gone_ = false;
  std::optional<runtime::Waker> waiter_;
};

void run_transfer(const Request& request, detail::EasyHandle handle, Pipe& pipe) {
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  std::chrono::milliseconds timeout = request.timeout.value_or(std::chrono::milliseconds(0));

  detail::TransferHooks hooks;
  hooks.on_status = [&](int status) {
    pipe.push(Event{Event::Kind::Status, status, {}, std::nullopt});
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    return pipe.push_chunk(std::string(chunk), deadline, timeout);
  };
  hooks.abandoned = [&] { return pipe.reader_gone(); };

  std::expected<void, HttpError> outcome;
  try {
    outcome = detail::perform(request, hooks, std::move(handle));
  } catch (const std::exception& e) {
    outcome = std::unexpected(HttpError{HttpError::Kind::Client,
                                        fmt::format("error running HTTP request: {}", e.what())});
  }
  if (outcome) {
    pipe.push(Event{Event::Kind::End, 0, {}, std::nullopt});
  } else {
    pipe.push(Event{Event::Kind::Failed, 0, {}, std::move(outcome.error())});
  }
}

}  // namespace

struct Response::Body {
  std::shared_ptr<Pipe> pipe;
  bool ended = false;
  std::optional<HttpError> failure;

  ~Body() {
    if (pipe) pipe->close_reader();
  }
};

Response::Response(int status, std::unique_ptr<Body> body)
    : status_(status), body_(std::move(body)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::string Response::status_line() const { return status_text(status_); }

boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>>
Response::next_chunk() {
  if (!body_ || body_->ended) co_return std::optional<std::string>();
  if (body_->failure) co_return std::unexpected(*body_->failure);
  for (;;) {
    Event event = co_await body_->pipe->pop();
    switch (event.kind) {
      case Event::Kind::Chunk:
        co_return std::optional<std::string>(std::move(event.data));
      case Event::Kind::End:
        body_->ended = true;
        co_return std::optional<std::string>();
      case Event::Kind::Failed:
        body_->failure = std::move(event.error);
        co_return std::unexpected(*body_->failure);
      case Event::Kind::Status:
        break;  // only the first event is a status
    }
  }
}

boost::asio::awaitable<std::expected<std::string, HttpError>> Response::bytes() {
  std::string all;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    all.append(**chunk);
  }
}

boost::asio::awaitable<std::expected<std::string, HttpError>> Response::text() {
  auto all = co_await bytes();
  if (!all) co_return all;
  co_return lossy_utf8(*all);
}

struct Client::Handle {
  detail::EasyHandle easy;
};

std::expected<Client, HttpError> Client::create() {
  auto easy = detail::make_handle();
  if (!easy) return std::unexpected(std::move(easy.error()));
  auto handle = std::make_unique<Handle>();
  handle->easy = std::move(*easy);
  return Client(std::move(handle));
}

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

boost::asio::awaitable<std::expected<Response, HttpError>> send(Client client, Request request) {
  // Checked here so that a request that cannot be built does not take a thread.
  if (auto invalid = detail::validate(request)) co_return std::unexpected(std::move(*invalid));

  auto body = std::make_unique<Response::Body>();
  body->pipe = std::make_shared<Pipe>();
  detail::EasyHandle easy =
      client.handle_ != nullptr ? std::move(client.handle_->easy) : detail::EasyHandle();
  boost::asio::post(
      runtime::global().blocking_executor(),
      [request = std::move(request), easy = std::move(easy), pipe = body->pipe]() mutable {
        run_transfer(request, std::move(easy), *pipe);
      });

  // If this coroutine is dropped while it waits, `body` closes the pipe and the transfer stops.
  Event first = co_await body->pipe->pop();
  if (first.kind == Event::Kind::Failed) co_return std::unexpected(std::move(*first.error));
  co_return Response(first.status, std::move(body));
}

boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request) {
  if (auto invalid = detail::validate(request)) co_return std::unexpected(std::move(*invalid));
  auto client = Client::create();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto pending = send(std::move(*client), std::move(request));
  co_return co_await std::move(pending);
}

}  // namespace tavelo::net
