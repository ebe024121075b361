#pragma once
// The commands of the application core: the settings, the app-state snapshot, the meeting
// record, and the two window commands.

#include <vector>

#include "core/dispatch.hpp"

namespace tavelo::app {

std::vector<CommandRow> core_commands();

}  // namespace tavelo::app
