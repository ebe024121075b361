#pragma once
// The application's side of global shortcuts, deep links and second launches: what is printed,
// which events reach the page, and when the main window comes to the front.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host.hpp"
#include "shell/linux/bound_shortcuts.hpp"
#include "shell/linux/global_shortcuts.hpp"
#include "shell/setup_host.hpp"

namespace tavelo::app {

// Registers the application's shortcuts (Control with Enter, B, R, the four arrows, S and T)
// through the shell and prints one line per registration; a failure carries the shell's reason.
// The handlers run on the main thread.
void register_shortcuts(shell::SetupHost& host);

// The nine combinations in their order, each with its short name ("Screen Assist"), for a
// desktop that binds them itself.
std::vector<shell::ShortcutDescription> shortcut_descriptions();

// The same through any registration facility.
using RegisterShortcut = std::function<shell::Result<void>(
    std::string_view code, std::function<void(shell::KeyState)> handler)>;
void register_shortcuts_with(const RegisterShortcut& register_shortcut, shell::Host& host);

// A deep-link event from the platform: payload_json is a JSON array of link texts. Main thread.
void on_deep_link(shell::Host& host, std::string_view payload_json);

// A second launch handed over by the single-instance guard. Safe from any thread: the window
// work is posted to the main thread.
void on_second_instance(shell::Host& host, const std::vector<std::string>& argv,
                        const std::string& cwd);

// A text as it may be printed: a link (a text that begins with a URL scheme) loses its query and
// fragment, where sign-in codes travel; any other text stays as it is.
std::string printable_link(std::string_view text);

// Whether the link is a sign-in callback (its text begins with "tavelo://auth/callback").
bool is_callback_link(std::string_view link);

}  // namespace tavelo::app
