#include "shell/routing.hpp"

#include <fmt/format.h>

#include "shell/shell.hpp"

namespace tavelo::shell {

Route route_call(const config::Grant& grant, std::string_view window_label, bool trusted_page,
                 std::string_view name) {
  if (!trusted_page) return Route::Denied;
  if (!name.starts_with(config::facility_prefix)) return Route::System;
  return grant.allows(window_label, name) ? Route::Facility : Route::Denied;
}

bool is_asset_origin(std::string_view uri) {
  // "tavelo-app://localhost" followed by the end, a path, a query or a fragment; nothing that
  // merely begins with the same letters ("tavelo-app://localhost.example/").
  std::string prefix = fmt::format("{}://{}", asset_scheme, asset_host);
  if (!uri.starts_with(prefix)) return false;
  std::string_view rest = uri.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string not_allowed_message(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

std::string not_found_message(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace tavelo::shell
