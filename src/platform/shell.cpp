// The window shell's public face: building it, its main loop, events to the
// pages and the program's own listeners, and finding or re-creating a window.
#include "platform/shell.h"

#include "platform/main_thread.h"
#include "platform/shell_internal.h"

namespace kesu::platform {
using namespace shell_detail;

namespace {

// The page keeps nothing on disk, and neither may its engine: no cookies, no
// HSTS list, no storage and no cache files, so one context for the process
// with website data in memory only and no disk cache.
WebKitWebContext* ephemeral_web_context() {
    static WebKitWebContext* const context = [] {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        return c;
    }();
    return context;
}

}  // namespace

Shell::Shell() : impl_(nullptr) {}
Shell::~Shell() = default;

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(ShellConfig config, ShellHooks hooks) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display (is DISPLAY set?)");
    std::unique_ptr<Shell> shell(new Shell());
    auto impl = std::make_shared<Impl>();
    impl->owner = shell.get();
    impl->config = std::move(config);
    impl->hooks = std::move(hooks);
    impl->context = ephemeral_web_context();
    serve_scheme_for(impl.get());
    // The page and the tray take their language from the same variables.
    if (auto lang = webview_language_from_env()) {
        const gchar* langs[] = {lang->c_str(), nullptr};
        webkit_web_context_set_preferred_languages(impl->context, langs);
    }
    impl->color_scheme.start();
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

void Shell::quit() {
    if (!impl_->quitting) {
        impl_->quitting = true;
        gtk_main_quit();
    }
}

const ShellConfig& Shell::config() const { return impl_->config; }

}  // namespace kesu::platform
