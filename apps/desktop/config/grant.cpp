/*
 * Builds the shell's permission catalogue and resolves capabilities into a grant that later
 * answers per-window command checks. Command names take the form prefix + "facility|command". The
 * catalogue holds one allow and one deny permission for each command, plus a default set for each
 * facility. resolve_grant expands each capability's sets and permissions, unions the allowed
 * commands and then removes the denied ones. It pairs that command set with each of the
 * capability's window patterns. allows and commands_for match a window label against those
 * patterns with a glob that supports "*" and "?".
 */
#include "config/grant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavelo::config {

// The name must carry the prefix and one "|" with text on both sides. The split happens at the
// first "|", so the command part may itself contain one. The returned views point into full_name,
// which must outlive them.
std::expected<FacilityCommand, std::string> split_facility_command(std::string_view full_name) {
  if (!full_name.starts_with(facility_prefix)) {
    return std::unexpected(fmt::format("{} is not a facility command", full_name));
  }
  std::string_view rest = full_name.substr(facility_prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
    return std::unexpected(fmt::format("{} is not a facility command", full_name));
  }
  return FacilityCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

// Produces the form that split_facility_command takes apart, for example the prefix followed by
// "window|close".
std::string facility_command_name(std::string_view facility, std::string_view command) {
  return fmt::format("{}{}|{}", facility_prefix, facility, command);
}

// A linear search; the first match wins.
const Permission* Catalogue::find_permission(std::string_view identifier) const {
  for (const auto& p : permissions) {
    if (p.identifier == identifier) return &p;
  }
  return nullptr;
}

// A linear search; the first match wins.
const PermissionSet* Catalogue::find_set(std::string_view identifier) const {
  for (const auto& s : sets) {
    if (s.identifier == identifier) return &s;
  }
  return nullptr;
}

// Only letters, digits and "-_/:*?" are allowed. Of these, "*" and "?" act as wildcards in
// matches, and the rest are compared literally.
std::expected<WindowPattern, std::string> WindowPattern::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("a window pattern must not be empty"));
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '/' || c == ':' || c == '*' || c == '?';
    if (!ok) {
      return std::unexpected(
          fmt::format("invalid character {:?} in the window pattern {:?}", c, text));
    }
  }
  return WindowPattern(std::string(text));
}

namespace {
// For example, pattern "ma*n" against "main": "m" and "a" match, and "*" sets star to 2 and resume
// to 2. Then "n" fails against "i", so p goes to 3 and t to 3, the next "n" matches, and p reaches
// the end. The comparison is case-sensitive, and an empty pattern matches only an empty label.
bool glob(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-tracking point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Any "*" left at the end of the pattern matches the empty remainder.
  return p == pattern.size();
}
}  // namespace

bool WindowPattern::matches(std::string_view label) const { return glob(text_, label); }

// One matching entry that holds the full command name is enough. Entries from different
// capabilities are never intersected.
bool Grant::allows(std::string_view window_label, std::string_view command) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.window.matches(window_label) && e.commands.contains(command);
  });
}

// The std::set merges the commands of every matching entry, leaving them sorted and without
// duplicates.
std::vector<std::string> Grant::commands_for(std::string_view window_label) const {
  std::set<std::string, std::less<>> all;
  for (const auto& e : entries_) {
    if (e.window.matches(window_label)) all.insert(e.commands.begin(), e.commands.end());
  }
  return {all.begin(), all.end()};
}

std::expected<Grant, std::string> resolve_grant(const Catalogue& catalogue,
                                                const std::vector<Capability>& capabilities) {
  Grant grant;
  // Each capability builds its own allowed set. A deny in one capability therefore does not remove
  // a command that another capability grants to the same window.
  for (const auto& capability : capabilities) {
    std::vector<const Permission*> listed;
    for (const auto& id : capability.permissions) {
      // An identifier is looked up as a set before it is looked up as a permission, so a name that
      // is both is treated as a set.
      if (const auto* set = catalogue.find_set(id)) {
        for (const auto& member : set->permissions) {
          const auto* p = catalogue.find_permission(member);
          if (p == nullptr) {
            return std::unexpected(fmt::format("the permission set {} names the unknown permission {}",
                                               id, member));
          }
          listed.push_back(p);
        }
      } else if (const auto* p = catalogue.find_permission(id)) {
        listed.push_back(p);
      } else {
        return std::unexpected(
            fmt::format("the capability {} names the unknown permission {}", capability.identifier, id));
      }
    }
    // Denies are applied after all allows, whatever the listing order. Listing "x:deny-foo" before
    // "x:default" still removes foo.
    std::set<std::string, std::less<>> allowed;
    for (const auto* p : listed) {
      if (p->allow) allowed.insert(p->commands.begin(), p->commands.end());
    }
    for (const auto* p : listed) {
      if (!p->allow) {
        for (const auto& c : p->commands) allowed.erase(c);
      }
    }
    // A capability with no windows adds nothing to the grant. Each pattern gets its own copy of
    // the allowed set.
    for (const auto& w : capability.windows) {
      auto pattern = WindowPattern::parse(w);
      if (!pattern) {
        return std::unexpected(
            fmt::format("the capability {}: {}", capability.identifier, pattern.error()));
      }
      grant.entries_.push_back(Grant::Entry{std::move(*pattern), allowed});
    }
  }
  return grant;
}

namespace {

struct FacilitySpec {
  std::string_view facility;
  std::vector<std::string_view> commands;          // every command the facility has
  std::vector<std::string_view> default_commands;  // the facility's default set
};

// Turns "set_focus" into "set-focus", the form used in identifiers such as
// "window:allow-set-focus".
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The static local is built once on first use, and C++ makes that initialisation thread-safe.
const std::vector<FacilitySpec>& facility_specs() {
  static const std::vector<FacilitySpec> specs = [] {
    std::vector<FacilitySpec> v;
    const std::vector<std::string_view> app{"name",          "version",           "identifier",
                                            "bundle_type",   "shell_version",     "register_listener",
                                            "remove_listener"};
    // The app facility's default set is its first seven commands, so show, hide, set_theme and
    // default_window_icon each need their own allow.
    v.push_back({"app", {"name", "version", "identifier", "bundle_type", "shell_version",
                         "register_listener", "remove_listener", "show", "hide", "set_theme",
                         "default_window_icon"},
                 app});
    const std::vector<std::string_view> event{"emit", "emit_to", "listen", "unlisten"};
    v.push_back({"event", event, event});
    const std::vector<std::string_view> image{"new", "from_bytes", "from_path", "rgba", "size"};
    v.push_back({"image", image, image});
    const std::vector<std::string_view> menu{
        "new",         "append",      "prepend",           "insert",        "remove",
        "remove_at",   "items",       "get",               "popup",         "create_default",
        "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu",
        "text",        "set_text",    "is_enabled",        "set_enabled",   "set_accelerator",
        "is_checked",  "set_checked", "set_icon"};
    v.push_back({"menu", menu, menu});
    const std::vector<std::string_view> path{"basename",    "dirname", "extname",
                                             "is_absolute", "join",    "normalize",
                                             "resolve",     "resolve_directory"};
    v.push_back({"path", path, path});
    v.push_back({"resources", {"close"}, {"close"}});
    const std::vector<std::string_view> tray{
        "new",       "get_by_id",   "remove_by_id",      "set_icon",
        "set_menu",  "set_tooltip", "set_title",         "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"};
    v.push_back({"tray", tray, tray});
    // Only the three queries are in webview's default set.
    v.push_back({"webview",
                 {"list_webviews", "webview_position", "webview_size", "toggle_inspector",
                  "create_webview", "webview_close", "set_webview_size", "set_webview_position",
                  "set_webview_focus", "set_webview_zoom", "print", "clear_browsing_data"},
                 {"list_webviews", "webview_position", "webview_size"}});
    const std::vector<std::string_view> window_queries{
        "available_monitors", "current_monitor",  "primary_monitor", "monitor_from_point",
        "cursor_position",    "list_windows",     "inner_position",  "outer_position",
        "inner_size",         "outer_size",       "scale_factor",    "title",
        "theme",              "is_always_on_top", "is_closable",     "is_decorated",
        "is_enabled",         "is_focused",       "is_fullscreen",   "is_maximizable",
        "is_maximized",       "is_minimizable",   "is_minimized",    "is_resizable",
        "is_visible"};
    // The window facility's commands are its queries plus the actions below, but its default set
    // is the queries alone.
    std::vector<std::string_view> window_all = window_queries;
    for (std::string_view c :
         {"close", "maximize", "minimize", "toggle_maximize", "set_focus", "set_position",
          "set_size", "start_dragging", "create", "destroy", "show", "hide", "unmaximize",
          "unminimize", "center", "set_always_on_top", "set_always_on_bottom", "set_decorations",
          "set_shadow", "set_focusable", "set_content_protected", "set_skip_taskbar",
          "set_visible_on_all_workspaces", "set_title", "set_resizable", "set_maximizable",
          "set_minimizable", "set_closable", "set_fullscreen", "set_min_size", "set_max_size",
          "set_icon", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
          "set_ignore_cursor_events", "request_user_attention", "set_enabled",
          "set_background_color", "set_theme", "start_resize_dragging"}) {
      window_all.push_back(c);
    }
    v.push_back({"window", window_all, window_queries});
    v.push_back({"opener", {"open_url", "open_path", "reveal_item_in_dir"}, {"open_url"}});
    v.push_back({"deep-link", {"get_current", "register", "unregister", "is_registered"},
                 {"get_current"}});
    // The default set is empty, so "global-shortcut:default" grants nothing, and main_capabilities
    // lists the individual allows instead.
    v.push_back({"global-shortcut",
                 {"is_registered", "register", "unregister", "register_all", "unregister_all"},
                 {}});
    return v;
  }();
  return specs;
}

}  // namespace

// For "window" and "close" this adds "window:allow-close" (allow) and "window:deny-close" (deny).
// Both cover the single full name facility_command_name("window", "close"). The default set is
// named "window:default" and lists the allow identifiers of the facility's default commands.
Catalogue shell_catalogue() {
  Catalogue catalogue;
  for (const auto& spec : facility_specs()) {
    PermissionSet defaults{fmt::format("{}:default", spec.facility), {}};
    for (auto command : spec.commands) {
      std::string full = facility_command_name(spec.facility, command);
      catalogue.permissions.push_back(
          {fmt::format("{}:allow-{}", spec.facility, dashed(command)), true, {full}});
      catalogue.permissions.push_back(
          {fmt::format("{}:deny-{}", spec.facility, dashed(command)), false, {full}});
    }
    for (auto command : spec.default_commands) {
      defaults.permissions.push_back(fmt::format("{}:allow-{}", spec.facility, dashed(command)));
    }
    catalogue.sets.push_back(std::move(defaults));
  }
  return catalogue;
}

// One capability applies to the window label "main", taken as a pattern without wildcards. It adds
// single allows on top of the defaults and lists no deny, so its allowed set is the plain union of
// everything listed.
std::vector<Capability> main_capabilities() {
  return {Capability{
      "default",
      {"main"},
      {
          "app:default",
          "event:default",
          "image:default",
          "menu:default",
          "path:default",
          "resources:default",
          "tray:default",
          "webview:default",
          "webview:allow-toggle-inspector",
          "window:default",
          "window:allow-close",
          "window:allow-maximize",
          "window:allow-minimize",
          "window:allow-toggle-maximize",
          "window:allow-set-focus",
          "window:allow-set-position",
          "window:allow-set-size",
          "window:allow-start-dragging",
          "opener:default",
          "deep-link:default",
          "global-shortcut:allow-is-registered",
          "global-shortcut:allow-register",
          "global-shortcut:allow-unregister",
      }}};
}

}  // namespace tavelo::config
