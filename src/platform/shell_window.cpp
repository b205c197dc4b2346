// A window and its web view: creating them, and the GTK and WebKit signals
// that keep the window's record, its close request and its navigation in line.
#include "platform/shell_internal.h"

namespace kesu::platform {
using namespace shell_detail;

namespace {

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

// A navigation whose check failed is not made.
gboolean refuse_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType, gpointer) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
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

// A close whose handling failed keeps the window: the page may hold a live
// session that a close would have had to ask about first.
gboolean keep_window(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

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
    g_signal_connect(view, "decide-policy", G_CALLBACK((Edge<on_decide_policy, refuse_navigation>::call)), ctx);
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
    g_signal_connect(win, "delete-event", G_CALLBACK((Edge<on_delete_event, keep_window>::call)), ctx);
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

}  // namespace kesu::platform
