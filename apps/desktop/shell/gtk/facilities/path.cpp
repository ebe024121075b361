// Path operations, and the standard folders of this desktop.
#include <unistd.h>

#include <array>
#include <filesystem>

#include "shell/gtk/facilities/common.hpp"
#include "shell/paths.hpp"

namespace tavelo::shell {

namespace {

// Empty when GLib has no folder of this kind, for example one the user dirs configuration leaves
// unset.
std::optional<std::string> special(GUserDirectory dir) {
  const char* p = g_get_user_special_dir(dir);
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

// Folder names as the page writes them, in lower camel case.
Result<std::string> standard_folder(const config::AppContext& context, std::string_view name) {
  // The app folders nest under the identifier. For example appLog is <data dir>/<identifier>/logs,
  // and appConfig is <config dir>/<identifier>.
  const std::string& id = context.config.identifier;
  std::optional<std::string> path;
  if (name == "home") {
    path = g_get_home_dir();
  } else if (name == "config") {
    path = g_get_user_config_dir();
  } else if (name == "data" || name == "localData") {
    path = g_get_user_data_dir();
  } else if (name == "cache") {
    path = g_get_user_cache_dir();
  } else if (name == "runtime") {
    // Read only when XDG_RUNTIME_DIR is set, because otherwise g_get_user_runtime_dir falls back
    // to another folder; without it, "runtime" fails as not set.
    path = g_getenv("XDG_RUNTIME_DIR") != nullptr ? std::optional<std::string>(g_get_user_runtime_dir())
                                                  : std::nullopt;
  } else if (name == "temp") {
    path = g_get_tmp_dir();
  } else if (name == "appConfig") {
    path = fmt::format("{}/{}", g_get_user_config_dir(), id);
  } else if (name == "appData" || name == "appLocalData") {
    path = fmt::format("{}/{}", g_get_user_data_dir(), id);
  } else if (name == "appCache") {
    path = fmt::format("{}/{}", g_get_user_cache_dir(), id);
  } else if (name == "appLog") {
    path = fmt::format("{}/{}/logs", g_get_user_data_dir(), id);
  } else if (name == "desktop") {
    path = special(G_USER_DIRECTORY_DESKTOP);
  } else if (name == "document") {
    path = special(G_USER_DIRECTORY_DOCUMENTS);
  } else if (name == "download") {
    path = special(G_USER_DIRECTORY_DOWNLOAD);
  } else if (name == "audio") {
    path = special(G_USER_DIRECTORY_MUSIC);
  } else if (name == "picture") {
    path = special(G_USER_DIRECTORY_PICTURES);
  } else if (name == "public") {
    path = special(G_USER_DIRECTORY_PUBLIC_SHARE);
  } else if (name == "template") {
    path = special(G_USER_DIRECTORY_TEMPLATES);
  } else if (name == "video") {
    path = special(G_USER_DIRECTORY_VIDEOS);
  } else if (name == "font") {
    path = fmt::format("{}/fonts", g_get_user_data_dir());
  } else if (name == "executable") {
    std::error_code ec;
    // The parent folder of the running executable, read from the /proc/self/exe link. A failed
    // read leaves path empty and gives the "not set" error below.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) path = exe.parent_path().string();
  } else if (name == "resource") {
    // Everything the program needs is inside its executable; there is no resource folder.
    return std::unexpected(std::string("the resource folder does not exist: this program keeps its resources inside the executable"));
  } else {
    return std::unexpected(fmt::format("unknown folder {}", name));
  }
  // Reached only by the special and executable branches, the ones that can leave path empty.
  if (!path) return std::unexpected(fmt::format("the {} folder is not set on this desktop", name));
  return *path;
}

// Falls back to "/" when the working directory cannot be read, for example after it was deleted.
std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

}  // namespace

void add_path_facility(FacilityTable& table) {
  table[command_name("path", "basename")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(path, args.string("path"));
    TAVELO_TRY(ext, args.optional_string("ext"));
    // An absent ext is passed as nullopt, so the paths helper can tell it apart from an empty
    // string.
    TAVELO_TRY(name, paths::basename(path, ext ? std::optional<std::string_view>(*ext) : std::nullopt));
    call.ok(name);
  };
  table[command_name("path", "dirname")] = [](FacilityCall& call) {
    TAVELO_TRY(path, call.arguments().string("path"));
    TAVELO_TRY(dir, paths::dirname(path));
    call.ok(dir);
  };
  table[command_name("path", "extname")] = [](FacilityCall& call) {
    TAVELO_TRY(path, call.arguments().string("path"));
    TAVELO_TRY(ext, paths::extname(path));
    call.ok(ext);
  };
  table[command_name("path", "is_absolute")] = [](FacilityCall& call) {
    TAVELO_TRY(path, call.arguments().string("path"));
    call.ok(paths::is_absolute(path));
  };
  table[command_name("path", "join")] = [](FacilityCall& call) {
    TAVELO_TRY(parts, call.arguments().strings("paths"));
    call.ok(paths::join(parts));
  };
  table[command_name("path", "normalize")] = [](FacilityCall& call) {
    TAVELO_TRY(path, call.arguments().string("path"));
    call.ok(paths::normalize(path));
  };
  table[command_name("path", "resolve")] = [](FacilityCall& call) {
    TAVELO_TRY(parts, call.arguments().strings("paths"));
    // Relative parts resolve against the process's current directory.
    call.ok(paths::resolve(current_dir(), parts));
  };
  // Joins an optional relative path onto a standard folder. Example: directory "appCache" with
  // path "thumbs" gives <cache dir>/<identifier>/thumbs, and an absolute path is refused so the
  // result stays under the folder by that join.
  table[command_name("path", "resolve_directory")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(directory, args.string("directory"));
    TAVELO_TRY(path, args.optional_string("path"));
    TAVELO_TRY(base, standard_folder(call.app.context, directory));
    if (path) {
      if (paths::is_absolute(*path)) {
        call.fail(fmt::format("{} must be relative to the {} folder", *path, directory));
        return;
      }
      call.ok(paths::join({base, *path}));
      return;
    }
    call.ok(base);
  };
}

}  // namespace tavelo::shell
