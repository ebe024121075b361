#pragma once
// The two commands that act on the calling window. Window operations happen on the main thread;
// the commands run as tasks and await each one there.

#include "core/dispatch.hpp"

#include <memory>
#include <string>

namespace tavelo::app {

// The error of the window module; displays as "Window error: {}".
struct WindowError {
  std::string message;
  std::string display() const { return "Window error: " + message; }
};

// Distance of one move and the closest a moved window may come to its monitor's edge, in
// physical pixels.
inline constexpr int kMoveStep = 100;
inline constexpr int kEdgeMargin = 20;

runtime::Task<CommandResult> toggle_window_visibility(shell::Host& host,
                                                      std::shared_ptr<shell::Window> window);

runtime::Task<CommandResult> move_window_position(shell::Host& host,
                                                  std::shared_ptr<shell::Window> window,
                                                  std::string position);

}  // namespace tavelo::app
