#include "net/http.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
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

namespace {
std::atomic<std::size_t> whole_reply_limit{kWholeReplyLimit};

// "16 MiB", "512 KiB", "100 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}
}  // namespace

void set_whole_reply_limit_for_testing(std::optional<std::size_t> limit) {
  whole_reply_limit.store(limit.value_or(kWholeReplyLimit));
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

// Carries what the transfer learns on the event loop to the coroutine that reads the reply. When
// the reader is behind by `limit` bytes the transfer pauses (the connection stops being read)
// until the reader catches up, so a slow reader holds back the download instead of letting it
// pile up in memory.
class Pipe {
 public:
  static constexpr std::size_t limit = 1 << 20;

  // Loop side. False: no room, the piece stays with curl and the transfer pauses.
  bool push_chunk(std::string_view data) {
    std::unique_lock lock(mutex_);
    if (reader_gone_) return true;  // dropped; the transfer is being abandoned
    if (queued_bytes_ >= limit) {
      paused_ = true;
      return false;
    }
    queued_bytes_ += data.size();
    queue_.push_back(Event{Event::Kind::Chunk, 0, std::string(data), std::nullopt});
    wake_reader(lock);
    return true;
  }

  // Loop side: the status, the end or the failure.
  void push(Event event) {
    std::unique_lock lock(mutex_);
    if (reader_gone_) return;
    queue_.push_back(std::move(event));
    wake_reader(lock);
  }

  // Reader side.
  boost::asio::awaitable<Event> pop() {
    for (;;) {
      bool resume = false;
      std::optional<Event> event;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          event = std::move(queue_.front());
          queue_.pop_front();
          if (event->kind == Event::Kind::Chunk) {
            queued_bytes_ -= event->data.size();
            if (paused_ && queued_bytes_ < limit) {
              paused_ = false;
              resume = true;
            }
          }
        }
      }
      if (event) {
        if (resume && transfer_) detail::resume(transfer_);
        co_return std::move(*event);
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

  // Set once, before the transfer starts.
  void attach(std::shared_ptr<detail::Transfer> transfer) { transfer_ = std::move(transfer); }

  // Called when the reader goes away; no coroutine can be waiting in pop() then.
  void close_reader() {
    {
      std::lock_guard lock(mutex_);
      reader_gone_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (transfer_) detail::abandon(std::exchange(transfer_, nullptr));
  }

 private:
  void wake_reader(std::unique_lock<std::mutex>& lock) {
    auto waiter = std::exchange(waiter_, std::nullopt);
    lock.unlock();
    if (waiter) (*waiter)();
  }

  std::mutex mutex_;
  std::deque<Event> queue_;
  std::size_t queued_bytes_ = 0;
  bool paused_ = false;
  bool reader_gone_ = false;
  std::optional<runtime::Waker> waiter_;
  std::shared_ptr<detail::Transfer> transfer_;  // reader side only
};

detail::TransferHooks hooks_into(const std::shared_ptr<Pipe>& pipe) {
  // The hooks keep the pipe alive until the transfer ends; the loop drops them then.
  detail::TransferHooks hooks;
  hooks.on_status = [pipe](int status) {
    pipe->push(Event{Event::Kind::Status, status, {}, std::nullopt});
  };
  hooks.on_chunk = [pipe](std::string_view chunk) { return pipe->push_chunk(chunk); };
  hooks.on_end = [pipe](std::expected<void, HttpError> outcome) {
    if (outcome) {
      pipe->push(Event{Event::Kind::End, 0, {}, std::nullopt});
    } else {
      pipe->push(Event{Event::Kind::Failed, 0, {}, std::move(outcome.error())});
    }
  };
  return hooks;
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
  const std::size_t limit = whole_reply_limit.load();
  std::string all;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    if ((*chunk)->size() > limit - all.size()) {
      // Nothing more of it is read: the failure stays with the body, and dropping the response
      // closes the connection.
      body_->failure = HttpError{
          HttpError::Kind::Read,
          fmt::format("error reading response body: the reply is larger than {}, the most that "
                      "is read",
                      size_text(limit))};
      if (body_->pipe) body_->pipe->close_reader();
      body_->pipe.reset();
      co_return std::unexpected(*body_->failure);
    }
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
  // The total time-out counts from here, however long the request then waits to be started.
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  detail::notify_observer(request, deadline);
  if (auto invalid = detail::validate(request)) co_return std::unexpected(std::move(*invalid));

  auto body = std::make_unique<Response::Body>();
  body->pipe = std::make_shared<Pipe>();
  detail::EasyHandle easy =
      client.handle_ != nullptr ? std::move(client.handle_->easy) : detail::EasyHandle();
  auto transfer =
      detail::prepare(std::move(request), std::move(easy), hooks_into(body->pipe), deadline);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  body->pipe->attach(*transfer);
  detail::start(std::move(*transfer));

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
