// The web context: persistent storage under the user's data directory, the program's URI scheme
// serving the embedded page with its security policy, and the web views of the windows.

#include <libsoup/soup.h>

#include "assets.hpp"
#include "shell.hpp"

namespace tandrel_lib {

// Must be a JavaScript expression that yields a function: user_script puts an argument list
// directly behind it, so a trailing semicolon in the script would break the call.
extern const std::string_view kBridgeScript;

namespace {

// Joins base and the program's folder with one separator, so "/home/u/.cache" gives
// "/home/u/.cache/tandrel". The returned string is a copy and does not depend on GLib's buffer,
// which p holds.
std::string app_dir(const char* base) {
    GText p(g_build_filename(base, "tandrel", nullptr));
    return p.get();
}

// Answers with a complete response instead of a bare error, so that a 404 carries the security
// policy too. The body is an empty stream, which is why the length is given as 0.
void finish_not_found(WebKitURISchemeRequest* request, const std::string& csp) {
    GRef<GInputStream> empty(g_memory_input_stream_new());
    GRef<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(r.get(), 404, "Not Found");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", "text/plain; charset=utf-8");
    soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
    // The response takes ownership of the headers here, so h is not released in this function.
    webkit_uri_scheme_response_set_http_headers(r.get(), h);
    webkit_uri_scheme_request_finish_with_response(request, r.get());
}

// Navigation stays on the program's own scheme; new windows come only from the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // TRUE means the decision has been made here and ends the signal; ignoring it first is what
    // refuses the window. FALSE further down leaves the choice to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Response decisions are not judged here, since the address was already checked when the
    // navigation began.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // An address that is null or has no scheme leaves this empty and is refused below, the same as
    // a foreign scheme.
    GText scheme(uri ? g_uri_parse_scheme(uri) : nullptr);
    if (!scheme || std::string_view(scheme.get()) != kAppScheme) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Returning no widget means that a script asking for a new window gets none, whatever the policy
// handler above decided.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

} // namespace

// Has to run before make_view, which hands context_ and web_settings_ to the views. The scheme
// handler gets this as a plain pointer without a destroy function, so the Shell must stay at its
// address for as long as the context can send it requests.
void Shell::make_web_context() {
    const auto data_dir = app_dir(g_get_user_data_dir());
    const auto cache_dir = app_dir(g_get_user_cache_dir());
    GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    context_ = GRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
    // One small page: keep nothing cached beyond what is shown.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_.get(), kAppScheme, serve, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_.get());
    // The page does not come over https, so WebKit has to be told to count its scheme as secure;
    // the second call permits cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

    web_settings_ = GRef<WebKitSettings>(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(web_settings_.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings_.get(), FALSE);
    webkit_settings_set_hardware_acceleration_policy(web_settings_.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings_.get(), FALSE);
}

// Runs for each request to the program's scheme: the path picks an embedded file, its unpacked
// bytes become the body, and the headers add type and policy. An empty path and "/" both mean the
// start page.
void Shell::serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    const EmbeddedFile* f = find_file(page_files(), path);
    std::optional<std::string> bytes;
    if (f)
        bytes = decompress(*f);
    // Two cases end here: no file has this path, or its data did not decompress. Either way the
    // page sees a 404 and no partial content.
    if (!bytes) {
        finish_not_found(request, shell->csp_);
        return;
    }
    // The bytes are moved to the heap first and their address is taken afterwards, because moving
    // a short string changes where its characters lie. GBytes then uses them without a copy, and
    // its free function deletes the string.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
    // Read before the reference is dropped. After that the stream's own reference keeps the bytes
    // alive until WebKit has read them.
    const auto size = static_cast<gint64>(g_bytes_get_size(data));
    g_bytes_unref(data);
    GRef<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(r.get(), 200, nullptr);
    const std::string type(content_type(path));
    webkit_uri_scheme_response_set_content_type(r.get(), type.c_str());
    // These headers replace all others, so the content type goes in here as well.
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", type.c_str());
    soup_message_headers_append(h, "Content-Security-Policy", shell->csp_.c_str());
    // Makes WebKit go by the declared type, so content_type has to be right for scripts and
    // styles.
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(r.get(), h);
    webkit_uri_scheme_request_finish_with_response(request, r.get());
}

// Builds the bridge script followed by its call, for example ({"label":"main","settings":{...}});
// so that the script receives one object as its argument.
std::string Shell::user_script(const std::string& label) const {
    nlohmann::json init;
    init["label"] = label;
    // Parsed back from text so that the settings are nested as an object; otherwise the page would
    // get them as a quoted string.
    init["settings"] = nlohmann::json::parse(page_settings_json(settings_));
    return std::string(kBridgeScript) + "(" + json_text(init) + ");";
}

WebKitWebView* Shell::make_view(Window& w, WebKitWebView* related) {
    // Each window has its own content manager, so that its bridge knows the window's label; a related
    // view shares the first view's web process.
    GRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    if (gets_bridge(w.label)) {
        const auto source = user_script(w.label);
        // Document start puts the bridge in place before the page's own scripts run, and embedded
        // frames do not get it. The two null lists mean that no address filter applies.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm.get(), script);
        // The content manager holds its own reference, so the one from creation is given back.
        webkit_user_script_unref(script);
        connect_bridge(w, ucm.get());
    }
    GtkWidget* view =
        related
            ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                      ucm.get(), "settings", web_settings_.get(), nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                      "user-content-manager", ucm.get(), "settings", web_settings_.get(),
                                      nullptr));
    // With related set, the view takes its context from that view, so context_ is passed in the
    // other case alone. Both handlers are connected before the view is returned and can load
    // anything.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    return WEBKIT_WEB_VIEW(view);
}

// Later loads, such as a reload, return at once, so the hook runs at most once per Shell. The flag
// is set before the call so that a hook leading back here does not run again.
void Shell::on_main_loaded() {
    if (main_loaded_)
        return;
    main_loaded_ = true;
    if (hooks_.main_page_loaded)
        hooks_.main_page_loaded(*this);
}

} // namespace tandrel_lib
