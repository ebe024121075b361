// What the web sandbox would bind from the environment, and which path keeps it from starting.
#include "shell/sandbox_binds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavelo::shell {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Builds the environment lookup from a map; std::less<> lets find take the string_view name
// without building a string, and a missing name yields an empty optional.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SandboxBinds, TheSoundServersSocketAndTheDisplaysComeFromTheEnvironment) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A unix PULSE_SERVER is bound without its prefix and a network one binds nothing; without it,
  // the pulse folder comes from the runtime folder, or else from the cache folder. DISPLAY ":12"
  // and ":0.0" give the sockets X12 and X0, a display on another host gives none, and XAUTHORITY
  // replaces the .Xauthority in HOME.
  const std::vector<Case> cases{
      {"a unix PULSE_SERVER",
       {{"HOME", "/home/u"}, {"PULSE_SERVER", "unix:/root/private/native"}, {"DISPLAY", ":12"}},
       {"/root/private/native", "/tmp/.X11-unix/X12", "/home/u/.Xauthority"},
       {"unix:/root/private/native", "/run/user/1000/pulse"}},
      {"a network PULSE_SERVER binds no socket",
       {{"HOME", "/home/u"},
        {"PULSE_SERVER", "tcp:127.0.0.1:4713"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {},
       {"tcp:127.0.0.1:4713", "127.0.0.1:4713", "/run/user/1000/pulse"}},
      {"no PULSE_SERVER: the server's folder in the runtime folder",
       {{"HOME", "/home/u"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"DISPLAY", ":0.0"},
        {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"}},
       {"/run/user/1000/pulse", "/tmp/.X11-unix/X0", "/run/user/1000/gdm/Xauthority"},
       {"/home/u/.Xauthority"}},
      {"no runtime folder: the cache folder stands in",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/var/cache/u"}},
       {"/var/cache/u/pulse", "/var/cache/u/fontconfig"},
       {"/home/u/.cache/fontconfig"}},
      {"a remote display binds no socket",
       {{"HOME", "/home/u"}, {"DISPLAY", "otherhost:0"}},
       {"/home/u/.Xauthority"},
       {"/tmp/.X11-unix/X0"}},
      {"library and plugin path lists, entry by entry",
       {{"HOME", "/home/u"},
        {"LD_LIBRARY_PATH", "/opt/a/lib::/opt/b/lib"},
        {"GST_PLUGIN_PATH", "/opt/gst"},
        {"PULSE_CLIENTCONFIG", "/etc/pulse/mine.conf"}},
       {"/opt/a/lib", "/opt/b/lib", "/opt/gst", "/etc/pulse/mine.conf",
        "/home/u/.local/share/gstreamer-1.0"},
       {""}},
      {"relative XDG folders are ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}},
       {"/home/u/.config/pulse", "/home/u/.config/gtk-3.0"},
       {"rel/pulse"}},
  };
  // Path lists are split at colons and an empty entry such as the one in "::" is not bound; a
  // relative XDG folder is ignored in favour of the one under HOME.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument is the account's home folder, which is used when HOME is unset, as the
    // next test shows.
    const auto paths = sandbox_bind_sources(env_of(c.env), "/from/passwd");
    for (const auto& p : c.present) EXPECT_THAT(paths, Contains(p));
    for (const auto& p : c.absent) EXPECT_THAT(paths, Not(Contains(p)));
  }
}

TEST(SandboxBinds, WithoutHomeTheAccountsHomeFolderIsUsed) {
  const auto paths = sandbox_bind_sources(env_of({}), "/from/passwd");
  EXPECT_THAT(paths, Contains("/from/passwd/.Xauthority"));
  EXPECT_THAT(paths, Contains("/from/passwd/.cache/pulse"));
}

// first_unbindable asks the callback for an error number for each path and, going through the list
// in order, returns the first path with an error other than ENOENT together with that error; a
// missing path is passed over. When two paths fail with EACCES, the earlier one is reported.
TEST(SandboxBinds, OnlyAPathThatCannotBeLookedAtKeepsTheSandboxFromStarting) {
  const std::vector<std::string> paths{"/missing", "/fine", "/root/private/native", "/later"};
  struct Case {
    const char* what;
    std::map<std::string, int> errors;
    std::optional<UnbindablePath> expected;
  };
  const std::vector<Case> cases{
      {"all there or missing", {{"/missing", ENOENT}}, std::nullopt},
      {"a folder the user cannot enter",
       {{"/missing", ENOENT}, {"/root/private/native", EACCES}, {"/later", EACCES}},
       UnbindablePath{"/root/private/native", EACCES}},
      {"a file where a folder should be", {{"/fine", ENOTDIR}}, UnbindablePath{"/fine", ENOTDIR}},
      {"a loop of links", {{"/later", ELOOP}}, UnbindablePath{"/later", ELOOP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = first_unbindable(paths, [&](const std::string& p) {
      auto it = c.errors.find(p);
      return it == c.errors.end() ? 0 : it->second;
    });
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tavelo::shell
