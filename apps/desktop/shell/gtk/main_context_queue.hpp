#pragma once
// Work handed to the GTK loop from any thread.

#include <functional>

namespace tavelo::shell {

// Runs `work` on the main thread, from the default GLib main context.
void post_to_main_context(std::function<void()> work);

}  // namespace tavelo::shell
