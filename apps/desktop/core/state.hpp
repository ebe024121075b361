#pragma once
// The one shared application state and the records it holds. It lives behind one asynchronous
// read-write lock for the life of the process; nothing of it is stored on disk.

#include "core/shared_objects.hpp"
#include "json/json.hpp"
#include "runtime/async_rwlock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::app {

struct AppSettings {
  bool mic_enabled = true;
  bool system_audio_enabled = true;
  float mic_gain = 1.0f;
  float system_audio_gain = 1.0f;
  std::string backend_url;
  bool dev_direct_openai = false;

  bool operator==(const AppSettings&) const = default;

  // The defaults, with the backend service base URL of the build (or its environment override).
  static AppSettings defaults();
};

struct MeetingState {
  bool is_active = false;
  std::optional<std::string> started_at;  // RFC 3339 in UTC
  std::uint64_t transcript_length = 0;

  bool operator==(const MeetingState&) const = default;
};

enum class ConnectionState : std::uint8_t { Boot = 0, Connecting = 1, OnlineReady = 2, OfflineLocked = 3 };

// "BOOT", "CONNECTING", "ONLINE_READY", "OFFLINE_LOCKED".
std::string_view json_text(ConnectionState state);
// "Boot", "Connecting", "OnlineReady", "OfflineLocked" (diagnostic lines).
std::string_view diagnostic_text(ConnectionState state);

struct AuthUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> picture;

  bool operator==(const AuthUser&) const = default;
};

struct AppState {
  MeetingState meeting;
  AppSettings settings = AppSettings::defaults();
  std::optional<AuthUser> current_user;
  ConnectionState connection_state = ConnectionState::Boot;
};

struct AppStateResponse {
  ConnectionState connection_state;
  MeetingState meeting;
};

// The shared object that commands receive as `state`.
using SharedState = runtime::RwLocked<AppState>;

// The current time in UTC as RFC 3339 text: fractional seconds with 0, 3, 6 or 9 digits as
// needed, the offset written as +00:00.
std::string rfc3339_utc_now();

}  // namespace tavelo::app

namespace tavelo::json {

template <>
struct Record<app::AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::make_tuple(
      field("mic_enabled", &app::AppSettings::mic_enabled),
      field("system_audio_enabled", &app::AppSettings::system_audio_enabled),
      field("mic_gain", &app::AppSettings::mic_gain),
      field("system_audio_gain", &app::AppSettings::system_audio_gain),
      field("backend_url", &app::AppSettings::backend_url),
      field("dev_direct_openai", &app::AppSettings::dev_direct_openai));
  static constexpr bool accepts_array = true;
};

template <>
struct Record<app::MeetingState> {
  static constexpr std::string_view name = "MeetingState";
  static constexpr auto fields =
      std::make_tuple(field("is_active", &app::MeetingState::is_active),
                      field("started_at", &app::MeetingState::started_at),
                      field("transcript_length", &app::MeetingState::transcript_length));
};

template <>
struct Record<app::AuthUser> {
  static constexpr std::string_view name = "AuthUser";
  static constexpr auto fields = std::make_tuple(
      field("id", &app::AuthUser::id), field("email", &app::AuthUser::email),
      field("name", &app::AuthUser::name), field("picture", &app::AuthUser::picture));
};

template <>
struct Codec<app::ConnectionState> {
  static nlohmann::ordered_json encode(app::ConnectionState state) {
    return std::string(app::json_text(state));
  }
};

template <>
struct Record<app::AppStateResponse> {
  static constexpr std::string_view name = "AppStateResponse";
  static constexpr auto fields =
      std::make_tuple(field("connection_state", &app::AppStateResponse::connection_state),
                      field("meeting", &app::AppStateResponse::meeting));
};

}  // namespace tavelo::json

namespace tavelo::app {
template <typename T>
struct SharedName;
template <>
struct SharedName<SharedState> {
  static constexpr std::string_view value = "state";
};
}  // namespace tavelo::app
