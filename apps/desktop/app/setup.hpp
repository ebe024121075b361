#pragma once
// The setup step: once the loop is ready and the windows exist, the main window becomes the
// transparent overlay, the nine global shortcuts are registered and deep links are listened for.

#include <expected>

#include "app/window.hpp"
#include "shell/setup_host.hpp"

namespace tavelo::app {

// Once, on the main thread. Never fails: what cannot be set up is reported and the rest goes on.
void setup_app(shell::SetupHost& host);

// Makes the window the overlay: above normal windows, on every workspace, out of task bar and
// pager, with rounded corners.
std::expected<void, WindowError> setup_invisible_overlay(shell::AppWindow& window);

}  // namespace tavelo::app
