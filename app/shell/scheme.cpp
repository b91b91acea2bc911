// The custom scheme "fenro": serves the embedded assets to the pages, each
// HTML page with the page policy, and tells the program's own pages apart.
#include <libsoup/soup.h>

#include "app/shell/shell_internal.h"
#include "fenro-core/log.h"

namespace fenro::shell {

namespace detail {

namespace {

constexpr const char* kTarget = "fenro::shell";

}  // namespace

bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > kPageOrigin.size() && u.substr(0, kPageOrigin.size()) == kPageOrigin &&
         u[kPageOrigin.size()] == '/';
}

// --- the custom scheme -------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  if (is_own_page(uri) && path) body = load_asset(*core->config.assets, path);
  if (!body) {
    log::debug(kTarget, "no asset for {}", uri ? uri : "(none)");
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s",
                                path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*body));
  const gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string_view type = media_type(path);
  std::string type_text(type);
  webkit_uri_scheme_response_set_content_type(response, type_text.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type_text.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (type.substr(0, 9) == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", core->page_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace detail

}  // namespace fenro::shell
