/*
 * Decides up front whether WebKit's bubblewrap sandbox can start in this environment.
 * web_sandbox_possible looks for bwrap on PATH and gathers the paths the sandbox would bind from
 * the environment and home directory. It checks that each path resolves with realpath, then builds
 * one trial sandbox with all of them through bubblewrap_fails. Any failure prints one line through
 * diag::errf and returns false; a missing bwrap returns false without printing anything.
 */
#include "shell/gtk/sandbox_probe.hpp"

#include <glib.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diag/console.hpp"
#include "shell/sandbox_binds.hpp"

namespace tavelo::shell {
namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFreeDeleter>;

// One run of bubblewrap with the given extra arguments; its first line of complaint when it fails.
std::optional<std::string> bubblewrap_fails(const std::string& bwrap,
                                            const std::vector<std::string>& extra) {
  // Root is bound read-only and every namespace is unshared. The command run inside is true, so
  // only the sandbox's setup can fail.
  std::vector<std::string> args{bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--unshare-all"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--die-with-parent", "true"});
  std::vector<gchar*> argv;
  // argv points into the strings held by args, so args must not change until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* err_text = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                                    nullptr, nullptr, nullptr, &err_text, &status, &error);
  GChars owned_err(err_text);
  if (!spawned) {
    std::string why = error != nullptr ? error->message : "it could not be started";
    g_clear_error(&error);
    return why;
  }
  // A zero exit means the sandbox was made, and whatever it wrote to standard error is ignored.
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  std::string why = err_text != nullptr ? err_text : "";
  // Keeps the text before the first newline, or all of it when there is no newline. An empty
  // result falls back to a generic reason.
  why = why.substr(0, why.find('\n'));
  return why.empty() ? std::string("it ended with a failure") : why;
}

}  // namespace

bool web_sandbox_possible() {
  GChars bwrap(g_find_program_in_path("bwrap"));
  // No bwrap means WebKit has no sandbox to start, so there is nothing to report.
  if (!bwrap) return false;

  const auto paths = sandbox_bind_sources(
      [](std::string_view name) -> std::optional<std::string> {
        const gchar* v = g_getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      g_get_home_dir());
  const auto blocked = first_unbindable(paths, [](const std::string& path) {
    char resolved[PATH_MAX];
    // Zero when the path resolves; otherwise realpath's errno, which the message below prints
    // through strerror.
    return ::realpath(path.c_str(), resolved) != nullptr ? 0 : errno;
  });
  if (blocked) {
    diag::errf(
        "[tavelo] The page runs without WebKit's sandbox: the sandbox would have to reach {:?}, "
        "named by the environment, and cannot ({})",
        blocked->path, std::strerror(blocked->error));
    return false;
  }
  // The same paths as WebKit passes them, in one run: whatever else keeps bubblewrap from making
  // the sandbox (no user namespaces, say) shows here rather than in every web process.
  std::vector<std::string> binds;
  // Each path becomes three arguments, e.g. --bind-try /some/dir /some/dir, so bwrap skips a
  // source that is missing instead of failing.
  for (const auto& p : paths) binds.insert(binds.end(), {"--bind-try", p, p});
  if (auto why = bubblewrap_fails(bwrap.get(), binds)) {
    diag::errf(
        "[tavelo] The page runs without WebKit's sandbox: bubblewrap cannot make it here ({})",
        *why);
    return false;
  }
  return true;
}

}  // namespace tavelo::shell
