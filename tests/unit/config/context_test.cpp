/*
 * Checks the application context that build_app_context assembles from embedded data: package
 * identity, the single main window's settings, the window icon, the compressed page files, the
 * grant of facility commands, and the page-side scripts. SetUp builds a fresh context for each
 * test and aborts that test with the builder's error text if building fails.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "config/context.hpp"

namespace tavelo::config {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_app_context();
    // ASSERT inside SetUp ends the test before its body runs, and the streamed text is the
    // builder's error.
    ASSERT_TRUE(built) << built.error();
    context_ = std::move(*built);
  }
  AppContext context_;
};

TEST_F(ContextTest, CarriesThePackageInformationAndIdentity) {
  EXPECT_EQ(context_.package.name, "Tavelo");
  // The version is held parsed and printed back through to_string.
  EXPECT_EQ(context_.package.version.to_string(), "1.0.2");
  EXPECT_EQ(context_.package.author, "Tavelo");
  EXPECT_EQ(context_.package.description, "Tavelo Desktop Copilot");
  EXPECT_EQ(context_.package.package_name, "tavelo-desktop");
  EXPECT_EQ(context_.config.product_name, "Tavelo");
  EXPECT_EQ(context_.config.identifier, "com.tavelo.app");
  EXPECT_FALSE(context_.config.content_security_policy.has_value());
  EXPECT_FALSE(context_.config.freeze_prototypes);
  // Only a desktop deep-link scheme is registered; the mobile list stays empty.
  EXPECT_EQ(context_.config.deep_link_schemes.desktop, std::vector<std::string>{"tavelo"});
  EXPECT_TRUE(context_.config.deep_link_schemes.mobile.empty());
}

TEST_F(ContextTest, DescribesTheOneMainWindow) {
  ASSERT_EQ(context_.config.windows.size(), 1u);
  // The lookup is by window label and returns null when no window has that label.
  const WindowConfig* w = context_.config.find_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Tavelo");
  EXPECT_EQ(w->width, 900);
  EXPECT_EQ(w->height, 520);
  EXPECT_FALSE(w->center);
  EXPECT_TRUE(w->transparent);
  EXPECT_FALSE(w->decorations);
  EXPECT_FALSE(w->shadow);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(w->skip_taskbar);
  EXPECT_FALSE(w->visible_on_all_workspaces);
  EXPECT_FALSE(w->content_protected);
  EXPECT_TRUE(w->visible && w->focus && w->focusable);
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_FALSE(w->fullscreen || w->maximized);
  EXPECT_FALSE(w->zoom_hotkeys);
  EXPECT_FALSE(w->incognito);
  EXPECT_TRUE(w->javascript);
  EXPECT_FALSE(w->inspector);
}

TEST_F(ContextTest, EmbedsTheWindowIconAsRgbaPixels) {
  EXPECT_EQ(context_.window_icon.width, 32u);
  EXPECT_EQ(context_.window_icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (red, green, blue, alpha) = 4096 bytes.
  ASSERT_EQ(context_.window_icon.rgba.size(), 4096u);
  // Not blank: a ring and a check mark on a coloured square.
  auto [lo, hi] = std::minmax_element(context_.window_icon.rgba.begin(), context_.window_icon.rgba.end());
  // If the smallest byte is below the largest, the bytes are not all equal, so the image is not
  // one flat colour.
  EXPECT_LT(*lo, *hi);
}

TEST_F(ContextTest, EmbedsTheFourPageFilesCompressed) {
  ASSERT_EQ(context_.assets.size(), 4u);
  int css = 0, js = 0;
  bool index = false, logo = false;
  for (const auto& asset : context_.assets) {
    // Every embedded entry must decompress; otherwise serving it would fall back to the entry
    // document.
    auto bytes = brotli_decompress(asset.compressed);
    ASSERT_TRUE(bytes) << asset.path;
    // The stored size must equal the decompressed length, or serving the entry treats it as
    // corrupt.
    EXPECT_EQ(asset.size, bytes->size()) << asset.path;
    // Each stored type must agree with the extension rule, so stored types and content_type_for
    // cannot drift apart.
    EXPECT_EQ(asset.content_type, content_type_for(asset.path)) << asset.path;
    if (asset.path == "/index.html") index = true;
    if (asset.path == "/logo.png") logo = true;
    if (asset.path.starts_with("/assets/") && asset.path.ends_with(".css")) ++css;
    if (asset.path.starts_with("/assets/") && asset.path.ends_with(".js")) {
      ++js;
      // For example, a 300000-byte script must compress to under 100000 bytes.
      EXPECT_LT(asset.compressed.size() * 3, bytes->size()) << "the script should shrink to under a third";
    }
  }
  EXPECT_TRUE(index);
  EXPECT_TRUE(logo);
  EXPECT_EQ(css, 1);
  EXPECT_EQ(js, 1);
}

TEST_F(ContextTest, EntryDocumentNamesTheEmbeddedScriptAndStylesheet) {
  // "/" resolves to the entry document.
  auto entry = serve_asset(context_.assets, "/");
  ASSERT_TRUE(entry);
  std::string html(entry->bytes.begin(), entry->bytes.end());
  EXPECT_EQ(html.find("Content-Security-Policy"), std::string::npos);
  for (const auto& asset : context_.assets) {
    if (asset.path.starts_with("/assets/")) {
      // Each /assets/ path must appear literally in the HTML, so the document names the same file
      // names that are embedded.
      EXPECT_NE(html.find(std::string(asset.path)), std::string::npos) << asset.path;
    }
  }
}

TEST_F(ContextTest, GrantsTheMainWindowItsFacilityCommands) {
  // The main window's resolved grant holds exactly 100 commands.
  EXPECT_EQ(context_.grant.commands_for("main").size(), 100u);
  EXPECT_TRUE(context_.grant.allows("main", "plugin:window|set_size"));
  // hide is left out of the grant, so the page cannot call it.
  EXPECT_FALSE(context_.grant.allows("main", "plugin:window|hide"));
}

TEST_F(ContextTest, CarriesThePageSideScriptsWithTheInterfaceFirst) {
  ASSERT_GE(context_.page_scripts.size(), 2u);
  EXPECT_EQ(context_.page_scripts.front().name, "core");
  // The first script must carry the marker the test searches for, because it is the interface the
  // others rely on.
  EXPECT_NE(context_.page_scripts.front().source.find("__TAVELO__"), std::string_view::npos);
  auto opener = std::find_if(context_.page_scripts.begin(), context_.page_scripts.end(),
                             [](const PageScript& s) { return s.name == "opener"; });
  ASSERT_NE(opener, context_.page_scripts.end());
  // "_blank" is the HTML target for opening a link in a new browsing context.
  EXPECT_NE(opener->source.find("_blank"), std::string_view::npos);
}

}  // namespace
}  // namespace tavelo::config
