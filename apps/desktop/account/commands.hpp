#pragma once
// The commands of the account and sessions subsystem: connectivity and the connection state,
// sign-in with Google, the sign-in token's expiry and refresh, the current user and sign-out,
// and the meeting sessions on the backend service.

#include <vector>

#include "core/dispatch.hpp"

namespace tavelo::app {

std::vector<CommandRow> account_commands();

}  // namespace tavelo::app
