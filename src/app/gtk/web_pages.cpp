// The web part of the shell, built as the module talvira-desktop-web.so (see web_pages.h).
#include "app/gtk/web_pages.h"

#include <webkit2/webkit2.h>

#include <vector>

#include "app/gtk/bridge_script.h"
#include "spine/identity.h"

namespace talvira {
namespace {

// Everything from the app's own origin; inline styles; images also from data URLs; media
// also from blob URLs; no plug-ins, frames or base URI. The command channel is a script
// message handler rather than a network address, so the page needs no connections at all.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; media-src 'self' blob:; object-src 'none'; frame-src 'none'; base-uri 'none'";

// Every view shares one web context and one content manager, so the scheme, bridge script and
// command handler set up once in the constructor apply to each of them. WebKit calls back into the
// static functions with a plain pointer to this object, which they use to reach `host_`. The
// object therefore has to stay at one address, and its signal handlers have to go before it does.
class WebKitPages final : public WebPages {
 public:
  // `host.file` and `host.command` are called without a check and must be set; `load_event` and
  // `automation_view` may be left empty.
  WebKitPages(WebPagesHost host, bool automation) : host_(std::move(host)), automation_(automation) {
    // Nothing of the pages is kept on disk (they use no storage, and their files come from
    // the program): the engine's network process then sets up no cookie, cache or storage
    // files as the first page starts.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Registered before any view exists, because the first load already asks `serve_file` for its
    // page. The context keeps `this` only as a borrowed pointer.
    webkit_web_context_register_uri_scheme(context_, kPageScheme, serve_file, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content_ = webkit_user_content_manager_new();
    // The null world name means the page's ordinary script world, the same one the bridge script
    // below is added to, so the two can meet.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "talvira", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::talvira", G_CALLBACK(on_command), this);
    // Document start puts the bridge in place before the page's own scripts run. The two null
    // lists set no limit by address; the manager keeps its own reference, so ours is dropped right
    // after adding.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  ~WebKitPages() override {
    // A view still alive (the program ending with its windows) must not reach this object.
    for (GtkWidget* view : views_) g_signal_handlers_disconnect_by_data(view, this);
    // Views hold references to these two objects, so they can outlive the unrefs below; without
    // the disconnects they could still signal a deleted object.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  // The content manager, related view and context can only be given while the view is being
  // constructed, hence `g_object_new` with properties. A related view brings its own context
  // along, so none is passed in that case.
  GtkWidget* make_view(GtkWindow* window, const std::string& url, const char* background,
                       GtkWidget* related) override {
    // A second page shares the first one's web process (and with it the automation flag).
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                                        "related-view", related, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                                        "web-context", context_, "is-controlled-by-automation",
                                                        static_cast<gboolean>(automation_), nullptr));
    GdkRGBA colour;
    gdk_rgba_parse(&colour, background);
    webkit_web_view_set_background_color(view, &colour);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The handlers go on before `webkit_web_view_load_uri` below, so that the first navigation is
    // already checked and its "load-started" is already reported.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), this);
    // A borrowed pointer: the window owns the view once it is added, and `on_view_destroyed` takes
    // it out of the list again.
    views_.push_back(GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, url.c_str());
    return GTK_WIDGET(view);
  }

  // Runs the script without waiting: with no callback, its result and any script error are
  // dropped. The length -1 means the text is read up to its terminating zero.
  void evaluate(GtkWidget* view, const std::string& script) override {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

 private:
  // Answers each request exactly once before returning, either with an error or with a full
  // response.
  static void serve_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitPages*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string body, type;
    bool found = false;
    if (g_str_has_prefix(uri, kPageOrigin)) {
      std::string path = webkit_uri_scheme_request_get_path(request);
      if (path.empty() || path == "/") path = "/index.html";
      // A file with an empty body is treated as missing.
      found = self->host_.file(path, body, type) && !body.empty();
    }
    if (!found) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = body.size();
    // The stream owns the body from here.
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The headers replace the response's own, so they carry the type as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over `headers`, which is why they are not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the app's own pages load inside the windows; everything else is refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    // FALSE leaves the decision to WebKit's default handling; TRUE means it was made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // Refused whatever the address, so a link or script asking for a new window opens nothing,
    // even for one of the app's own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address falls through and is refused as well.
    if (uri && g_str_has_prefix(uri, kPageOrigin)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning TRUE tells WebKit that the answer comes through `reply`, possibly after this
  // function has returned. The reply and the script context are therefore referenced here and
  // released in the callback, which is why the host must call it exactly once: a second call would
  // use references already given up, and no call would leave the page waiting.
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebKitPages*>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    std::string text;
    if (jsc_value_is_string(message)) {
      char* chars = jsc_value_to_string(message);
      text = chars;
      g_free(chars);
    }
    self->host_.command(std::move(text), [reply, js](const std::string& answer) {
      // The answer is parsed, so the page receives a value rather than text: {"ok":true} arrives
      // as an object.
      JSCValue* value = jsc_value_new_from_json(js, answer.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    });
    return TRUE;
  }

  static void on_view_destroyed(GtkWidget* view, gpointer data) {
    // Once the view is off the list, the destructor no longer touches a widget that is gone.
    auto& views = static_cast<WebKitPages*>(data)->views_;
    std::erase(views, view);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Indexed by the event's value, so the order must follow `WebKitLoadEvent`:
    // WEBKIT_LOAD_COMMITTED is 2 and gives "load-committed".
    static constexpr const char* kEvents[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
    auto* self = static_cast<WebKitPages*>(data);
    if (self->host_.load_event) self->host_.load_event(GTK_WIDGET(view), kEvents[event]);
  }

  // Hands the session a view the host already has instead of making one; null when the host has no
  // function for it or no page.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<WebKitPages*>(data);
    GtkWidget* view = self->host_.automation_view ? self->host_.automation_view() : nullptr;
    return view ? WEBKIT_WEB_VIEW(view) : nullptr;
  }

  // The session exists only from this signal on, so its name and its "create-web-view" handler are
  // set here. `data` is still the `WebKitPages` pointer given in the constructor.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, identity::kProductName);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
  }

  WebPagesHost host_;
  bool automation_;
  // This and `content_` each hold one reference, from the constructor to the destructor.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<GtkWidget*> views_;
};

}  // namespace
}  // namespace talvira

// C linkage keeps the name unmangled, so the loader can find it as `kMakeWebPagesSymbol`. The
// loader casts the address to `MakeWebPagesFn`, so the compiler cannot notice a mismatch: name and
// signature must change in both places together. The caller owns the returned object.
extern "C" __attribute__((visibility("default"))) talvira::WebPages* talvira_make_web_pages(talvira::WebPagesHost host,
                                                                                          bool automation) {
  return new talvira::WebKitPages(std::move(host), automation);
}
