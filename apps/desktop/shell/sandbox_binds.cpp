#include "shell/sandbox_binds.hpp"

namespace tavelo::shell {
namespace {

bool absolute(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

// The user folders as GLib finds them for WebKit: the XDG variable when it holds an absolute
// path, otherwise its default under the home folder.
std::string user_folder(const EnvLookup& env, std::string_view variable, const std::string& home,
                        std::string_view fallback) {
  auto v = env(variable);
  return absolute(v) ? *v : home + "/" + std::string(fallback);
}

void add_path_list(std::vector<std::string>& out, const std::string& list) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = list.find(':', start);
    std::string item = list.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!item.empty()) out.push_back(std::move(item));
    if (colon == std::string::npos) return;
    start = colon + 1;
  }
}

// Adds the entries of the first of the variables that is set; whether one was.
bool add_first_path_list(std::vector<std::string>& out, const EnvLookup& env,
                         std::initializer_list<std::string_view> variables) {
  for (auto name : variables) {
    if (auto v = env(name)) {
      add_path_list(out, *v);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> sandbox_bind_sources(const EnvLookup& env, const std::string& home_dir) {
  const auto home_env = env("HOME");
  const std::string home = home_env && !home_env->empty() ? *home_env : home_dir;
  const std::string config = user_folder(env, "XDG_CONFIG_HOME", home, ".config");
  const std::string cache = user_folder(env, "XDG_CACHE_HOME", home, ".cache");
  const std::string data = user_folder(env, "XDG_DATA_HOME", home, ".local/share");
  const auto runtime_env = env("XDG_RUNTIME_DIR");
  const std::string runtime = runtime_env && !runtime_env->empty() ? *runtime_env : cache;

  std::vector<std::string> out;
  if (auto v = env("LD_LIBRARY_PATH")) add_path_list(out, *v);

  // The X display: its socket for a local display ":N", and the authority file.
  if (auto display = env("DISPLAY"); display && display->size() > 1 && (*display)[0] == ':' &&
                                     (*display)[1] >= '0' && (*display)[1] <= '9') {
    std::size_t end = 1;
    while (end < display->size() && (*display)[end] >= '0' && (*display)[end] <= '9') ++end;
    out.push_back("/tmp/.X11-unix/X" + display->substr(1, end - 1));
  }
  if (auto xauth = env("XAUTHORITY")) {
    out.push_back(*xauth);
  } else {
    out.push_back(home + "/.Xauthority");
  }

  // The sound server: a "unix:" PULSE_SERVER's socket (any other form is a network address),
  // otherwise the server's folder in the runtime folder; then its client settings.
  if (auto pulse = env("PULSE_SERVER")) {
    if (pulse->starts_with("unix:")) out.push_back(pulse->substr(5));
  } else {
    out.push_back(runtime + "/pulse");
  }
  if (auto client = env("PULSE_CLIENTCONFIG")) out.push_back(*client);
  out.push_back(config + "/pulse");
  out.push_back(home + "/.pulse");
  out.push_back(home + "/.asoundrc");

  // Fonts.
  out.push_back(config + "/fontconfig");
  out.push_back(home + "/.fontconfig");
  out.push_back(cache + "/fontconfig");
  out.push_back(home + "/.fonts.conf");
  out.push_back(config + "/.fonts.conf.d");
  out.push_back(data + "/fonts");
  out.push_back(home + "/.fonts");

  // Media plugins.
  add_first_path_list(out, env, {"GST_PLUGIN_PATH_1_0", "GST_PLUGIN_PATH"});
  if (!add_first_path_list(out, env, {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH"})) {
    out.push_back(data + "/gstreamer-1.0");
  }
  out.push_back(cache + "/gstreamer-1.0");
  if (auto scanner = env("GST_PLUGIN_SCANNER")) out.push_back(*scanner);

  // GTK's settings and themes.
  out.push_back(config + "/gtk-3.0");
  out.push_back(data + "/themes");
  out.push_back(home + "/.themes");
  out.push_back(home + "/.icons");
  return out;
}

std::optional<UnbindablePath> first_unbindable(const std::vector<std::string>& paths,
                                               const PathResolver& resolve) {
  for (const auto& path : paths) {
    const int error = resolve(path);
    if (error != 0 && error != ENOENT) return UnbindablePath{path, error};
  }
  return std::nullopt;
}

}  // namespace tavelo::shell
