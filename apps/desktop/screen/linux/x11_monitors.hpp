#pragma once
// The monitors of the X server: listed through XRandR (its monitors, with the primary output's
// flag; the whole screen as one primary monitor when the server has no RandR 1.5), captured from
// the root window through XShm, or XGetImage when shared memory cannot be used, as RGBA.
//
// A listing takes the source's connection to the server (made by the first listing, not
// before), and the capture after it grabs into that connection's shared-memory segment; both
// are kept for the next screenshot. A listing on another thread meanwhile gets a connection of
// its own, so no connection is ever used by two threads at once.

#include <memory>
#include <optional>
#include <string>

#include "screen/screen.hpp"

namespace tavelo::audio {

// `display` names the X server; none means the one in DISPLAY.
std::shared_ptr<MonitorSource> x11_monitor_source(
    std::optional<std::string> display = std::nullopt);

}  // namespace tavelo::audio
