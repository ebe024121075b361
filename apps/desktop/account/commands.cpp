/*
 * Implements the account and session commands and registers them in account_commands. Each task
 * command copies the base URL under a short read lock, gets the token through the keychain on the
 * blocking pool, sends one request with a time-out, and maps any failure to an error string. Only
 * the health, sign-in, refresh, current-user and sign-out paths write to AppState, and the health,
 * sign-in and current-user paths move connection_state through apply_health_check and
 * apply_user_known. Sign-in and refresh store the new token before caching the user. The session
 * commands fall back to a placeholder token when none is stored, except summarize, which requires
 * one.
 */
#include "account/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/backend.hpp"
#include "account/records.hpp"
#include "account/token.hpp"
#include "core/state.hpp"
#include "diag/console.hpp"
#include "net/endpoints.hpp"
#include "secrets/keychain.hpp"

namespace tavelo::app {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// ---------------------------------------------------------------------------------------------
// Connection state

// The outcome of a health check, applied under the write lock with the user and state as they
// are at that moment.
void apply_health_check(AppState& state, bool reachable) {
  // An unreachable service overrides everything, even a signed-in user: OnlineReady with reachable
  // false becomes OfflineLocked.
  if (!reachable) {
    state.connection_state = ConnectionState::OfflineLocked;
  } else if (state.current_user) {
    // Reachable with a cached user goes straight to OnlineReady, whatever the state was before.
    state.connection_state = ConnectionState::OnlineReady;
  } else if (state.connection_state == ConnectionState::Boot ||
             state.connection_state == ConnectionState::OfflineLocked) {
    // Reachable without a user only moves Boot or OfflineLocked on; Connecting and OnlineReady
    // stay as they are.
    state.connection_state = ConnectionState::Connecting;
  }
}

// A user became known (signed in, or confirmed by the backend service).
void apply_user_known(AppState& state) {
  // Only Connecting advances. From Boot or OfflineLocked, the next health check that sees a cached
  // user sets OnlineReady instead.
  if (state.connection_state == ConnectionState::Connecting) {
    state.connection_state = ConnectionState::OnlineReady;
  }
}

Task<CommandResult> check_connectivity(CommandContext& ctx) {
  auto& shared = ctx.shared<SharedState>();
  std::string base;
  bool developer_mode = false;
  {
    // Both settings are copied in one read-lock scope, so they come from the same moment, and the
    // lock is released before any network wait.
    auto state = co_await shared.read();
    base = state->settings.backend_url;
    developer_mode = state->settings.dev_direct_openai;
  }
  const std::string url = backend::join(base, "/api/health");
  diag::outf("[tavelo] Checking connectivity: {}", url);

  bool reachable = false;
  // Five seconds bounds the check, so the command finishes within about ten seconds even when the
  // fallback probe also runs.
  auto health_request = net::Request::get(url).timeout_after(5s);
  auto health = co_await backend::send(std::move(health_request));
  if (health) {
    // Any reply settles it; its body is not read and no fallback follows.
    diag::outf("[tavelo] Health check response: {}", health->status_line());
    // The result is the reply's success flag: a 503 from /api/health gives false.
    reachable = health->success();
  } else {
    if (backend::client_not_created(health.error())) {
      // Only a client that could not be built fails the command; a network error instead becomes
      // an unreachable result below.
      co_return std::unexpected(health.error().message);
    }
    diag::outf("[tavelo] Health check failed: {}", health.error().message);
    // Without developer mode, a failed health request simply leaves reachable false.
    if (developer_mode) {
      // In the direct language-model mode the service that answers questions is the
      // language-model service itself; any reply from it (an unauthenticated probe normally
      // gets 401) shows it can be reached.
      auto models_request =
          net::Request::get(backend::join(net::llm_url(), "/v1/models")).timeout_after(5s);
      auto models = co_await backend::send(std::move(models_request));
      reachable = models.has_value();
    }
  }

  {
    // The write lock is taken only after every request has finished. apply_health_check therefore
    // sees current_user as it is now, which may have changed during the awaits.
    auto state = co_await shared.write();
    apply_health_check(*state, reachable);
  }
  // The command's result is this bool; the connection-state change is a side effect.
  co_return reachable;
}

// ---------------------------------------------------------------------------------------------
// Sign-in with Google

Task<CommandResult> get_google_auth_url(CommandContext& ctx) {
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  // The client is created before the console line, so a failure to create it returns the client's
  // own message and prints nothing.
  auto client = net::Client::create();
  if (!client) co_return std::unexpected(client.error().message);
  const std::string url = backend::join(base, "/api/auth/google");
  diag::outf("[tavelo] Getting Google auth URL from: {}", url);

  auto request = net::Request::get(url).timeout_after(10s);
  auto response = co_await backend::send(std::move(*client), std::move(request));
  if (!response) {
    if (backend::client_not_created(response.error()))
      co_return std::unexpected(response.error().message);
    co_return std::unexpected(fmt::format("Failed to get auth URL: {}", response.error().message));
  }
  // The status line is kept so it can go into both the console line and the returned error text.
  const std::string status = response->status_line();
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    diag::outf("[tavelo] Google auth URL error: {} - {}", status, text);
    co_return std::unexpected(fmt::format("Failed to get Google auth URL: {} - {}", status, text));
  }
  // A body that cannot be decoded fails with the client's error text alone, with no prefix.
  auto record = co_await backend::read_record<GoogleAuthUrlResponse>(*response);
  if (!record) co_return std::unexpected(record.error().message);
  co_return json::to_json(*record);
}

Task<CommandResult> google_auth_callback(CommandContext& ctx, std::string code,
                                         std::optional<std::string> device_info) {
  auto& shared = ctx.shared<SharedState>();
  const std::string base = co_await backend::base_url(shared);
  auto client = net::Client::create();
  if (!client) co_return std::unexpected(client.error().message);
  const std::string url = backend::join(base, "/api/auth/google/callback");
  diag::outf("[tavelo] Sending auth callback to: {}", url);
  // Only the code's length is printed, never the code itself.
  diag::outf("[tavelo] Code length: {}", code.size());

  nlohmann::json body;
  body["code"] = code;
  // Without a deviceInfo argument the default description is sent.
  body["deviceInfo"] = device_info.value_or(std::string(backend::kDefaultDeviceInfo));
  auto request = net::Request::post(url).json(json::dump(body)).timeout_after(30s);
  auto response = co_await backend::send(std::move(*client), std::move(request));
  if (!response) {
    if (backend::client_not_created(response.error()))
      co_return std::unexpected(response.error().message);
    co_return std::unexpected(fmt::format("Auth callback failed: {}", response.error().message));
  }
  const std::string status = response->status_line();
  diag::outf("[tavelo] Auth callback response status: {}", status);
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    // The console line has the code redacted from the reply text, but the returned error carries
    // the text as received.
    diag::outf("[tavelo] Auth callback error: {} - {}", status, backend::scrub(text, {code}));
    co_return std::unexpected(fmt::format("Authentication failed ({}): {}", status, text));
  }
  auto reply = co_await backend::read_record<GoogleCallbackResponse>(*response);
  if (!reply) co_return std::unexpected(reply.error().message);

  // The token is stored before the user is cached: a refused write caches nobody.
  if (auto stored = co_await backend::keychain(
          [&] { return storage::KeychainManager().set_auth_token(reply->token); });
      !stored) {
    co_return std::unexpected(storage::display(stored.error()));
  }
  // The user is cached and the connection state advanced under one write lock, so no reader sees
  // the user without the state change.
  AuthUser user = reply->user.to_user();
  {
    auto state = co_await shared.write();
    state->current_user = user;
    apply_user_known(*state);
  }
  co_return json::to_json(user);
}

// ---------------------------------------------------------------------------------------------
// The sign-in token

constexpr std::string_view kNoToken = "No auth token found. Please sign in.";

// Runs synchronously and reads the keychain directly, without the blocking pool. Any failure to
// read a token reports true.
CommandResult check_token_needs_refresh() {
  auto token = backend::stored_token();
  if (!token) return true;
  return token_needs_refresh(*token, kRefreshThresholdSecs);
}

// Null both when no token can be read and when its payload cannot be decoded. Otherwise it is the
// seconds left on the token, counted from unix_now.
CommandResult get_token_expiry() {
  auto token = backend::stored_token();
  if (!token) return nullptr;
  auto payload = decode_jwt_payload(*token);
  if (!payload) return nullptr;
  return seconds_left(*payload, unix_now());
}

// The refresh shared by `refresh_auth_token` and `ensure_valid_token`.
Task<std::expected<AuthUser, std::string>> refresh_token(SharedState& shared) {
  // There is no placeholder here: without a stored token the refresh fails with kNoToken and sends
  // nothing.
  auto token = co_await backend::read_token();
  if (!token) co_return std::unexpected(std::string(kNoToken));
  const std::string base = co_await backend::base_url(shared);
  auto client = net::Client::create();
  if (!client) co_return std::unexpected(client.error().message);
  const std::string url = backend::join(base, "/api/auth/refresh");
  diag::out("[tavelo] Refreshing auth token...");

  nlohmann::json body;
  body["deviceInfo"] = backend::kDefaultDeviceInfo;
  // The current token authorizes its own refresh.
  auto request = net::Request::post(url).bearer(*token).json(json::dump(body)).timeout_after(30s);
  auto response = co_await backend::send(std::move(*client), std::move(request));
  if (!response) {
    if (backend::client_not_created(response.error()))
      co_return std::unexpected(response.error().message);
    co_return std::unexpected(fmt::format("Token refresh failed: {}", response.error().message));
  }
  const std::string status = response->status_line();
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    // The token is redacted from the console line only; the returned error keeps the text as
    // received.
    diag::outf("[tavelo] Token refresh error: {} - {}", status, backend::scrub(text, {*token}));
    // Only a 401 clears local credentials. Other failures, such as a 500, leave the token and the
    // cached user in place.
    if (response->status() == 401) {
      // The backend service no longer accepts the token: forget it and the user.
      (void)co_await backend::keychain(
          [&] { return storage::KeychainManager().delete_auth_token(); });
      // The token is deleted first and the cached user cleared after; a failed delete is ignored
      // and the user is still cleared.
      auto state = co_await shared.write();
      state->current_user.reset();
    }
    co_return std::unexpected(fmt::format("Token refresh failed ({}): {}", status, text));
  }
  auto reply = co_await backend::read_record<RefreshResponse>(*response);
  // Unlike the other decode failures in this file, this one gets a prefix naming the refresh.
  if (!reply) {
    co_return std::unexpected(
        fmt::format("Failed to parse refresh response: {}", reply.error().message));
  }
  // The new token is stored before the user is cached, so a refused write leaves the previous user
  // in place.
  if (auto stored = co_await backend::keychain(
          [&] { return storage::KeychainManager().set_auth_token(reply->token); });
      !stored) {
    co_return std::unexpected(
        fmt::format("Failed to save new token: {}", storage::display(stored.error())));
  }
  AuthUser user = reply->user.to_user();
  {
    // Unlike sign-in, the refresh does not touch connection_state.
    auto state = co_await shared.write();
    state->current_user = user;
  }
  diag::out("[tavelo] Token refreshed successfully");
  co_return user;
}

Task<CommandResult> refresh_auth_token(CommandContext& ctx) {
  // Shared with ensure_valid_token, which also calls refresh_token, so both commands change the
  // keychain and the state in the same way.
  auto user = co_await refresh_token(ctx.shared<SharedState>());
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return json::to_json(*user);
}

Task<CommandResult> ensure_valid_token(CommandContext& ctx) {
  auto token = co_await backend::read_token();
  if (!token) co_return std::unexpected(std::string(kNoToken));
  // A token not within kRefreshThresholdSecs of expiry is returned as it is, with no request made.
  if (!token_needs_refresh(*token, kRefreshThresholdSecs)) co_return *token;

  diag::out("[tavelo] Token expiring soon, refreshing...");
  auto user = co_await refresh_token(ctx.shared<SharedState>());
  if (!user) co_return std::unexpected(std::move(user.error()));
  // The token is read back from the keychain because refresh_token returns the user, not the new
  // token.
  auto fresh = co_await backend::read_token();
  if (!fresh) {
    co_return std::unexpected(
        fmt::format("Failed to get refreshed token: {}", storage::display(fresh.error())));
  }
  co_return *fresh;
}

// ---------------------------------------------------------------------------------------------
// Current user and sign-out

Task<CommandResult> fetch_current_user(SharedState& shared);

Task<CommandResult> get_current_user(CommandContext& ctx) {
  auto& shared = ctx.shared<SharedState>();
  std::optional<AuthUser> cached;
  {
    auto state = co_await shared.read();
    // The user is copied out so the read lock is released before any write lock or request.
    cached = state->current_user;
  }
  if (cached) {
    // A cached user is returned as it is: no request, no keychain read.
    auto state = co_await shared.write();
    apply_user_known(*state);
    co_return json::to_json(*cached);
  }
  // With no cached user, the backend service is asked for the user of the stored token.
  co_return co_await fetch_current_user(shared);
}

// The user that the backend service reports for the stored token; null without a token.
Task<CommandResult> fetch_current_user(SharedState& shared) {
  auto token = co_await backend::read_token();
  // No stored token is not an error: the result is null.
  if (!token) co_return nullptr;
  const std::string base = co_await backend::base_url(shared);
  auto request =
      net::Request::get(backend::join(base, "/api/auth/me")).bearer(*token).timeout_after(10s);
  auto response = co_await backend::send(std::move(request));
  if (!response) {
    if (backend::client_not_created(response.error()))
      co_return std::unexpected(response.error().message);
    co_return std::unexpected(fmt::format("Failed to verify user: {}", response.error().message));
  }
  if (!response->success()) {
    // Any refusal means the stored token is no good any more.
    (void)co_await backend::keychain(
        [&] { return storage::KeychainManager().delete_auth_token(); });
    // A refusal returns null, the same as having no token, and the command does not fail.
    co_return nullptr;
  }
  auto reply = co_await backend::read_record<MeResponse>(*response);
  if (!reply) co_return std::unexpected(reply.error().message);
  AuthUser user = reply->user.to_user();
  {
    auto state = co_await shared.write();
    state->current_user = user;
    // The user is cached and the connection state advanced under one write lock, as in sign-in.
    apply_user_known(*state);
  }
  co_return json::to_json(user);
}

Task<CommandResult> sign_out(CommandContext& ctx) {
  auto& shared = ctx.shared<SharedState>();
  // When no token can be read, the logout request is skipped, but the local sign-out below still
  // runs.
  auto token = co_await backend::read_token();
  if (token) {
    const std::string base = co_await backend::base_url(shared);
    // Told to the backend service as a courtesy: whatever comes back (or nothing within the
    // time-out), the local sign-out below happens.
    auto request = net::Request::post(backend::join(base, "/api/auth/logout"))
                       .bearer(*token)
                       .timeout_after(5s);
    auto outcome = co_await backend::send(std::move(request));
    (void)outcome;
  }
  (void)co_await backend::keychain([&] { return storage::KeychainManager().delete_auth_token(); });
  {
    auto state = co_await shared.write();
    // Clearing the user leaves connection_state unchanged.
    state->current_user.reset();
  }
  diag::out("[tavelo] User signed out");
  co_return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Meeting sessions

Task<CommandResult> create_backend_session(CommandContext& ctx,
                                           std::optional<std::string> device_info) {
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  std::string token;
  // A token that cannot be read does not fail the command: its error is printed in debug form and
  // the placeholder is sent instead.
  auto stored = co_await backend::read_token();
  if (stored) {
    token = std::move(*stored);
    diag::outf("[tavelo] Got auth token from keychain (length: {})", token.size());
  } else {
    diag::outf("[tavelo] Failed to get auth token from keychain: {}, using placeholder token",
               storage::debug(stored.error()));
    token = net::placeholder_token();
  }
  auto client = net::Client::create();
  // The client is created after the keychain read, so a client failure returns its own message
  // before the console line is printed.
  if (!client) co_return std::unexpected(client.error().message);
  const std::string url = backend::join(base, "/api/sessions");
  diag::outf("[tavelo] Creating backend session at: {}", url);

  nlohmann::json body;
  body["deviceInfo"] = device_info.value_or(std::string(backend::kDefaultDeviceInfo));
  auto request = net::Request::post(url).bearer(token).json(json::dump(body)).timeout_after(10s);
  auto response = co_await backend::send(std::move(*client), std::move(request));
  if (!response) {
    if (backend::client_not_created(response.error()))
      co_return std::unexpected(response.error().message);
    co_return std::unexpected(
        fmt::format("Failed to create session (network error): {}", response.error().message));
  }
  const std::string status = response->status_line();
  diag::outf("[tavelo] Create session response status: {}", status);
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    // The token, which may be the placeholder, is redacted from the console line; the returned
    // error keeps the text as received.
    diag::outf("[tavelo] Create session failed: {} - {}", status, backend::scrub(text, {token}));
    co_return std::unexpected(fmt::format("Failed to create session ({}): {}", status, text));
  }
  auto session = co_await backend::read_record<BackendSession>(*response);
  // A decode failure is printed and also returned, with the client's error text unprefixed.
  if (!session) {
    diag::outf("[tavelo] Failed to parse session response: {}", session.error().message);
    co_return std::unexpected(session.error().message);
  }
  diag::outf("[tavelo] Backend session created: {}", session->id);
  co_return json::to_json(*session);
}

// A JSON value for an optional argument: the value, or null.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // std::nullopt gives JSON null, so the key is still written with null; std::optional<int>{3}
  // gives 3.
  if (!value) return nullptr;
  return *value;
}

// The PATCH of a session's end flag and message count; both keys always go out.
Task<CommandResult> patch_session(SharedState& shared, std::string_view session_id,
                                  std::optional<bool> end, std::optional<std::int32_t> count) {
  const std::string base = co_await backend::base_url(shared);
  const std::string token = co_await backend::read_token_or_placeholder();
  nlohmann::json body;
  // For end_backend_session this is true and the count below is null; for update_backend_session
  // either may be null.
  body["end"] = or_null(end);
  body["incrementMessageCount"] = or_null(count);
  auto request = net::Request::patch(backend::join(base, backend::session_path(session_id)))
                     .bearer(token)
                     .json(json::dump(body))
                     .timeout_after(10s);
  // exchange has already read the body on a failure status, so only a success reply reaches
  // read_record here.
  auto response = co_await backend::exchange(std::move(request), "Failed to update session");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto session = co_await backend::read_record<BackendSession>(*response);
  if (!session) co_return std::unexpected(session.error().message);
  co_return json::to_json(*session);
}

Task<CommandResult> update_backend_session(CommandContext& ctx, std::string session_id,
                                           std::optional<std::int32_t> increment_message_count,
                                           std::optional<bool> end_session) {
  // The order changes: the command takes the count before the end flag, while patch_session takes
  // the end flag first.
  co_return co_await patch_session(ctx.shared<SharedState>(), session_id, end_session,
                                   increment_message_count);
}

Task<CommandResult> end_backend_session(CommandContext& ctx, std::string session_id) {
  // Sends end true with incrementMessageCount null.
  co_return co_await patch_session(ctx.shared<SharedState>(), session_id, true, std::nullopt);
}

Task<CommandResult> get_session_history(CommandContext& ctx, std::optional<std::uint32_t> limit,
                                        std::optional<std::uint32_t> offset) {
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  const std::string token = co_await backend::read_token_or_placeholder();
  const std::string path =
      fmt::format("/api/sessions?limit={}&offset={}", limit.value_or(20), offset.value_or(0));
  auto request = net::Request::get(backend::join(base, path)).bearer(token).timeout_after(10s);
  auto response = co_await backend::exchange(std::move(request), "Failed to fetch session history");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto page = co_await backend::read_record<SessionHistoryResponse>(*response);
  if (!page) co_return std::unexpected(page.error().message);
  // The printed count is the number of sessions in this page.
  diag::outf("[tavelo] Fetched {} sessions", page->sessions.size());
  co_return json::to_json(*page);
}

Task<CommandResult> get_session_by_id(CommandContext& ctx, std::string session_id) {
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  const std::string token = co_await backend::read_token_or_placeholder();
  auto request = net::Request::get(backend::join(base, backend::session_path(session_id)))
                     .bearer(token)
                     .timeout_after(10s);
  auto response = co_await backend::exchange(std::move(request), "Failed to fetch session");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto session = co_await backend::read_record<BackendSession>(*response);
  if (!session) co_return std::unexpected(session.error().message);
  co_return json::to_json(*session);
}

Task<CommandResult> rename_session(CommandContext& ctx, std::string session_id, std::string title) {
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  const std::string token = co_await backend::read_token_or_placeholder();
  nlohmann::json body;
  // The title is sent as given, including an empty string.
  body["title"] = title;
  auto request = net::Request::patch(backend::join(base, backend::session_path(session_id)))
                     .bearer(token)
                     .json(json::dump(body))
                     .timeout_after(10s);
  auto response = co_await backend::exchange(std::move(request), "Failed to rename session");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto session = co_await backend::read_record<BackendSession>(*response);
  if (!session) co_return std::unexpected(session.error().message);
  // The title is printed in debug form, so a missing title shows as None and an empty one as
  // Some("").
  diag::outf("[tavelo] Session renamed to: {}", backend::debug_text(session->title));
  co_return json::to_json(*session);
}

Task<CommandResult> delete_session(CommandContext& ctx, std::string session_id) {
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  const std::string token = co_await backend::read_token_or_placeholder();
  auto request = net::Request::del(backend::join(base, backend::session_path(session_id)))
                     .bearer(token)
                     .timeout_after(10s);
  auto response = co_await backend::exchange(std::move(request), "Failed to delete session");
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The reply's body is not read: any success status means deleted.
  diag::outf("[tavelo] Session deleted: {}", session_id);
  // The result is the bool true, not a session record.
  co_return true;
}

Task<CommandResult> end_session_with_summary(CommandContext& ctx, std::string session_id,
                                             std::vector<SummaryMessage> messages,
                                             std::optional<std::string> transcript) {
  diag::outf(
      "[tavelo] end_session_with_summary called with session_id: {}, messages: {}, "
      "transcript_len: {}",
      session_id, messages.size(), transcript ? transcript->size() : 0);
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  // This command uses no placeholder: it needs a stored token.
  auto token = co_await backend::read_token();
  if (!token) {
    diag::outf("[tavelo] Failed to get auth token for summary: {}", storage::debug(token.error()));
    // The keychain error is printed in debug form but is not part of the returned message.
    co_return std::unexpected(std::string("Not authenticated. Please sign in again."));
  }
  diag::outf("[tavelo] Got auth token for summary (length: {})", token->size());

  // The id is percent-encoded as one path segment before "/summarize" is appended, so id abc gives
  // /api/sessions/abc/summarize.
  const std::string url = backend::join(base, backend::session_path(session_id) + "/summarize");
  diag::outf("[tavelo] Generating session summary at: {}", url);

  // Loose keys: sorted by byte, so "content" comes before "role" in every message.
  nlohmann::json body;
  // The key is set to an empty array first, so an empty message list is sent as [] rather than
  // null.
  body["messages"] = nlohmann::json::array();
  for (const auto& message : messages) {
    nlohmann::json item;
    item["role"] = message.role;
    item["content"] = message.content;
    body["messages"].push_back(std::move(item));
  }
  // A missing transcript is sent as null; the key is always present.
  body["transcript"] = or_null(transcript);
  // Thirty seconds, as for the auth calls, against ten for the other session requests.
  auto request = net::Request::post(url).bearer(*token).json(json::dump(body)).timeout_after(30s);
  auto response = co_await backend::send(std::move(request));
  if (!response) {
    if (backend::client_not_created(response.error()))
      co_return std::unexpected(response.error().message);
    co_return std::unexpected(
        fmt::format("Failed to generate summary (network error): {}", response.error().message));
  }
  const std::string status = response->status_line();
  diag::outf("[tavelo] Summary response status: {}", status);
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    diag::outf("[tavelo] Summary generation failed: {} - {}", status,
               backend::scrub(text, {*token}));
    co_return std::unexpected(fmt::format("Failed to generate summary ({}): {}", status, text));
  }
  auto summary = co_await backend::read_record<SessionSummary>(*response);
  if (!summary) {
    // A decode failure is printed and returned, with the client's error text unprefixed.
    diag::outf("[tavelo] Failed to parse summary response: {}", summary.error().message);
    co_return std::unexpected(summary.error().message);
  }
  diag::outf("[tavelo] Session summary generated: title={}", backend::debug_text(summary->title));
  co_return json::to_json(*summary);
}

}  // namespace

// Each argument tuple lists its JSON keys in the order of the handler's parameters after ctx. For
// update_backend_session that is sessionId, incrementMessageCount and endSession.
std::vector<CommandRow> account_commands() {
  using O32 = std::optional<std::int32_t>;
  using OU32 = std::optional<std::uint32_t>;
  using OStr = std::optional<std::string>;
  std::vector<CommandRow> rows;
  // Builds a fresh SharedState requirement for each row that needs one.
  auto state = [] { return uses<SharedState>(); };
  rows.push_back(task_command("check_connectivity", state(), std::tuple{}, check_connectivity));
  rows.push_back(task_command("get_google_auth_url", state(), std::tuple{}, get_google_auth_url));
  rows.push_back(task_command("google_auth_callback", state(),
                              std::tuple{Arg<std::string>{"code"}, Arg<OStr>{"deviceInfo"}},
                              google_auth_callback));
  // The two expiry checks are registered as main commands with no state and no arguments.
  rows.push_back(main_command("check_token_needs_refresh", check_token_needs_refresh));
  rows.push_back(main_command("get_token_expiry", get_token_expiry));
  rows.push_back(task_command("refresh_auth_token", state(), std::tuple{}, refresh_auth_token));
  rows.push_back(task_command("ensure_valid_token", state(), std::tuple{}, ensure_valid_token));
  rows.push_back(task_command("get_current_user", state(), std::tuple{}, get_current_user));
  rows.push_back(task_command("sign_out", state(), std::tuple{}, sign_out));
  rows.push_back(task_command("create_backend_session", state(),
                              std::tuple{Arg<OStr>{"deviceInfo"}}, create_backend_session));
  rows.push_back(
      task_command("update_backend_session", state(),
                   std::tuple{Arg<std::string>{"sessionId"}, Arg<O32>{"incrementMessageCount"},
                              Arg<std::optional<bool>>{"endSession"}},
                   update_backend_session));
  rows.push_back(task_command("end_backend_session", state(),
                              std::tuple{Arg<std::string>{"sessionId"}}, end_backend_session));
  rows.push_back(task_command("get_session_history", state(),
                              std::tuple{Arg<OU32>{"limit"}, Arg<OU32>{"offset"}},
                              get_session_history));
  rows.push_back(task_command("get_session_by_id", state(),
                              std::tuple{Arg<std::string>{"sessionId"}}, get_session_by_id));
  rows.push_back(task_command("rename_session", state(),
                              std::tuple{Arg<std::string>{"sessionId"}, Arg<std::string>{"title"}},
                              rename_session));
  rows.push_back(task_command("delete_session", state(), std::tuple{Arg<std::string>{"sessionId"}},
                              delete_session));
  rows.push_back(task_command(
      "end_session_with_summary", state(),
      std::tuple{Arg<std::string>{"sessionId"}, Arg<std::vector<SummaryMessage>>{"messages"},
                 Arg<OStr>{"transcript"}},
      end_session_with_summary));
  // Returned by value, in registration order.
  return rows;
}

}  // namespace tavelo::app
