// Opening web and mail addresses with the desktop's default handler.
#include <gio/gio.h>

#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

namespace {

// The page may hand over addresses for a browser, a mail program or a phone program; no other
// scheme, so that nothing the page writes can start a local file or another program.
bool openable(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

void open_in_browser(const std::string& url) {
  auto* owned = g_strdup(url.c_str());
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GCharPtr url(static_cast<char*>(data));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          GErrorPtr owned_error(error);
          g_warning("cannot open %s in the browser: %s", url.get(), error_text(error).c_str());
        }
      },
      owned);
}

void add_opener_facility(FacilityTable& table) {
  table[command_name("opener", "open_url")] = [](FacilityCall& call) {
    if (!call.app.opener_enabled) {
      call.fail("the URL opener is not available");
      return;
    }
    auto args = call.arguments();
    TAVELO_TRY(url, args.string("url"));
    TAVELO_TRY(with, args.optional_string("with"));
    if (with) {
      call.fail("opening an address with a chosen program is not allowed");
      return;
    }
    if (!openable(url)) {
      call.fail(fmt::format("{} is not an address that can be opened (http, https, mailto or tel)", url));
      return;
    }
    struct Pending {
      Responder respond;
    };
    auto* pending = std::make_unique<Pending>(Pending{call.respond}).release();
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            pending->respond(Answer("null"));
          } else {
            GErrorPtr owned(error);
            pending->respond(std::unexpected(fmt::format("cannot open the address: {}", error_text(error))));
          }
        },
        pending);
  };
}

}  // namespace tavelo::shell
