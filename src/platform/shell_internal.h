#pragma once
// What the window shell's own files share: the shell's state, a window's
// record, and the guards around callbacks from GTK and WebKit.
#include "platform/log.h"
#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>

namespace kesu::platform {

namespace shell_detail {

inline spdlog::logger& lg() { return log_target("kesu_ovel_lib::platform::shell"); }

template <class J>
std::string to_js(const J& v) {
    if constexpr (std::is_same_v<J, std::string>) return to_js(nlohmann::json(v));
    else
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// GTK and WebKit call us from C: whatever a callback throws ends here, in a
// log line, and the callback answers `refuse()`.
template <class F, class Refuse>
auto guarded_or(const char* what, F&& body, Refuse&& refuse) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        lg().error("shell: {} failed: {}", what, exception_text(std::current_exception()));
    }
    return refuse();
}
// The same with the neutral answer (0: "not handled").
template <class F>
auto guarded(const char* what, F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    return guarded_or(what, std::forward<F>(body), [] { return R(); });
}
// A signal handler `Fn` behind guarded_or(), for G_CALLBACK. Without `Refuse`
// a throw answers the neutral value; a handler that exists to refuse
// something names how a throw refuses it, so a failure never allows it.
template <auto Fn, auto Refuse = nullptr>
struct Edge;
template <class R, class... A, R (*Fn)(A...), auto Refuse>
struct Edge<Fn, Refuse> {
    static R call(A... a) noexcept {
        return guarded_or("a window callback", [&] { return Fn(a...); }, [&] {
            if constexpr (std::is_null_pointer_v<decltype(Refuse)>) return R();
            else return Refuse(a...);
        });
    }
};

template <class T>
struct GDel {
    void operator()(T* p) const { g_object_unref(p); }
};

// The page's message as UTF-8 with lone surrogates replaced by U+FFFD. Of a
// text longer than the limit (in UTF-16 units, so surely over it in bytes)
// only the head is converted, enough to read the message's id.
struct PageText {
    std::string text;
    bool whole = true;
};
std::optional<PageText> page_text(JSCValue* value);

// What a window's signal handlers are given.
struct ViewCtx {
    std::weak_ptr<Shell::Impl> impl;
    std::uint64_t view_id;
};

// The page's command messages, from the "ipc" script message handler.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

// The web context's handler of our scheme serves the files of `impl`, the
// shell built last; register once, release when that shell goes.
void serve_scheme_for(Shell::Impl* impl);
void release_scheme(Shell::Impl* impl);

}  // namespace shell_detail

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

// The desktop's colour scheme through the XDG portal, handed to GTK.
struct ColorSchemeWatch {
    GDBusConnection* session_bus = nullptr;
    guint portal_signal = 0;
    std::unique_ptr<GCancellable, void (*)(GCancellable*)> portal_cancel{nullptr, [](GCancellable* c) {
                                                                             g_cancellable_cancel(c);
                                                                             g_object_unref(c);
                                                                         }};
    void start();
    ~ColorSchemeWatch();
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

    ColorSchemeWatch color_scheme;
    ~Impl() { shell_detail::release_scheme(this); }
};

}  // namespace kesu::platform
