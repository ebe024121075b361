#pragma once
// The core of the client: each request is a libcurl easy handle, and every handle of the process
// runs in one curl multi handle on the runtime's own event loop (no thread per transfer). The
// status, the body and the end reach the caller through hooks, which run on the loop's strand.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace tavelo::net::detail {

struct TransferHooks {
  // Called once, when the header block of the final reply has ended.
  std::function<void(int status)> on_status;
  // Called with each piece of the body. False holds the piece back: the transfer pauses and
  // curl offers the same piece again after resume().
  std::function<bool(std::string_view chunk)> on_chunk;
  // Called once when the transfer has ended; no hook runs after it.
  std::function<void(std::expected<void, HttpError>)> on_end;
};

// A request that cannot be sent as it stands (bad method, header or content type), or none.
std::optional<HttpError> validate(const Request& request);

// A libcurl easy handle, made before a request is sent on it.
struct EasyHandle {
  EasyHandle();
  ~EasyHandle();
  EasyHandle(EasyHandle&&) noexcept;
  EasyHandle& operator=(EasyHandle&&) noexcept;
  void* curl = nullptr;  // CURL*, kept out of this header
};

// Tests only: while set, making a handle fails with this text, as when libcurl cannot start.
void set_handle_failure_for_testing(std::optional<std::string> reason);

// Starts libcurl (once per process) and makes a handle; fails with a Client error.
std::expected<EasyHandle, HttpError> make_handle();

struct Transfer;

// Sets the handle up for the request. `deadline` is the end of the request's total time-out,
// fixed when the request was made; none means no time-out. A failure before the status arrives
// is a Send error, after it a Read error.
std::expected<std::shared_ptr<Transfer>, HttpError> prepare(
    Request request, EasyHandle handle, TransferHooks hooks,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// Hands the transfer to the event loop; callable from any thread.
void start(std::shared_ptr<Transfer> transfer);
// A piece that on_chunk held back may be offered again.
void resume(std::shared_ptr<Transfer> transfer);
// Nobody wants the reply any more: the transfer ends and its connection closes; no hook runs.
void abandon(std::shared_ptr<Transfer> transfer);

// Tests only: called with every request as it is sent and the deadline fixed for it.
using RequestObserver = std::function<void(
    const Request& request, std::optional<std::chrono::steady_clock::time_point> deadline)>;
void observe_requests_for_testing(RequestObserver observer);
void notify_observer(const Request& request,
                     std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace tavelo::net::detail
