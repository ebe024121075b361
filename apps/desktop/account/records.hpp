/*
 * Each reply type mirrors one backend answer: the sign-in URL with its state, the callback and
 * refresh replies that pair a token with a user, the current-user reply, and the paged session
 * history. The nested AuthUserResponse turns into the app's AuthUser through to_user. The Record
 * specialisations below tie each JSON key to a member, and the keys are camelCase while the
 * members are snake_case. Renaming a member leaves the wire format alone; renaming a key changes
 * what is read and written.
 */
#pragma once
// The records exchanged with the backend service for sign-in and meeting sessions, and the
// summary message that the page sends. Replies are read by the strict record rules (undeclared
// keys dropped, a key given twice refused); what goes back to the page keeps the declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "json/json.hpp"

namespace tavelo::app {

// Both members are plain strings, not optional like the name and picture of the user record.
struct GoogleAuthUrlResponse {
  std::string url;
  std::string state;
};

// The user object inside backend replies; becomes an AuthUser field by field.
struct AuthUserResponse {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> picture;

  // The members are copied by position, so AuthUser must keep the order id, email, name, picture.
  AuthUser to_user() const { return AuthUser{id, email, name, picture}; }
};

// It has the same members as RefreshResponse but is a type of its own, so each reply has its own
// Record and name.
struct GoogleCallbackResponse {
  std::string token;
  AuthUserResponse user;
};

struct RefreshResponse {
  std::string token;
  AuthUserResponse user;
};

// The user sits one level down, under a "user" key, not at the top of the reply.
struct MeResponse {
  AuthUserResponse user;
};

// The end time, device info, title, summary and timing are optional, so a session that is still
// running or not yet summarised can be represented; message_count starts at 0.
struct BackendSession {
  std::string id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> device_info;
  std::int32_t message_count = 0;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::vector<std::string> key_points;
  std::optional<std::string> summarized_at;
  std::optional<std::int32_t> duration_secs;
};

// total is 64-bit, while limit and offset are 32-bit.
struct SessionHistoryResponse {
  std::vector<BackendSession> sessions;
  std::int64_t total = 0;
  std::int32_t limit = 0;
  std::int32_t offset = 0;
};

struct SummaryMessage {
  std::string role;
  std::string content;
};

// It holds the summary members of BackendSession, under the same JSON keys.
struct SessionSummary {
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::vector<std::string> key_points;
  std::optional<std::string> summarized_at;
  std::optional<std::int32_t> duration_secs;
};

}  // namespace tavelo::app

namespace tavelo::json {

template <>
struct Record<app::GoogleAuthUrlResponse> {
  static constexpr std::string_view name = "GoogleAuthUrlResponse";
  static constexpr auto fields =
      std::make_tuple(field("url", &app::GoogleAuthUrlResponse::url),
                      field("state", &app::GoogleAuthUrlResponse::state));
};

template <>
struct Record<app::AuthUserResponse> {
  static constexpr std::string_view name = "AuthUserResponse";
  // Every reply that carries a user reads it through this record, so a key changed here changes
  // the callback, refresh and current-user replies alike.
  static constexpr auto fields = std::make_tuple(field("id", &app::AuthUserResponse::id),
                                                 field("email", &app::AuthUserResponse::email),
                                                 field("name", &app::AuthUserResponse::name),
                                                 field("picture", &app::AuthUserResponse::picture));
};

template <>
struct Record<app::GoogleCallbackResponse> {
  static constexpr std::string_view name = "GoogleCallbackResponse";
  static constexpr auto fields =
      std::make_tuple(field("token", &app::GoogleCallbackResponse::token),
                      field("user", &app::GoogleCallbackResponse::user));
};

template <>
struct Record<app::RefreshResponse> {
  static constexpr std::string_view name = "RefreshResponse";
  static constexpr auto fields = std::make_tuple(field("token", &app::RefreshResponse::token),
                                                 field("user", &app::RefreshResponse::user));
};

template <>
struct Record<app::MeResponse> {
  static constexpr std::string_view name = "MeResponse";
  static constexpr auto fields = std::make_tuple(field("user", &app::MeResponse::user));
};

template <>
struct Record<app::BackendSession> {
  static constexpr std::string_view name = "BackendSession";
  // keyPoints alone goes through field_or_empty; every other key uses field.
  static constexpr auto fields = std::make_tuple(
      field("id", &app::BackendSession::id), field("startedAt", &app::BackendSession::started_at),
      field("endedAt", &app::BackendSession::ended_at),
      field("deviceInfo", &app::BackendSession::device_info),
      field("messageCount", &app::BackendSession::message_count),
      field("title", &app::BackendSession::title), field("summary", &app::BackendSession::summary),
      field_or_empty("keyPoints", &app::BackendSession::key_points),
      field("summarizedAt", &app::BackendSession::summarized_at),
      field("durationSecs", &app::BackendSession::duration_secs));
};

template <>
struct Record<app::SessionHistoryResponse> {
  static constexpr std::string_view name = "SessionHistoryResponse";
  // sessions is a list of BackendSession, so its entries carry the keys of the record above.
  static constexpr auto fields =
      std::make_tuple(field("sessions", &app::SessionHistoryResponse::sessions),
                      field("total", &app::SessionHistoryResponse::total),
                      field("limit", &app::SessionHistoryResponse::limit),
                      field("offset", &app::SessionHistoryResponse::offset));
};

template <>
struct Record<app::SummaryMessage> {
  static constexpr std::string_view name = "SummaryMessage";
  static constexpr auto fields = std::make_tuple(field("role", &app::SummaryMessage::role),
                                                 field("content", &app::SummaryMessage::content));
};

template <>
struct Record<app::SessionSummary> {
  static constexpr std::string_view name = "SessionSummary";
  // It uses the same keys and helpers as the matching members of Record<BackendSession>; changing
  // one without the other makes the two records disagree.
  static constexpr auto fields = std::make_tuple(
      field("title", &app::SessionSummary::title), field("summary", &app::SessionSummary::summary),
      field_or_empty("keyPoints", &app::SessionSummary::key_points),
      field("summarizedAt", &app::SessionSummary::summarized_at),
      field("durationSecs", &app::SessionSummary::duration_secs));
};

}  // namespace tavelo::json
