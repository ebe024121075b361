#pragma once
// Start-up: the shared state, the shell's facilities and shared objects, the command dispatcher
// and the setup step, the built-in context, and then the shell's loop on the main thread.

namespace tavelo::app {

// Runs the application and ends the process with the loop's exit status (0, also for a second
// launch; 101 when the built-in context or the application cannot be built or run).
[[noreturn]] void run();

}  // namespace tavelo::app
