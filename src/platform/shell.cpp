#include "platform/shell.h"

#include "platform/command_text.h"
#include "platform/log.h"
#include "platform/main_thread.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cairo.h>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kesu::platform {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::platform::shell"); }

template <class J>
std::string to_js(const J& v) {
    if constexpr (std::is_same_v<J, std::string>) return to_js(nlohmann::json(v));
    else
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// GTK and WebKit call us from C: whatever a callback throws ends here, in a
// log line, and the callback answers its neutral value (0: "not handled").
template <class F>
auto guarded(const char* what, F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        lg().error("shell: {} failed: {}", what, exception_text(std::current_exception()));
    }
    if constexpr (!std::is_void_v<decltype(body())>) return {};
}

// A signal handler `Fn` behind guarded(), for G_CALLBACK.
template <auto Fn>
struct Edge;
template <class R, class... A, R (*Fn)(A...)>
struct Edge<Fn> {
    static R call(A... a) noexcept {
        return guarded("a window callback", [&] { return Fn(a...); });
    }
};

template <class T>
struct GDel {
    void operator()(T* p) const { g_object_unref(p); }
};

}  // namespace

struct WindowRec {
    std::uint64_t view_id = 0;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Raised at every committed page load. A page numbers its calls from 1
    // again after a reload, so an answer goes only to the load that asked.
    std::uint64_t load_generation = 0;
    // Handlers by which the page shown now holds the window's close request.
    std::set<std::string> close_listeners;
};

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
    Shell* owner = nullptr;
    ShellConfig config;
    ShellHooks hooks;
    WebKitWebContext* context = nullptr;
    std::map<std::uint64_t, WindowRec> windows;  // main thread only
    std::uint64_t next_view_id = 1;
    bool quitting = false;

    std::mutex listeners_mu;
    std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners;
    ListenerId next_listener = 1;

    WindowRec* find_label(std::string_view label) {
        for (auto& [id, w] : windows)
            if (w.label == label) return &w;
        return nullptr;
    }
    WindowRec* find_view(std::uint64_t id) {
        auto it = windows.find(id);
        return it == windows.end() ? nullptr : &it->second;
    }

    void eval(WebKitWebView* view, const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    std::expected<void, std::string> create_window(const WindowDef& def);
    void on_message(std::uint64_t view_id, std::string_view text, bool whole);
    void answer(std::uint64_t view_id, std::uint64_t generation, const nlohmann::json& request_id, bool ok,
                const nlohmann::ordered_json& value);

    // The desktop's colour scheme through the XDG portal, handed to GTK.
    GDBusConnection* session_bus = nullptr;
    guint portal_signal = 0;
    std::unique_ptr<GCancellable, void (*)(GCancellable*)> portal_cancel{nullptr, [](GCancellable* c) {
                                                                             g_cancellable_cancel(c);
                                                                             g_object_unref(c);
                                                                         }};
    void watch_color_scheme();
    ~Impl();
};

// ---- responder ----------------------------------------------------------------

struct ResponderCore {
    std::weak_ptr<Shell::Impl> shell;
    std::uint64_t view_id = 0;
    std::uint64_t generation = 0;
    nlohmann::json request_id;
    std::string cmd;
    std::atomic<bool> answered{false};
    std::function<void(bool, const nlohmann::ordered_json&)> sink;

    void deliver(bool ok, nlohmann::ordered_json value) {
        if (answered.exchange(true)) return;
        if (sink) {
            sink(ok, value);
            return;
        }
        auto impl = shell.lock();
        if (!impl) return;
        auto weak = shell;
        auto vid = view_id;
        auto gen = generation;
        auto rid = request_id;
        impl->owner->run_on_main([weak, vid, gen, rid, ok, value = std::move(value)] {
            if (auto s = weak.lock()) s->answer(vid, gen, rid, ok, value);
        });
    }
    ~ResponderCore() {
        if (!answered.load()) deliver(false, fmt::format("command `{}` ended without an answer", cmd));
    }
};

Responder Responder::to(std::function<void(bool ok, const nlohmann::ordered_json& value)> sink) {
    auto core = std::make_shared<ResponderCore>();
    core->sink = std::move(sink);
    return Responder(std::move(core));
}

void Responder::resolve(const nlohmann::ordered_json& value) {
    if (core_) core_->deliver(true, value);
}
void Responder::reject(std::string_view error) {
    if (core_) core_->deliver(false, std::string(error));
}

void Shell::Impl::answer(std::uint64_t view_id, std::uint64_t generation, const nlohmann::json& request_id, bool ok,
                         const nlohmann::ordered_json& value) {
    auto* w = find_view(view_id);
    if (!w) return;  // the web view is gone; nobody waits for the answer
    if (w->load_generation != generation) {
        lg().debug("shell: dropped the answer to call {} of an earlier page load", request_id.dump());
        return;
    }
    eval(w->view, fmt::format("window.__KESU_IPC__&&window.__KESU_IPC__.resolve({},{},{})", to_js(request_id),
                              ok ? "true" : "false", to_js(value)));
}

// ---- GTK / WebKit callbacks ------------------------------------------------

namespace {

struct ViewCtx {
    std::weak_ptr<Shell::Impl> impl;
    std::uint64_t view_id;
};

// The page's message as UTF-8 with lone surrogates replaced by U+FFFD. Of a
// text longer than the limit (in UTF-16 units, so surely over it in bytes)
// only the head is converted, enough to read the message's id.
struct PageText {
    std::string text;
    bool whole = true;
};

std::optional<PageText> page_text(JSCValue* value) {
    static const std::string source = fmt::format(
        "(function (s) {{ const whole = s.length <= {}; return [whole, (whole ? s : s.slice(0, {})).toWellFormed()]; }})",
        kMaxCommandMessageBytes, kCommandIdScanBytes);
    JSCContext* js = jsc_value_get_context(value);
    std::unique_ptr<JSCValue, GDel<JSCValue>> fn(jsc_context_evaluate(js, source.c_str(), -1));
    std::unique_ptr<JSCValue, GDel<JSCValue>> pair(
        fn ? jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE) : nullptr);
    if (JSCException* e = jsc_context_get_exception(js)) {
        lg().warn("shell: could not read a command message: {}", jsc_exception_get_message(e));
        jsc_context_clear_exception(js);
        return std::nullopt;
    }
    if (!pair || !jsc_value_is_array(pair.get())) return std::nullopt;
    std::unique_ptr<JSCValue, GDel<JSCValue>> whole(jsc_value_object_get_property_at_index(pair.get(), 0));
    std::unique_ptr<JSCValue, GDel<JSCValue>> text(jsc_value_object_get_property_at_index(pair.get(), 1));
    if (!jsc_value_is_string(text.get())) return std::nullopt;
    // as bytes: a NUL inside the text does not cut it short
    GBytes* bytes = jsc_value_to_string_as_bytes(text.get());
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    PageText out{data ? std::string(data, size) : std::string(), jsc_value_to_boolean(whole.get()) != FALSE};
    g_bytes_unref(bytes);
    return out;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* ctx = static_cast<ViewCtx*>(data);
    auto impl = ctx->impl.lock();
    if (!impl) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        lg().warn("shell: ignored a command message that is not a text");
        return;
    }
    auto text = page_text(value);
    if (!text) {
        lg().warn("shell: ignored a command message that could not be read");
        return;
    }
    impl->on_message(ctx->view_id, text->text, text->whole);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    auto* ctx = static_cast<ViewCtx*>(data);
    auto impl = ctx->impl.lock();
    if (!impl) return;
    auto* w = impl->find_view(ctx->view_id);
    if (!w) return;
    if (ev == WEBKIT_LOAD_COMMITTED) ++w->load_generation;
    // A new document holds nothing the old one intercepted.
    if (ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_COMMITTED) w->close_listeners.clear();
    if (!impl->hooks.page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (ev == WEBKIT_LOAD_STARTED)
        impl->hooks.page_load(*impl->owner, w->label, PageLoadKind::Started, uri ? uri : "");
    else if (ev == WEBKIT_LOAD_FINISHED)
        impl->hooks.page_load(*impl->owner, w->label, PageLoadKind::Finished, uri ? uri : "");
}

// The page never navigates away from our own scheme, and opens no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        std::string_view u = uri ? uri : "";
        if (!u.starts_with(std::string(kOrigin) + "/") && u != "about:blank") {
            lg().warn("shell: blocked navigation to `{}`", u);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* ctx = static_cast<ViewCtx*>(data);
    auto impl = ctx->impl.lock();
    if (!impl) return;
    // A crashed page can no longer answer a close request: the window closes as usual.
    if (auto* w = impl->find_view(ctx->view_id)) w->close_listeners.clear();
}

// The page may keep Copy and Select All; Reload, Back and Forward would leave
// the page, and the backend ends a live session at every page load.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        auto action = webkit_context_menu_item_get_stock_action(item);
        if (action != WEBKIT_CONTEXT_MENU_ACTION_COPY && action != WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ctx = static_cast<ViewCtx*>(data);
    auto impl = ctx->impl.lock();
    if (!impl) return FALSE;
    auto* w = impl->find_view(ctx->view_id);
    if (!w) return FALSE;
    if (impl->hooks.window_event) impl->hooks.window_event(*impl->owner, w->label, WindowEventKind::CloseRequested);
    if (w->close_listeners.empty()) return FALSE;  // let the window close
    // The page holds the close request: it decides, and destroys the window itself.
    impl->eval(w->view, fmt::format("window.__KESU_IPC__&&window.__KESU_IPC__.event({},null)",
                                    to_js(std::string(kCloseRequestedEvent))));
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* ctx = static_cast<ViewCtx*>(data);
    auto impl = ctx->impl.lock();
    if (!impl) return;
    auto it = impl->windows.find(ctx->view_id);
    if (it == impl->windows.end()) return;
    std::string label = it->second.label;
    impl->windows.erase(it);
    if (impl->hooks.window_event) impl->hooks.window_event(*impl->owner, label, WindowEventKind::Destroyed);
    if (impl->windows.empty() && !impl->quitting) {
        impl->quitting = true;
        gtk_main_quit();
    }
}

// The web context and its scheme handler live for the process; they serve
// the shell built last (main thread only).
Shell::Impl* g_scheme_owner = nullptr;

void serve_scheme_request(WebKitURISchemeRequest* request) {
    auto* impl = g_scheme_owner;
    if (!impl) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window shell is gone");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse r = impl->config.serve_asset ? impl->config.serve_asset(path ? path : "/")
                                               : AssetResponse{500, {{"Content-Type", "text/plain"}}, "no assets"};
    auto* bytes = g_bytes_new(r.body.data(), r.body.size());
    std::unique_ptr<GInputStream, GDel<GInputStream>> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    std::unique_ptr<WebKitURISchemeResponse, GDel<WebKitURISchemeResponse>> resp(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
    webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) {
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(resp.get(), v.c_str());
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // An unanswered request would leave the page waiting for ever.
    if (guarded("serving a page file", [&] { serve_scheme_request(request); return true; })) return;
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

}  // namespace

std::expected<void, std::string> Shell::Impl::create_window(const WindowDef& def) {
    std::uint64_t id = next_view_id++;
    auto* ctx = new ViewCtx{weak_from_this(), id};

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler(ucm, "ipc")) {
        g_object_unref(ucm);
        delete ctx;
        return std::unexpected("could not register the command channel");
    }
    g_signal_connect(ucm, "script-message-received::ipc", G_CALLBACK(Edge<on_script_message>::call), ctx);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "load-changed", G_CALLBACK(Edge<on_load_changed>::call), ctx);
    g_signal_connect(view, "decide-policy", G_CALLBACK(Edge<on_decide_policy>::call), ctx);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(Edge<on_web_process_terminated>::call), ctx);
    g_signal_connect(view, "context-menu", G_CALLBACK(Edge<on_context_menu>::call), nullptr);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), def.width, def.height);
    if (def.min_width > 0 || def.min_height > 0) {
        GdkGeometry geo{};
        geo.min_width = def.min_width;
        geo.min_height = def.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (def.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (config.icon_rgba.size() == 32 * 32 * 4) {
        auto* copy = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(copy, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
        g_bytes_unref(copy);
        gtk_window_set_icon(GTK_WINDOW(win), pb);
        g_object_unref(pb);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "delete-event", G_CALLBACK(Edge<on_delete_event>::call), ctx);
    g_signal_connect_data(win, "destroy", G_CALLBACK(Edge<on_destroy>::call), ctx,
                          [](gpointer p, GClosure*) { delete static_cast<ViewCtx*>(p); }, G_CONNECT_DEFAULT);

    windows[id] = WindowRec{id, def.label, win, view, 0, {}};
    std::string url = def.url.find("://") == std::string::npos
                          ? std::string(kOrigin) + "/" + (def.url.starts_with("/") ? def.url.substr(1) : def.url)
                          : def.url;
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(win);
    return {};
}

void Shell::Impl::on_message(std::uint64_t view_id, std::string_view text, bool whole) {
    auto* w = find_view(view_id);
    if (!w) return;
    auto responder_for = [&](nlohmann::json id) {
        auto core = std::make_shared<ResponderCore>();
        core->shell = weak_from_this();
        core->view_id = view_id;
        core->generation = w->load_generation;
        core->request_id = std::move(id);
        return core;
    };
    auto read = read_command_text(text, whole);
    if (!read) {
        if (!read.error().id) {
            lg().warn("shell: ignored a malformed command message: {}", read.error().text);
            return;
        }
        lg().warn("shell: refused a command message: {}", read.error().text);
        Responder(responder_for(std::move(*read.error().id))).reject(read.error().text);
        return;
    }
    nlohmann::json& msg = read->message;
    auto core = responder_for(std::move(read->id));
    Responder responder(core);

    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
        responder.reject("malformed command message: `cmd` must be a text");
        return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    core->cmd = cmd;
    nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        responder.reject(fmt::format("invalid args `args` for command `{}`: expected a JSON object", cmd));
        return;
    }

    // Only our own page may talk to the backend.
    const char* uri = webkit_web_view_get_uri(w->view);
    std::string_view page = uri ? uri : "";
    bool local = page.starts_with(std::string(kOrigin) + "/");
    if (!local || w->label != "main") {
        lg().warn("shell: refused command `{}` from window `{}` at `{}`", cmd, w->label, page);
        responder.reject(fmt::format("command `{}` refused: only the application's own page in window `main` may call it", cmd));
        return;
    }

    if (cmd.starts_with("plugin:")) {
        std::string refusal = config.check_builtin ? config.check_builtin(cmd, w->label, local)
                                                   : fmt::format("Command {} not allowed by ACL", cmd);
        if (!refusal.empty()) {
            lg().warn("shell: refused built-in command `{}`: {}", cmd, refusal);
            responder.reject(refusal);
            return;
        }
        // The page keeps its own handler table; the shell notes only who holds the close request.
        const bool close_event = args.value("event", nlohmann::json()) == kCloseRequestedEvent;
        const std::string handler = args.value("handler", nlohmann::json(0)).dump();
        if (cmd == "plugin:event|listen") {
            if (close_event) w->close_listeners.insert(handler);
            responder.resolve(nlohmann::ordered_json(args.value("handler", nlohmann::json(0))));
        } else if (cmd == "plugin:event|unlisten") {
            if (close_event) w->close_listeners.erase(handler);
            responder.resolve(nullptr);
        } else if (cmd == "plugin:window|destroy") {
            responder.resolve(nullptr);
            GtkWidget* win = w->window;
            owner->run_on_main([win] { gtk_widget_destroy(win); });
        } else {
            // allowed by the table, but this shell has no such command
            responder.reject(fmt::format("Command {} not found", cmd));
        }
        return;
    }

    CommandMessage message{cmd, std::move(args), w->label, responder};
    bool known = hooks.invoke ? hooks.invoke(*owner, message) : false;
    if (!known) responder.reject(fmt::format("Command {} not found", cmd));
}

// ---- desktop settings ------------------------------------------------------------

std::optional<std::string> webview_language_from_env() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* raw = std::getenv(name);
        if (!raw || !*raw || !g_utf8_validate(raw, -1, nullptr)) continue;
        std::string_view v(raw);
        v = v.substr(0, v.find_first_of(".@"));
        std::string tag;
        for (char c : v) tag += c == '_' ? '-' : static_cast<char>(g_ascii_tolower(c));
        if (tag.empty() || tag == "c" || tag == "posix") return std::nullopt;
        return tag;
    }
    return std::nullopt;
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";

// Unwraps nested variants ("Read" wraps the value twice) down to a uint32.
std::optional<std::uint32_t> scheme_value(GVariant* v) {
    GVariant* cur = g_variant_ref(v);
    while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(cur);
        g_variant_unref(cur);
        cur = inner;
    }
    std::optional<std::uint32_t> out;
    if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
    g_variant_unref(cur);
    return out;
}

void apply_color_scheme(std::uint32_t scheme) {
    lg().debug("shell: desktop colour scheme {}", scheme);
    // 1 prefers dark; 0 (no preference) and 2 (prefers light) are light
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                 nullptr);
}

bool cancelled(GError* err) { return err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

void on_scheme_read(GObject* source, GAsyncResult* res, gpointer data, bool fallback) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (!reply) {
        bool was_cancelled = cancelled(err);
        std::string msg = err ? err->message : "";
        if (err) g_error_free(err);
        if (was_cancelled) return;  // the shell is gone: `data` may be too
        auto* impl = static_cast<Shell::Impl*>(data);
        if (!fallback) {
            // an older portal has only "Read"
            g_dbus_connection_call(
                G_DBUS_CONNECTION(source), kPortalName, kPortalPath, kPortalSettings, "Read",
                g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                -1, impl->portal_cancel.get(),
                [](GObject* s2, GAsyncResult* r2, gpointer d2) {
                    guarded("reading the colour scheme", [&] { on_scheme_read(s2, r2, d2, true); });
                }, impl);
        } else {
            lg().debug("shell: no colour scheme from the desktop portal: {}", msg);
        }
        return;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    if (auto scheme = scheme_value(value)) apply_color_scheme(*scheme);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
        if (auto scheme = scheme_value(value)) apply_color_scheme(*scheme);
    }
    g_variant_unref(value);
}

}  // namespace

void Shell::Impl::watch_color_scheme() {
    portal_cancel.reset(g_cancellable_new());
    g_bus_get(
        G_BUS_TYPE_SESSION, portal_cancel.get(),
        [](GObject*, GAsyncResult* res, gpointer data) { guarded("watching the colour scheme", [&] {
            GError* err = nullptr;
            GDBusConnection* bus = g_bus_get_finish(res, &err);
            if (!bus) {
                bool was_cancelled = cancelled(err);
                if (!was_cancelled) lg().debug("shell: no session bus for the colour scheme: {}", err->message);
                g_error_free(err);
                return;
            }
            auto* impl = static_cast<Shell::Impl*>(data);
            impl->session_bus = bus;
            impl->portal_signal = g_dbus_connection_signal_subscribe(
                bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, Edge<on_setting_changed>::call, nullptr, nullptr);
            g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "ReadOne",
                                   g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, impl->portal_cancel.get(),
                                   [](GObject* s, GAsyncResult* r, gpointer d) {
                                       guarded("reading the colour scheme", [&] { on_scheme_read(s, r, d, false); });
                                   },
                                   impl);
        }); },
        this);
}

Shell::Impl::~Impl() {
    if (g_scheme_owner == this) g_scheme_owner = nullptr;
    portal_cancel.reset();
    if (session_bus) {
        if (portal_signal) g_dbus_connection_signal_unsubscribe(session_bus, portal_signal);
        g_object_unref(session_bus);
    }
}

// ---- Shell ---------------------------------------------------------------------

Shell::Shell() : impl_(nullptr) {}
Shell::~Shell() = default;

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(ShellConfig config, ShellHooks hooks) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display (is DISPLAY set?)");
    std::unique_ptr<Shell> shell(new Shell());
    auto impl = std::make_shared<Impl>();
    impl->owner = shell.get();
    impl->config = std::move(config);
    impl->hooks = std::move(hooks);
    impl->context = webkit_web_context_get_default();
    static const bool registered = [ctx = impl->context] {
        webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, nullptr, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
        return true;
    }();
    (void)registered;
    g_scheme_owner = impl.get();
    // The page and the tray take their language from the same variables.
    if (auto lang = webview_language_from_env()) {
        const gchar* langs[] = {lang->c_str(), nullptr};
        webkit_web_context_set_preferred_languages(impl->context, langs);
    }
    impl->watch_color_scheme();
    shell->impl_ = std::move(impl);
    return shell;
}

int Shell::run() {
    for (auto& def : impl_->config.windows) {
        if (auto r = impl_->create_window(def); !r) {
            fmt::print(stderr, "error while running Kesu Meetings: {}\n", r.error());
            return 1;
        }
    }
    if (impl_->hooks.setup) {
        if (auto r = impl_->hooks.setup(*this); !r) {
            fmt::print(stderr, "error while running Kesu Meetings: setup failed: {}\n", r.error());
            return 1;
        }
    }
    if (!impl_->windows.empty()) gtk_main();
    // Work queued for the main thread after the loop ended is dropped.
    return 0;
}

std::expected<void, std::string> Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string text;
    try {
        text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // The program's own listeners run here, on the emitting thread.
    std::vector<std::function<void(const std::string&)>> targets;
    {
        std::lock_guard lk(impl_->listeners_mu);
        for (auto& [id, l] : impl_->listeners)
            if (l.first == event) targets.push_back(l.second);
    }
    for (auto& fn : targets) fn(text);
    // Web views are reached through the main loop; the emitter never waits for it.
    std::string script = fmt::format("window.__KESU_IPC__&&window.__KESU_IPC__.event({},{})",
                                     to_js(std::string(event)), to_js(payload));
    std::weak_ptr<Impl> weak = impl_;
    run_on_main([weak, script = std::move(script)] {
        auto impl = weak.lock();
        if (!impl) return;
        for (auto& [id, w] : impl->windows) impl->eval(w.view, script);
    });
    return {};
}

ListenerId Shell::listen(std::string event, std::function<void(const std::string&)> handler) {
    std::lock_guard lk(impl_->listeners_mu);
    ListenerId id = impl_->next_listener++;
    impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void Shell::unlisten(ListenerId id) {
    std::lock_guard lk(impl_->listeners_mu);
    impl_->listeners.erase(id);
}

void Shell::run_on_main(std::function<void()> fn) { platform::run_on_main(std::move(fn)); }

bool Shell::window_exists(std::string_view label) const { return impl_->find_label(label) != nullptr; }

std::expected<void, std::string> Shell::show_or_create_window(std::string_view label) {
    if (auto* w = impl_->find_label(label)) {
        gtk_widget_show_all(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
        return {};
    }
    for (auto& def : impl_->config.windows)
        if (def.label == label) return impl_->create_window(def);
    return std::unexpected(fmt::format("no window definition labelled `{}`", label));
}

void Shell::call_js(std::string_view label, std::string body,
                    std::function<void(std::expected<std::string, std::string>)> done) {
    auto* w = impl_->find_label(label);
    if (!w) {
        done(std::unexpected(std::string("no such window")));
        return;
    }
    auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) { guarded("a script call's answer", [&] {
            std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
                static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
            if (!v) {
                std::string msg = err ? err->message : "unknown error";
                if (err) g_error_free(err);
                (*cb)(std::unexpected(msg));
                return;
            }
            gchar* json = jsc_value_to_json(v, 0);
            std::string out = json ? json : "null";
            g_free(json);
            g_object_unref(v);
            (*cb)(out);
        }); },
        boxed);
}

void Shell::snapshot_png(std::string_view label, std::filesystem::path file,
                         std::function<void(std::expected<void, std::string>)> done) {
    auto* w = impl_->find_label(label);
    if (!w) {
        done(std::unexpected(std::string("no such window")));
        return;
    }
    struct Job {
        std::filesystem::path file;
        std::function<void(std::expected<void, std::string>)> done;
    };
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) { guarded("a snapshot", [&] {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* err = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
            if (!surface) {
                std::string msg = err ? err->message : "snapshot failed";
                if (err) g_error_free(err);
                job->done(std::unexpected(msg));
                return;
            }
            cairo_status_t st = cairo_surface_write_to_png(surface, job->file.c_str());
            cairo_surface_destroy(surface);
            if (st != CAIRO_STATUS_SUCCESS) job->done(std::unexpected(std::string(cairo_status_to_string(st))));
            else job->done({});
        }); },
        new Job{std::move(file), std::move(done)});
}

void* Shell::web_view(std::string_view label) const {
    auto* w = impl_->find_label(label);
    return w ? static_cast<void*>(w->view) : nullptr;
}

void Shell::quit() {
    if (!impl_->quitting) {
        impl_->quitting = true;
        gtk_main_quit();
    }
}

const ShellConfig& Shell::config() const { return impl_->config; }

}  // namespace kesu::platform
