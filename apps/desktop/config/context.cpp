/*
 * Parses and prints semantic versions, finds window settings by label, and assembles the
 * application context. assemble_app_context parses the fixed version and fills the package and
 * config records with one window. It copies the embedded icon, assets and page scripts, and
 * resolves the capability grant from the shell catalogue. A version that does not parse, or a
 * grant that does not resolve, comes back as the error text. Otherwise the context is returned
 * whole.
 */
#include "config/context.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tavelo::config {

namespace {

// Accepts "0" but rejects "01" and "". A value too large for 64 bits makes from_chars fail, which
// is reported as an invalid number.
std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view whole) {
  if (part.empty()) return std::unexpected(fmt::format("the version {:?} has an empty number", whole));
  if (part.size() > 1 && part.front() == '0') {
    return std::unexpected(fmt::format("the version {:?} has a number with a leading zero", whole));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The end check rejects trailing characters, so "1a" is refused instead of being read as 1.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return std::unexpected(fmt::format("the version {:?} has an invalid number {:?}", whole, part));
  }
  return value;
}

bool valid_identifiers(std::string_view text) {
  // Dot-separated, non-empty identifiers of letters, digits and "-".
  if (text.empty()) return false;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last identifier is checked too. As a result
  // "a..b", ".a" and "a." each fail on their empty piece.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (i == start) return false;
      start = i + 1;
      continue;
    }
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is split off first, at the first "+". A "-" inside it, as in "1.0.0+x-y",
  // therefore stays in the build. For "1.2.3-rc.1+b5" the build is "b5", the pre-release is
  // "rc.1", and "1.2.3" is left as the core.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build)) {
      return std::unexpected(fmt::format("the version {:?} has an invalid build part", text));
    }
  }
  // The split is at the first "-", so "1.0.0-a-b" has the pre-release "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre_release)) {
      return std::unexpected(fmt::format("the version {:?} has an invalid pre-release part", text));
    }
  }
  auto first = core.find('.');
  auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      core.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("the version {:?} is not MAJOR.MINOR.PATCH", text));
  }
  auto major = parse_number(core.substr(0, first), text);
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(first + 1, second - first - 1), text);
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(second + 1), text);
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// An empty part is left out together with its separator, so a parsed value prints back in the same
// form.
std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Returns the first window with an exact label match, or nullptr when there is none.
const WindowConfig* ConfigRecord::find_window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

namespace {

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Tavelo";
  w.width = 900;
  w.height = 520;
  // The least size at which every screen of the page still fits: narrower, the meeting screen's
  // two buttons beside the open transcript wrap their labels out of the buttons; lower, the
  // sign-in screen's code form no longer fits below the header bar.
  w.min_width = 800;
  w.min_height = 420;
  w.center = false;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.visible = true;
  w.focus = true;
  w.focusable = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.accept_first_mouse = false;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys = false;
  w.incognito = false;
  w.javascript = true;
  w.inspector = false;
  return w;
}

}  // namespace

std::expected<AppContext, std::string> assemble_app_context(const EmbeddedData& embedded) {
  // The version is a constant, so this fails only if the literal itself is malformed.
  auto version = SemVer::parse("1.0.2");
  if (!version) return std::unexpected(version.error());

  AppContext context;
  context.package = PackageInfo{"Tavelo", *version, "Tavelo", "Tavelo Desktop Copilot",
                                "tavelo-desktop"};

  ConfigRecord& config = context.config;
  config.product_name = "Tavelo";
  config.version = *version;
  config.identifier = "com.tavelo.app";
  // The single window is labelled "main", which is the label the capability from main_capabilities
  // targets.
  config.windows = {main_window()};
  config.content_security_policy = std::nullopt;
  config.freeze_prototypes = false;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.deep_link_schemes = DeepLinkSchemes{{"tavelo"}, {}};
  config.update_feed = UpdateFeedSettings{false, {}};
  config.development = DevelopmentSettings{"apps/desktop/web/dist", "scripts/build-page"};

  context.window_icon = embedded.window_icon;
  context.assets = embedded.assets;
  context.catalogue = shell_catalogue();
  // Fails when a capability names an unknown permission or holds an invalid window pattern.
  auto grant = resolve_grant(context.catalogue, main_capabilities());
  if (!grant) return std::unexpected(grant.error());
  context.grant = std::move(*grant);
  // Only the views are copied here; their text still lives in the embedded data.
  context.page_scripts.assign(embedded.page_scripts.begin(), embedded.page_scripts.end());
  return context;
}

}  // namespace tavelo::config
