#pragma once
// While the desktop asks the user something on the program's behalf (the screen-sharing dialog
// of the ScreenCast portal), the main window leaves the layer above other windows, so that the
// desktop's dialog does not open beneath it; it goes back once the wait ends.

#include <atomic>

#include "shell/setup_host.hpp"

namespace tavelo::app {

class AboveUnlessAsking {
 public:
  // The shell's host once it exists; waits that begin before then change nothing.
  void attach(shell::SetupHost* host);

  // From any thread: true when a request starts to wait for the user, false when that wait ends.
  // Waits may overlap: the window goes back when the last one ends.
  void asking(bool waiting);

 private:
  std::atomic<shell::SetupHost*> host_{nullptr};
  // On the main thread only:
  int waits_ = 0;
  bool lowered_ = false;
};

}  // namespace tavelo::app
