#pragma once
// The monitors of the X server: listed through XRandR (its monitors, with the primary output's
// flag; the whole screen as one primary monitor when the server has no RandR 1.5), captured from
// the root window through XShm, or XGetImage when shared memory cannot be used, as RGBA.
//
// Each listing opens its own connection to the server, used only by the thread that listed, so
// listings on several threads at once never share a connection.

#include <memory>
#include <optional>
#include <string>

#include "screen/screen.hpp"

namespace tavelo::audio {

// `display` names the X server; none means the one in DISPLAY.
std::shared_ptr<MonitorSource> x11_monitor_source(
    std::optional<std::string> display = std::nullopt);

}  // namespace tavelo::audio
