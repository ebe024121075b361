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

// Runs the request. A failure before the status arrived is a Send error, after it a Read error.
std::expected<void, HttpError> perform(const Request& request, TransferHooks& hooks);

}  // namespace tavelo::net::detail
