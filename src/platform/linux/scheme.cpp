// The page origin: every request on the shell's scheme is answered from the
// embedded asset table.
#include <libsoup/soup.h>

#include "context/page_serving.hpp"
#include "platform/linux/linux_shell.hpp"

namespace tavrine::linux_shell {

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view requested = path && *path ? path : "/";
  auto served = serve_asset(*assets, strip_query_and_fragment(requested));
  if (!served) {
    // Only an empty table gets here: "/index.html" answers every other request.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at %.*s",
                                static_cast<int>(requested.size()), requested.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

  const gsize size = served->body.size();
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type also as a header, so that the page's own requests can read it.
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(page::kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* web_context, const AssetTable& assets) {
  const std::string scheme(page::kScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_page_request,
                                         const_cast<AssetTable*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure, so pages count as a secure context; CORS-enabled, so module
  // scripts with the crossorigin attribute load.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tavrine::linux_shell
