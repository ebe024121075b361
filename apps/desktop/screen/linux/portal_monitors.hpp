#pragma once
// The monitors of a Wayland session, through the desktop's ScreenCast portal and PipeWire.
//
// The first capture asks the portal for a screen-cast session of one monitor: the desktop shows
// its own dialog and the user picks the monitor. The portal's restore token (kept until the user
// revokes it) is stored in a file, so that later starts of the program get the same monitor
// without asking. The session's PipeWire stream then stays open: every capture reads the newest
// frame it delivered, in the size the stream negotiated. A session that the desktop closes is
// opened again at the next capture (with the token, so without a dialog where the desktop allows).
//
// A dialog that the user cancels is not shown again during the same run: the capture fails with
// the portal's reason each time, rather than asking every interval.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "screen/screen.hpp"

namespace tavelo::audio {

// Whether this is a Wayland session, from the environment: WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE "wayland".
bool wayland_session();
// The same decision from given values (empty: unset), for tests.
bool wayland_session(std::string_view wayland_display, std::string_view session_type);

// Where the restore token is kept: "screencast-restore-token" in the application's own folder of
// the user's configuration folder ($XDG_CONFIG_HOME/<identifier>).
std::filesystem::path portal_restore_token_file(std::string_view app_identifier);

// Told, from the capturing thread, when a request to the portal starts waiting for the user's
// answer (true) and when that wait ends (false), whatever ended it: the answer, a failure or the
// time limit. The desktop's dialog must not open beneath a window that stays above the others.
using AskingUser = std::function<void(bool waiting)>;

// A monitor source on the session bus's ScreenCast portal. The token file's folder is made when
// the first token is stored.
std::shared_ptr<MonitorSource> portal_monitor_source(std::filesystem::path token_file,
                                                     AskingUser asking = {});

}  // namespace tavelo::audio
