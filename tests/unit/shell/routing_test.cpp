/*
 * Checks how route_call sorts a call from the page by window, by whether the page is the embedded
 * one and by command name, and checks the origin test and the shell's error texts.
 */
#include "shell/routing.hpp"

#include <gtest/gtest.h>

#include "config/grant.hpp"

namespace tavelo::shell {
namespace {

config::Grant main_grant() {
  auto grant = config::resolve_grant(config::shell_catalogue(), config::main_capabilities());
  EXPECT_TRUE(grant) << grant.error();
  return *grant;
}

TEST(RouteCall, SendsEachCallWhereItBelongs) {
  auto grant = main_grant();
  struct Case {
    std::string_view window;
    bool trusted;
    std::string_view name;
    Route route;
  };
  // Names without the plugin prefix go to the shell's own handler even when unknown; plugin
  // commands reach a facility only when granted, with case matched exactly, and nothing is routed
  // for a page that is not the embedded one.
  const Case cases[] = {
      {"main", true, "get_settings", Route::System},
      {"main", true, "no_such_command", Route::System},  // the handler says "not found"
      {"main", true, "plugin:window|set_size", Route::Facility},
      {"main", true, "plugin:event|listen", Route::Facility},
      {"main", true, "plugin:window|hide", Route::Denied},
      {"main", true, "plugin:window|set_always_on_top", Route::Denied},
      {"main", true, "plugin:nothing|at_all", Route::Denied},
      {"main", true, "plugin:window|SET_SIZE", Route::Denied},
      {"other", true, "plugin:window|set_size", Route::Denied},  // the grant is for "main" only
      {"main", false, "get_settings", Route::Denied},             // not the embedded page
      {"main", false, "plugin:window|set_size", Route::Denied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_call(grant, c.window, c.trusted, c.name), c.route)
        << c.window << " " << c.trusted << " " << c.name;
  }
}

TEST(IsAssetOrigin, AcceptsOnlyTheEmbeddedPagesOrigin) {
  struct Case {
    std::string_view uri;
    bool ok;
  };
  // The host must be exactly localhost with no port, followed by a slash, a query or nothing;
  // another scheme, a longer host name or empty text is refused.
  const Case cases[] = {
      {"tavelo-app://localhost/index.html", true},
      {"tavelo-app://localhost/", true},
      {"tavelo-app://localhost", true},
      {"tavelo-app://localhost?x", true},
      {"tavelo-app://localhost.evil.example/index.html", false},
      {"tavelo-app://localhost:8080/", false},
      {"tavelo-app://other/index.html", false},
      {"https://localhost/index.html", false},
      {"tavelo://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_asset_origin(c.uri), c.ok) << c.uri;
}

// The texts are compared whole, so any change in their wording breaks this test.
TEST(Messages, AreTheShellsOwnTexts) {
  EXPECT_EQ(not_allowed_message("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(not_found_message("get_setting"), "Command get_setting not found");
}

}  // namespace
}  // namespace tavelo::shell
