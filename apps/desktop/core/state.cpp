/*
 * Builds the default settings, names connection states for the page and for diagnostics, and
 * formats the current UTC time.
 */
#include "core/state.hpp"

#include "net/endpoints.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tavelo::app {

AppSettings AppSettings::defaults() {
  AppSettings settings;
  settings.backend_url = net::default_backend_url();
  return settings;
}

std::string_view json_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Boot: return "BOOT";
    case ConnectionState::Connecting: return "CONNECTING";
    case ConnectionState::OnlineReady: return "ONLINE_READY";
    case ConnectionState::OfflineLocked: return "OFFLINE_LOCKED";
  }
  // Reached only by a value outside the four enumerators, for example one cast from 7, which reads
  // as Boot.
  return "BOOT";
}

std::string_view diagnostic_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Boot: return "Boot";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::OnlineReady: return "OnlineReady";
    case ConnectionState::OfflineLocked: return "OfflineLocked";
  }
  return "Boot";
}

std::string rfc3339_utc_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto seconds = floor<std::chrono::seconds>(now);
  // The remainder below one second, from 0 to 999,999,999 nanoseconds.
  auto nanos = duration_cast<nanoseconds>(now - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // Picks the shortest exact precision: 120,000,000 ns gives ".120", 1,500,000 ns gives
    // ".001500", and 1,500 ns gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

}  // namespace tavelo::app
