// The web part of the shell, built as the module talvira-desktop-web.so (see web_pages.h).
#include "app/gtk/web_pages.h"

#include <webkit2/webkit2.h>

#include <vector>

#include "app/gtk/bridge_script.h"
#include "app/gtk/page_scheme.h"
#include "core/glib_ref.h"
#include "spine/identity.h"

namespace talvira {
namespace {

// One context and one content manager serve the views made here, so the pages share the scheme,
// the bridge script and the command channel. The WebKit callbacks that need this object carry
// `this` as their data, and the destructor cuts them off by that pointer.
class WebKitPages final : public WebPages {
 public:
  WebKitPages(WebPagesHost host, bool automation) : host_(std::move(host)), automation_(automation) {
    // Nothing of the pages is kept on disk (they use no storage, and their files come from
    // the program): the engine's network process then sets up no cookie, cache or storage
    // files as the first page starts.
    context_.reset(webkit_web_context_new_ephemeral());
    webkit_web_context_set_cache_model(context(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme gets the address of `host_.file`, not a copy, so the host must outlive the
    // context. It does: members are destroyed in reverse order and `host_` is declared before
    // `context_`.
    register_page_scheme(context(), &host_.file);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context(), TRUE);
      g_signal_connect(context(), "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content_.reset(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content(), "talvira", nullptr);
    // The part after "::" must equal the name registered above, or the pages' messages would not
    // reach on_command.
    g_signal_connect(content(), "script-message-with-reply-received::talvira", G_CALLBACK(on_command), this);
    // Injected at document start, the bridge is in place before the page's own scripts run; frames
    // inside the page do not get it. The manager holds its own reference, so ours can end with
    // this scope.
    const GOwned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content(), script.get());
  }

  ~WebKitPages() override {
    // A view still alive (the program ending with its windows) must not reach this object.
    for (GtkWidget* view : views_) g_signal_handlers_disconnect_by_data(view, this);
    // A live view holds references to the manager and the context, so both can outlast this object
    // and still emit signals.
    g_signal_handlers_disconnect_by_data(content(), this);
    g_signal_handlers_disconnect_by_data(context(), this);
    if (automation_session_) g_signal_handlers_disconnect_by_data(automation_session_.get(), this);
  }

  GtkWidget* make_view(GtkWindow* window, const std::string& url, const char* background, GtkWidget* related) override {
    // A second page shares the first one's web process (and with it the automation flag).
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content(),
                                                        "related-view", related, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content(),
                                                        "web-context", context(), "is-controlled-by-automation",
                                                        static_cast<gboolean>(automation_), nullptr));
    GdkRGBA colour;
    gdk_rgba_parse(&colour, background);
    webkit_web_view_set_background_color(view, &colour);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Needs nothing from this object: with null data, the destructor's disconnect by `this` leaves
    // it in place on a view that lives longer.
    g_signal_connect(view, "decide-policy", G_CALLBACK(keep_to_page_origin), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), this);
    // A plain pointer: the window owns the view, and on_view_destroyed takes it out again.
    views_.push_back(GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // Last, so that the handlers above are connected when "load-started" is emitted.
    webkit_web_view_load_uri(view, url.c_str());
    return GTK_WIDGET(view);
  }

  void evaluate(GtkWidget* view, const std::string& script) override {
    // The -1 says the script ends at its null byte. With no callback given, its result and any
    // script error are dropped.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

 private:
  // Hands a page's message to the host and returns at once; the answer may come later. The reply
  // and the script context are borrowed from the signal, so each gets a reference that the
  // answer's callback gives back. A callback run twice would release them twice, and one that is
  // never run would leak them and leave the page's promise pending.
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebKitPages*>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    std::string text;
    // Anything but a string leaves `text` empty, which the host takes as something other than a
    // command.
    if (jsc_value_is_string(message)) text = GCharsRef<>(jsc_value_to_string(message)).get();
    self->host_.command(std::move(text), [reply, js](const std::string& answer) {
      const auto value = take_gobject(jsc_value_new_from_json(js, answer.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    });
    // Tells WebKit that the reply is taken care of here, even if it has not been sent yet.
    return TRUE;
  }

  // Without this the destructor would disconnect handlers on a widget already freed.
  static void on_view_destroyed(GtkWidget* view, gpointer data) {
    auto& views = static_cast<WebKitPages*>(data)->views_;
    std::erase(views, view);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Indexed by WebKitLoadEvent, so the order must follow the enum: WEBKIT_LOAD_COMMITTED is 2
    // and gives "load-committed".
    static constexpr const char* kEvents[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
    auto* self = static_cast<WebKitPages*>(data);
    if (self->host_.load_event) self->host_.load_event(GTK_WIDGET(view), kEvents[event]);
  }

  // Makes no view of its own: the driver gets the page the host names, which has to be one created
  // as controlled by automation.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<WebKitPages*>(data);
    GtkWidget* view = self->host_.automation_view ? self->host_.automation_view() : nullptr;
    return view ? WEBKIT_WEB_VIEW(view) : nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), identity::kProductName);
    // Has an effect only while "automation-started" is being handled, before the session is fully
    // set up.
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
    // Kept so that the destructor can disconnect "create-web-view" from this object.
    static_cast<WebKitPages*>(data)->automation_session_ = wrap_gobject(session);
  }

  WebPagesHost host_;
  bool automation_;
  WebKitWebContext* context() const { return context_.get(); }
  WebKitUserContentManager* content() const { return content_.get(); }

  GObjectRef<WebKitWebContext> context_;
  GObjectRef<WebKitUserContentManager> content_;
  std::vector<GtkWidget*> views_;
  GObjectRef<WebKitAutomationSession> automation_session_;  // the WebDriver session, while one runs
};

}  // namespace
}  // namespace talvira

// C linkage keeps the symbol unmangled, so the loader finds it under kMakeWebPagesSymbol; the two
// names must stay equal. The caller owns the result, which load_web_pages puts in a unique_ptr.
extern "C" __attribute__((visibility("default"))) talvira::WebPages* talvira_make_web_pages(talvira::WebPagesHost host,
                                                                                            bool automation) {
  return new talvira::WebKitPages(std::move(host), automation);
}
