/*
 * Carries out the setup step. If the main window is found, it gets a transparent background, and
 * the page gets one only if that succeeded; the window is then made the overlay, and a failure
 * there is only logged. After that the shortcuts are registered and new-url deep-link events are
 * forwarded to on_deep_link.
 */
#include "app/setup.hpp"

#include "app/links.hpp"
#include "diag/console.hpp"

namespace tavelo::app {

namespace {
constexpr shell::Rgba kTransparent{0, 0, 0, 0};
}  // namespace

std::expected<void, WindowError> setup_invisible_overlay(shell::AppWindow& window) {
  // The native window is checked first; its error ends the overlay setup before make_overlay is
  // tried.
  if (auto native = window.native_x11_window(); !native) {
    return std::unexpected(WindowError{native.error()});
  }
  if (auto overlay = window.make_overlay(); !overlay) {
    return std::unexpected(WindowError{overlay.error()});
  }
  diag::out(
      "[tavelo] Invisible overlay configured for macOS (hidden from Dock, screen capture, Mission "
      "Control)");
  return {};
}

// The host is captured by reference in the listener, so it must outlive every deep-link event.
void setup_app(shell::SetupHost& host) {
  if (auto window = host.find_app_window("main")) {
    // The page's background follows only a window background that took.
    if (window->set_background_color(kTransparent)) {
      (void)window->set_page_background_color(kTransparent);
    }
    if (auto overlay = setup_invisible_overlay(*window); !overlay) {
      diag::errf("Failed to setup invisible overlay: {}", overlay.error().display());
    }
  }
  register_shortcuts(host);
  host.listen("deep-link://new-url",
              [&host](const std::string& payload) { on_deep_link(host, payload); });
}

}  // namespace tavelo::app
