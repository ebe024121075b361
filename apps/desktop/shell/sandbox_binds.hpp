#pragma once
// What WebKit's web process sandbox (bubblewrap) binds from the host because the environment
// names it: the display's socket and authority file, the sound server's socket and settings,
// the font, theme and media plugin folders. WebKit binds each "if it exists", but bubblewrap
// tells "missing" only from "cannot be looked at": a path in a folder that the user cannot enter
// (PULSE_SERVER naming a socket in another user's folder, say) ends every web process at birth,
// and with it the program. Pure code, so that the list and the verdict can be tested on their own.

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::shell {

// The value of an environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The host paths that the sandbox of a web process on X11 binds from this environment, in the
// order WebKit adds them. `home` is the user's home folder when HOME is unset (the account's).
std::vector<std::string> sandbox_bind_sources(const EnvLookup& env, const std::string& home);

// A path that the sandbox cannot bind, with the reason (an errno value).
struct UnbindablePath {
  std::string path;
  int error = 0;
  bool operator==(const UnbindablePath&) const = default;
};

// Resolves a path as bubblewrap does before it binds it (realpath): 0 when it resolves, or the
// errno value.
using PathResolver = std::function<int(const std::string& path)>;

// The first path that bubblewrap would refuse: one that does not resolve for another reason
// than its absence (ENOENT), such as EACCES in a folder the user cannot enter.
std::optional<UnbindablePath> first_unbindable(const std::vector<std::string>& paths,
                                               const PathResolver& resolve);

}  // namespace tavelo::shell
