#pragma once
// The app's own scheme (talvira://app/) inside the web part: the pages' files with their
// content security policy, and the one origin a window may show. Main thread.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace talvira {

using PageFileReader = std::function<bool(std::string_view path, std::string& body, std::string& type)>;

// Serves the scheme in `context` from `read`, which must outlive the context.
void register_page_scheme(WebKitWebContext* context, const PageFileReader* read);

// A view's "decide-policy" handler: only the app's own pages load inside the windows;
// every other navigation and every new window is refused.
gboolean keep_to_page_origin(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

}  // namespace talvira
