#pragma once
// The steps that every request to the backend service shares: the base URL copied under the
// read lock, the bearer token, sending with a fresh client, reading a failure reply's text and
// decoding a success reply into its record. The commands put their own sentences and console
// lines around these steps.

#include <chrono>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/state.hpp"
#include "net/decode.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "secrets/error.hpp"

namespace tavelo::app::backend {

// Default device description of sign-in and new sessions.
inline constexpr std::string_view kDefaultDeviceInfo = "Tavelo Desktop";

// The backend service base URL, copied under the AppState read lock, which is released at once.
runtime::Task<std::string> base_url(SharedState& state);

// The stored sign-in token, read through a KeychainManager built for this call.
std::expected<std::string, storage::StorageError> stored_token();

// The stored sign-in token, or the configured placeholder token when it cannot be read.
std::string token_or_placeholder();

// Runs a keychain call on the runtime's blocking pool and resumes the caller with its result. The
// Secret Service may wait for the user (a locked keyring asks for its password), and that wait
// must not hold one of the runtime's workers. `call` may capture by reference: it has ended when
// the caller resumes.
template <class F>
runtime::Task<std::invoke_result_t<F&>> keychain(F call) {
  auto pending = runtime::run_blocking(std::move(call));
  co_return co_await std::move(pending);
}

// stored_token() and token_or_placeholder() on the blocking pool, for commands that run as tasks.
runtime::Task<std::expected<std::string, storage::StorageError>> read_token();
runtime::Task<std::string> read_token_or_placeholder();

// Base URL and path joined as plain text: no slash is added or removed.
std::string join(std::string_view base, std::string_view path);

// "/api/sessions/" and the session id as one percent-encoded path segment.
std::string session_path(std::string_view session_id);

// Sends the request with a fresh client and waits for the reply's status. Takes the caller's
// named request (it is moved from): with GCC 12, objects with destructors must not be created
// as temporaries inside a co_await expression.
runtime::Task<std::expected<net::Response, net::HttpError>> send(net::Request&& request);

// The same on a client that the caller created first (for operations that print a line only once
// their client exists).
runtime::Task<std::expected<net::Response, net::HttpError>> send(net::Client&& client,
                                                                 net::Request&& request);

// A client that could not be created fails a command with the client's own text alone.
bool client_not_created(const net::HttpError& error);

// A failure reply's body as text; empty when it cannot be read.
runtime::Task<std::string> failure_text(net::Response& response);

// The whole body, decoded into T by the strict record rules; a body that breaks off or is not
// the record gives the client's error text.
template <class T>
runtime::Task<std::expected<T, net::HttpError>> read_record(net::Response& response) {
  auto bytes = co_await response.bytes();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return net::decode_json<T>(*bytes);
}

// The silent exchange of the session commands: no reply fails with "{phrase}: {client error}",
// a failure status with "{phrase}: {reply text}". A success reply is handed back unread.
runtime::Task<std::expected<net::Response, std::string>> exchange(net::Request&& request,
                                                                  std::string_view phrase);

// A reply text made fit for a console line: every occurrence of a secret that the request
// carried (a token, a sign-in code) is replaced, in case the service echoed it back.
std::string scrub(std::string text, std::initializer_list<std::string_view> secrets);

// A text in its debug form: Some("...") with the text quoted and escaped, or None.
std::string debug_text(const std::optional<std::string>& text);

}  // namespace tavelo::app::backend
