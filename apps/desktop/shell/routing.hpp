#pragma once
// Where a call from the page goes: the system's own commands to the command handler, the shell's
// facility commands only when the grant lists them for the calling window, and nothing at all
// from a page that is not the embedded one.

#include <string>
#include <string_view>

#include "config/grant.hpp"

namespace tavelo::shell {

enum class Route { System, Facility, Denied };

// trusted_page: the calling page is the one served from the embedded assets.
Route route_call(const config::Grant& grant, std::string_view window_label, bool trusted_page,
                 std::string_view name);

// Whether an address belongs to the embedded page's origin (scheme and host exactly).
bool is_asset_origin(std::string_view uri);

std::string not_allowed_message(std::string_view name);
std::string not_found_message(std::string_view name);

}  // namespace tavelo::shell
