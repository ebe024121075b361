// What the page may navigate to and open.
#include "shell/gtk/app_impl.hpp"
#include "shell/gtk/window.hpp"
#include "shell/routing.hpp"

namespace tavelo::shell {

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The program has one window: a page's window.open, or a link that asks for a new window and
  // that the page-side opener did not take, opens nothing.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_asset_origin(uri)) return FALSE;
  // Anything else would replace the page (and the meeting in it) with another document: a
  // script's navigation, a link or a file dropped onto the window. Web addresses go to the
  // desktop's browser instead; other schemes go nowhere.
  webkit_policy_decision_ignore(decision);
  auto* w = static_cast<GtkAppWindow*>(self);
  if (uri != nullptr && w->app_.opener_enabled &&
      (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) {
    open_in_browser(uri);
  }
  return TRUE;
}

}  // namespace tavelo::shell
