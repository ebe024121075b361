#pragma once
// Start-up: the shared state, the shell's facilities and shared objects, the command dispatcher
// and the setup step, the built-in context, and then the shell's loop on the main thread.

#include <expected>
#include <string>

#include "app/window.hpp"

namespace tavelo::shell {
class App;
class AppWindow;
}  // namespace tavelo::shell

namespace tavelo::app {

// Runs the application and ends the process with the loop's exit status (0, also for a second
// launch; 101 when the built-in context or the application cannot be built or run).
[[noreturn]] void run();

// The setup step, once, on the main thread, when the loop is ready and the windows exist.
void setup_app(shell::App& app);

// Makes the window the overlay: above normal windows, on every workspace, out of task bar and
// pager.
std::expected<void, WindowError> setup_invisible_overlay(shell::AppWindow& window);

}  // namespace tavelo::app
