/*
 * Implements the shared request steps that the commands chain together. A command copies the base
 * URL, reads the token through the keychain on the blocking pool, builds its request and passes it
 * to send. It then either decodes the reply or turns the failure into text. exchange chains send
 * and failure_text, so a session command gets back either a success reply with its body unread or
 * a finished error sentence.
 */
#include "account/backend.hpp"

#include <fmt/format.h>

#include "diag/printable.hpp"
#include "net/endpoints.hpp"
#include "net/redact.hpp"
#include "net/url.hpp"
#include "secrets/keychain.hpp"

namespace tavelo::app::backend {

runtime::Task<std::string> base_url(SharedState& state) {
  auto guard = co_await state.read();
  co_return guard->settings.backend_url;
}

std::expected<std::string, storage::StorageError> stored_token() {
  return storage::KeychainManager().get_auth_token();
}

std::string token_or_placeholder() {
  auto token = stored_token();
  // Every kind of keychain error is dropped here and gets the same placeholder, so the caller
  // cannot tell a missing token from a refused read.
  if (token) return std::move(*token);
  return net::placeholder_token();
}

runtime::Task<std::expected<std::string, storage::StorageError>> read_token() {
  co_return co_await keychain([] { return stored_token(); });
}

runtime::Task<std::string> read_token_or_placeholder() {
  co_return co_await keychain([] { return token_or_placeholder(); });
}

std::string join(std::string_view base, std::string_view path) {
  std::string url(base);
  url.append(path);
  return url;
}

std::string session_path(std::string_view session_id) {
  return "/api/sessions/" + net::encode_path_segment(session_id);
}

runtime::Task<std::expected<net::Response, net::HttpError>> send(net::Request&& request) {
  // Handed over in a statement of its own, outside the co_await expression.
  auto pending = net::send(std::move(request));
  co_return co_await std::move(pending);
}

runtime::Task<std::expected<net::Response, net::HttpError>> send(net::Client&& client,
                                                                 net::Request&& request) {
  auto pending = net::send(std::move(client), std::move(request));
  co_return co_await std::move(pending);
}

bool client_not_created(const net::HttpError& error) {
  return error.kind == net::HttpError::Kind::Client;
}

runtime::Task<std::string> failure_text(net::Response& response) {
  auto text = co_await response.text();
  // An unreadable body becomes an empty string, so the caller's message then ends in ": " with
  // nothing after it.
  if (!text) co_return std::string();
  co_return std::move(*text);
}

runtime::Task<std::expected<net::Response, std::string>> exchange(net::Request&& request,
                                                                  std::string_view phrase) {
  auto response = co_await backend::send(std::move(request));
  if (!response) {
    // This error gets no phrase prefix, so it reads the same as in the commands that create their
    // client first.
    if (client_not_created(response.error())) co_return std::unexpected(response.error().message);
    co_return std::unexpected(fmt::format("{}: {}", phrase, response.error().message));
  }
  if (!response->success()) {
    // The body is read only on this failure path; a success reply is returned with its body still
    // unread, for read_record.
    std::string text = co_await failure_text(*response);
    co_return std::unexpected(fmt::format("{}: {}", phrase, text));
  }
  co_return std::move(*response);
}

std::string scrub(std::string text, std::initializer_list<std::string_view> secrets) {
  // Secrets are redacted in list order, and each pass works on the text left by the one before.
  for (std::string_view secret : secrets) net::redact(text, secret);
  return text;
}

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return fmt::format("Some({})", diag::quoted(*text));
}

}  // namespace tavelo::app::backend
