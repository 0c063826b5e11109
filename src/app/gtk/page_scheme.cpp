#include "app/gtk/page_scheme.h"

#include "app/gtk/web_pages.h"
#include "core/glib_ref.h"

namespace talvira {
namespace {

// Everything from the app's own origin; inline styles; images also from data URLs; media
// also from blob URLs; no plug-ins, frames or base URI. The command channel is a script
// message handler rather than a network address, so the page needs no connections at all.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; media-src 'self' blob:; object-src 'none'; frame-src 'none'; base-uri 'none'";

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto& read = *static_cast<const PageFileReader*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string body, type;
  bool found = false;
  if (g_str_has_prefix(uri, kPageOrigin)) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    found = read(path, body, type) && !body.empty();
  }
  if (!found) {
    const GErrorRef error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = body.size();
  // The stream owns the body from here.
  const GBytesRef bytes(g_bytes_new_take(g_memdup2(body.data(), size), size));
  const auto stream = take_gobject(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto response = take_gobject(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The headers replace the response's own, so they carry the type as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageFileReader* read) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_file, const_cast<PageFileReader*>(read), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

gboolean keep_to_page_origin(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && g_str_has_prefix(uri, kPageOrigin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace talvira
