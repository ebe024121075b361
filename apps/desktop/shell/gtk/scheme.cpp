#include "shell/gtk/scheme.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "shell/gtk/gobject.hpp"
#include "shell/shell.hpp"

namespace tavelo::shell {

namespace {

struct SchemeData {
  config::AssetTable assets;
};

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeData*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  std::string host = parsed && g_uri_get_host(parsed.get()) != nullptr ? g_uri_get_host(parsed.get()) : "";
  std::string path = parsed ? g_uri_get_path(parsed.get()) : "";

  // Only the page's own origin is served; any other host of the scheme gets nothing.
  if (host != asset_host) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not served", uri));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto served = config::serve_asset(scheme->assets, path);
  if (!served) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset answers %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The buffer moves into GBytes; the stream reads from it and frees it when done.
  auto* owned = std::make_unique<std::vector<std::uint8_t>>(std::move(served->bytes)).release();
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { std::unique_ptr<std::vector<std::uint8_t>> owned(static_cast<std::vector<std::uint8_t>*>(p)); }, owned));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto owned_response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  WebKitURISchemeResponse* response = owned_response.get();
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Also as a header, so the page's own requests (fetch) see the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  const std::string policy(config::asset_content_security_policy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, config::AssetTable assets) {
  auto* data = std::make_unique<SchemeData>(SchemeData{assets}).release();  // freed with the scheme
  std::string scheme(asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, data,
                                         [](gpointer p) { std::unique_ptr<SchemeData> owned(static_cast<SchemeData*>(p)); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin of its own, so the page gets the features of one (local storage among them),
  // and module scripts fetched in cross-origin mode load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tavelo::shell
