/*
 * Tests grant resolution. A catalogue holds named permissions (each an allow or a deny listing
 * commands) and named sets of permissions. A capability binds window-label patterns to permission
 * and set names. resolve_grant unites what is allowed, removes what is denied, and answers
 * allows(window, command) and commands_for(window). Also covered are wildcard window patterns, the
 * splitting of "plugin:facility|command" names, and the shell's real catalogue: combined with the
 * main capabilities it must yield exactly 100 commands, and it must hold an allow and a deny for
 * each of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "config/grant.hpp"

namespace tavelo::config {
namespace {

// size has both an allow and a deny. The default set holds size and move but not hide, so each
// result below can be traced.
Catalogue small_catalogue() {
  Catalogue c;
  c.permissions = {
      {"win:allow-size", true, {"plugin:win|size"}},
      {"win:deny-size", false, {"plugin:win|size"}},
      {"win:allow-hide", true, {"plugin:win|hide"}},
      {"win:allow-move", true, {"plugin:win|move"}},
  };
  c.sets = {{"win:default", {"win:allow-size", "win:allow-move"}}};
  return c;
}

TEST(ResolveGrant, UnitesAllowsAndTakesOutDenies) {
  // Trace: win:default gives size and move, win:allow-hide adds hide, and win:deny-size removes
  // size. That leaves move and hide.
  auto grant = resolve_grant(small_catalogue(),
                             {Capability{"cap", {"main"}, {"win:default", "win:deny-size", "win:allow-hide"}}});
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_TRUE(grant->allows("main", "plugin:win|move"));
  EXPECT_TRUE(grant->allows("main", "plugin:win|hide"));
  EXPECT_FALSE(grant->allows("main", "plugin:win|size"));  // denied beats allowed
  EXPECT_FALSE(grant->allows("other", "plugin:win|move"));  // another window gets nothing
}

TEST(ResolveGrant, RefusesUnknownPermissionsAndBadPatterns) {
  // An unknown permission name fails the whole resolution, and the error text names it.
  auto unknown = resolve_grant(small_catalogue(), {Capability{"cap", {"main"}, {"win:allow-fly"}}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("win:allow-fly"), std::string::npos);

  // A label pattern with a space is refused, and so is an empty pattern.
  auto pattern = resolve_grant(small_catalogue(), {Capability{"cap", {"ma in"}, {"win:default"}}});
  EXPECT_FALSE(pattern);
  auto empty = resolve_grant(small_catalogue(), {Capability{"cap", {""}, {"win:default"}}});
  EXPECT_FALSE(empty);
}

TEST(WindowPattern, MatchesWithWildcards) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  // Matching covers the whole label. "*" matches any run of characters and "?" exactly one, so
  // "ma?n" needs four characters and "man" fails.
  const Case cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},
      {"*", "anything", true},  {"m*n", "main", true},    {"m*n", "mainx", false},
      {"ma?n", "main", true},   {"ma?n", "man", false},   {"*-panel", "left-panel", true},
  };
  for (const auto& c : cases) {
    auto p = WindowPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(SplitFacilityCommand, SplitsOnlyWellFormedNames) {
  auto ok = split_facility_command("plugin:window|set_size");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->facility, "window");
  EXPECT_EQ(ok->command, "set_size");
  // Refused: no "plugin:" prefix, no "|", an empty facility, and an empty command.
  for (std::string_view bad : {"get_settings", "plugin:window", "plugin:|set_size", "plugin:window|"}) {
    EXPECT_FALSE(split_facility_command(bad)) << bad;
  }
}

// The grant of the window "main": exactly these commands of the shell's facilities.
const std::map<std::string, std::vector<std::string>>& expected_grant() {
  // The static local is built once, on the first call. The counts per facility are 7, 4, 5, 22, 8,
  // 1, 11, 4, 33, 1, 1 and 3, which sum to 100.
  static const std::map<std::string, std::vector<std::string>> grant{
      {"app", {"name", "version", "identifier", "bundle_type", "shell_version", "register_listener",
               "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu",
                "set_as_help_menu", "text", "set_text", "is_enabled", "set_enabled",
                "set_accelerator", "is_checked", "set_checked", "set_icon"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                "set_show_menu_on_left_click"}},
      {"webview", {"list_webviews", "webview_position", "webview_size", "toggle_inspector"}},
      {"window", {"available_monitors", "current_monitor", "primary_monitor", "monitor_from_point",
                  "cursor_position", "list_windows", "inner_position", "outer_position",
                  "inner_size", "outer_size", "scale_factor", "title", "theme", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "close", "maximize", "minimize", "toggle_maximize",
                  "set_focus", "set_position", "set_size", "start_dragging"}},
      {"opener", {"open_url"}},
      {"deep-link", {"get_current"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
  };
  return grant;
}

TEST(MainGrant, ListsExactlyTheGrantedFacilityCommands) {
  auto grant = resolve_grant(shell_catalogue(), main_capabilities());
  ASSERT_TRUE(grant) << grant.error();
  std::vector<std::string> expected;
  for (const auto& [facility, commands] : expected_grant()) {
    // Full names are built with the same helper the catalogue uses, such as
    // "plugin:window|set_size".
    for (const auto& c : commands) expected.push_back(facility_command_name(facility, c));
  }
  // Sorting means the equality below only holds if commands_for returns its list in sorted order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected.size(), 100u);
  EXPECT_EQ(grant->commands_for("main"), expected);
  // A label that no capability covers gets an empty list.
  EXPECT_TRUE(grant->commands_for("settings").empty());
}

TEST(MainGrant, RefusesWhatTheOverlaySetsNatively) {
  auto grant = resolve_grant(shell_catalogue(), main_capabilities());
  ASSERT_TRUE(grant);
  // The last two entries differ from a granted command only in letter case or by a trailing space,
  // so matching must be exact.
  for (std::string_view command :
       {"plugin:window|show", "plugin:window|hide", "plugin:window|set_always_on_top",
        "plugin:window|set_decorations", "plugin:window|set_shadow", "plugin:window|set_focusable",
        "plugin:window|set_content_protected", "plugin:window|create", "plugin:opener|open_path",
        "plugin:opener|reveal_item_in_dir", "plugin:webview|create_webview",
        "plugin:global-shortcut|unregister_all", "plugin:window|Set_size", "plugin:window|set_size "}) {
    EXPECT_FALSE(grant->allows("main", command)) << command;
  }
}

TEST(Catalogue, NamesAnAllowAndADenyForEveryCommand) {
  auto catalogue = shell_catalogue();
  for (const auto& [facility, commands] : expected_grant()) {
    // Each facility with granted commands must also have a "<facility>:default" set.
    ASSERT_NE(catalogue.find_set(facility + ":default"), nullptr) << facility;
    for (const auto& c : commands) {
      std::string dashed = c;
      // Permission names use dashes where command names use underscores, so set_size is found as
      // window:allow-set-size and window:deny-set-size.
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      const auto* allow = catalogue.find_permission(facility + ":allow-" + dashed);
      const auto* deny = catalogue.find_permission(facility + ":deny-" + dashed);
      ASSERT_NE(allow, nullptr) << facility << " " << c;
      ASSERT_NE(deny, nullptr) << facility << " " << c;
      EXPECT_TRUE(allow->allow);
      EXPECT_FALSE(deny->allow);
      // The allow must cover exactly its one command and nothing more.
      EXPECT_EQ(allow->commands, std::vector<std::string>{facility_command_name(facility, c)});
    }
  }
}

}  // namespace
}  // namespace tavelo::config
