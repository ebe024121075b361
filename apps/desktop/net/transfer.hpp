#pragma once
// The synchronous core of the client: one libcurl easy handle runs one request to its end on the
// calling thread, reporting the status and the body through hooks as they arrive.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace tavelo::net::detail {

struct TransferHooks {
  // Called once, when the header block of the final reply has ended.
  std::function<void(int status)> on_status;
  // Called with each piece of the body; a returned text stops the transfer with that reason.
  std::function<std::optional<std::string>(std::string_view chunk)> on_chunk;
  // Polled while the transfer runs; true abandons it (nobody wants the reply any more).
  std::function<bool()> abandoned;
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

// Runs the request on the handle. A failure before the status arrived is a Send error, after it a
// Read error.
std::expected<void, HttpError> perform(const Request& request, TransferHooks& hooks,
                                       EasyHandle handle);

}  // namespace tavelo::net::detail
