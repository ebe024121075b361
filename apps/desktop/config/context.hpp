#pragma once
// The built-in application context: everything the program knows before it runs (identity, the
// window, the deep-link scheme, the icon, the page's files, the capability grant and the shell's
// page-side scripts). Built once at start-up and only read afterwards, from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "config/grant.hpp"

namespace tavelo::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  // Strict "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with no leading zeros in the numbers.
  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string author;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // relative to the asset origin
  std::string title;
  double width = 0;   // logical pixels
  double height = 0;  // logical pixels
  // The least size the user can give the window, in logical pixels (0: none).
  double min_width = 0;
  double min_height = 0;
  bool center = false;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool accept_first_mouse = false;  // a first click only activates the window
  bool drag_drop_enabled = true;
  bool zoom_hotkeys = false;
  bool incognito = false;  // false: website data persists between runs
  bool javascript = true;
  bool inspector = false;
};

struct DeepLinkSchemes {
  std::vector<std::string> desktop;
  std::vector<std::string> mobile;
};

// Kept so the record is whole; nothing in the running program reads them.
struct UpdateFeedSettings {
  bool active = false;
  std::vector<std::string> endpoints;
};
struct DevelopmentSettings {
  std::string page_dist;      // where the build finds the page's files
  std::string before_build;   // what builds them
};

struct ConfigRecord {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;  // none: no policy is ever added
  bool freeze_prototypes = false;
  std::vector<std::string> bundle_icons;
  DeepLinkSchemes deep_link_schemes;
  UpdateFeedSettings update_feed;
  DevelopmentSettings development;

  const WindowConfig* find_window(std::string_view label) const;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// A script the shell installs into the page's main frame before the page's own script.
struct PageScript {
  std::string_view name;
  std::string_view source;
};

struct AppContext {
  PackageInfo package;
  ConfigRecord config;
  WindowIcon window_icon;
  AssetTable assets;
  Catalogue catalogue;
  Grant grant;
  std::vector<PageScript> page_scripts;
};

// The pieces the build embeds into the program (generated sources).
struct EmbeddedData {
  AssetTable assets;
  WindowIcon window_icon;
  std::span<const PageScript> page_scripts;
};

// Assembles the context from constant data and the embedded pieces. Fails only if one of the
// constants does not parse (the version, a window pattern of the grant).
std::expected<AppContext, std::string> assemble_app_context(const EmbeddedData& embedded);

// The program's own context, from what the build embedded.
std::expected<AppContext, std::string> build_app_context();

}  // namespace tavelo::config
