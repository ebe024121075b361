#pragma once
// The commands of the screen capture: `init_screen_capture`, `start_periodic_capture`,
// `stop_periodic_capture` and `get_latest_screenshot`.

#include <vector>

#include "core/dispatch.hpp"

namespace tavelo::app {

std::vector<CommandRow> screen_commands();

}  // namespace tavelo::app
