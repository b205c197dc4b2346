/*
 * Carries a test script through the life of one window. The constructor prepares context and
 * hooks, run builds the shell and enters the GTK loop, the first finished page load starts the
 * script thread, and the script's return quits the loop. Work for GTK or WebKit passes through
 * on_main, which posts a closure and blocks until it has run, so it must not be called from the
 * main thread itself. Waits for posted work also watch loop_done_, so a window that closes early
 * cannot leave the script hanging.
 */
#pragma once
// Drives the real program's window from a script thread: the GTK loop runs on
// the test's main thread as in the program, and the script waits on page
// scripts, main-thread actions and conditions of the page, each with a
// generous limit, never on fixed sleeps.
#include "commands.h"
#include "config/app_context.h"
#include "lib.h"
#include "platform/shell.h"
#include "tray.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kesu::test {

using namespace std::chrono_literals;

class WindowDriver {
public:
    using Json = nlohmann::json;
    using Script = std::function<void(WindowDriver&)>;

    // Builds the program's context and window; `tweak` may wrap the hooks.
    explicit WindowDriver(std::function<void(platform::ShellHooks&)> tweak = {}) {
        ctx_ = build_context_on_big_stack();
        hooks_ = app_hooks(app, ctx_);
        // Runs before page_load is wrapped, so a hook put in by `tweak` becomes the inner one and
        // is still called.
        if (tweak) tweak(hooks_);
        hooks_.page_load = [this, inner = hooks_.page_load](platform::Shell& sh, std::string_view label,
                                                            platform::PageLoadKind kind, std::string_view url) {
            if (inner) inner(sh, label, kind, url);
            if (kind != platform::PageLoadKind::Finished) return;
            // Counted before the script can start, so a script sees loads() of at least 1 from its
            // beginning.
            loads_.fetch_add(1);
            // The exchange lets only the first finished load start the script; a reload just
            // raises the count.
            if (!script_started_.exchange(true)) start_script();
        };
    }

    ~WindowDriver() {
        if (script_thread_.joinable()) script_thread_.join();
    }

    // Main thread: runs the window loop until the script ends it, the window
    // goes, or `limit` passes. Returns false when the limit ended it.
    bool run(Script script, std::chrono::seconds limit = 600s) {
        // Stored before the loop runs, because the first page load starts the thread that calls
        // it.
        script_ = std::move(script);
        // The hooks are moved into the shell, so a driver is good for one run.
        auto shell = platform::Shell::build(shell_config(ctx_), std::move(hooks_));
        if (!shell) {
            ADD_FAILURE() << shell.error();
            return false;
        }
        shell_ = shell->get();
        guint guard = g_timeout_add_seconds(
            static_cast<guint>(limit.count()),
            [](gpointer p) -> gboolean {
                auto* d = static_cast<WindowDriver*>(p);
                // Set before quit, so that run knows why the loop returned.
                d->timed_out_ = true;
                d->shell_->quit();
                return G_SOURCE_REMOVE;
            },
            this);
        EXPECT_EQ((*shell)->run(), 0);
        // Must come before the join below: a script still waiting on the main thread gives up only
        // when it sees this flag.
        loop_done_ = true;
        // A timer that has fired removed itself by its return value, so it is taken out here only
        // if it has not.
        if (!timed_out_) g_source_remove(guard);
        if (script_thread_.joinable()) script_thread_.join();
        // Cleared only after the join, since the script thread uses this pointer until it ends.
        shell_ = nullptr;
        EXPECT_FALSE(timed_out_) << "the window test ran out of time";
        return !timed_out_;
    }

    // ---- script thread ------------------------------------------------------------

    // Runs `fn` on the main thread and waits for it; false when the loop has ended.
    bool on_main(std::function<void()> fn) {
        // Shared with the posted closure, which may outlive this call when the wait is given up.
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        if (loop_done_) return false;
        shell_->run_on_main([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        // Wakes every 50 ms, because a closure posted just before the loop ended might never run
        // and the future would then never be ready.
        while (fut.wait_for(50ms) != std::future_status::ready)
            if (loop_done_) return false;
        return true;
    }

    // Runs `body` as an async function in the page; its result as JSON, or
    // {"jsError": text}.
    Json js(const std::string& body) {
        auto out = std::make_shared<std::promise<Json>>();
        auto fut = out->get_future();
        bool posted = on_main([&, out] {
            shell_->call_js("main", body, [out](std::expected<std::string, std::string> r) {
                // Parsing without exceptions: text that is not JSON becomes a discarded value
                // instead of throwing inside the callback.
                out->set_value(r ? Json::parse(*r, nullptr, false) : Json{{"jsError", r.error()}});
            });
        });
        if (!posted) return Json{{"jsError", "the window loop has ended"}};
        // on_main has only started the script. The result is awaited on this thread, which leaves
        // the main loop free to deliver it.
        while (fut.wait_for(50ms) != std::future_status::ready)
            if (loop_done_) return Json{{"jsError", "the window loop has ended"}};
        return fut.get();
    }

    // Polls the page expression `cond` until it is true.
    bool wait_js(const std::string& cond, std::chrono::seconds limit = 120s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Boolean() turns any value into true or false. An error, such as from a page in the
            // middle of loading, comes back as an object and counts as not yet true.
            Json r = js("return Boolean(" + cond + ");");
            if (r.is_boolean() && r.get<bool>()) return true;
            // An ended loop returns false without recording a failure; only running out of time
            // does that.
            if (loop_done_) return false;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the page never showed: " << cond;
        return false;
    }

    // Polls a condition of the program.
    bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Called on the script thread, so a predicate that needs GTK has to go through on_main
            // itself. A timeout only returns false, and the caller must check it.
            if (pred()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    int loads() const { return loads_.load(); }
    bool loop_done() const { return loop_done_; }

    // A close request as a window manager sends it.
    void request_close() {
        on_main([] {
            if (auto* w = main_window()) gtk_window_close(w);
        });
    }

    bool window_open() {
        bool open = false;
        // An ended loop counts as a closed window.
        if (!on_main([&] { open = main_window() != nullptr; })) return false;
        return open;
    }

    void end() {
        on_main([this] { shell_->quit(); });
    }

    // The visible part of the page as a PNG file.
    void screenshot(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        struct Req {
            std::filesystem::path file;
            std::shared_ptr<std::promise<void>> done;
        };
        bool posted = on_main([&] {
            auto* w = main_window();
            auto* view = w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
            if (!view) {
                // With no view to capture, the promise is still fulfilled so the wait ends; the
                // check for the file then reports the failure.
                done->set_value();
                return;
            }
            webkit_web_view_get_snapshot(
                view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* obj, GAsyncResult* res, gpointer data) {
                    // Takes back the request allocated for this callback, so it is freed on every
                    // way out.
                    std::unique_ptr<Req> req(static_cast<Req*>(data));
                    cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
                    if (s) {
                        cairo_surface_write_to_png(s, req->file.c_str());
                        cairo_surface_destroy(s);
                    }
                    // Fulfilled even without a surface, for the same reason as above.
                    req->done->set_value();
                },
                new Req{file, done});
        });
        if (!posted) return;
        while (fut.wait_for(50ms) != std::future_status::ready)
            if (loop_done_) return;
        EXPECT_TRUE(std::filesystem::exists(file)) << "no screenshot " << file;
    }

    // The text on the GTK clipboard, as another program would read it.
    std::optional<std::string> clipboard_text() {
        auto out = std::make_shared<std::promise<std::optional<std::string>>>();
        auto fut = out->get_future();
        auto* boxed = new std::shared_ptr<std::promise<std::optional<std::string>>>(out);
        if (!on_main([boxed] {
                gtk_clipboard_request_text(
                    gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                    [](GtkClipboard*, const gchar* text, gpointer data) {
                        std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::string>>>> p(
                            static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data));
                        (*p)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
                    },
                    boxed);
            })) {
            delete boxed;
            return std::nullopt;
        }
        while (fut.wait_for(50ms) != std::future_status::ready)
            if (loop_done_) return std::nullopt;
        return fut.get();
    }

    static GtkWindow* main_window() {
        // The caller owns the list but not the windows in it, so only the list is freed.
        GList* all = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* l = all; l; l = l->next) {
            auto* w = GTK_WINDOW(l->data);
            // Identifies the window by its content: visible, and with a web view as its direct
            // child. Other toplevels are passed over, and null means there is none.
            if (gtk_widget_get_visible(GTK_WIDGET(w)) && GTK_IS_BIN(w) &&
                WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))))
                found = w;
        }
        g_list_free(all);
        return found;
    }

    AppHandle app;

private:
    void start_script() {
        script_thread_ = std::jthread([this] {
            script_(*this);
            // A script that closed the window itself finds the loop already over and has nothing
            // left to quit.
            if (!loop_done_) end();
        });
    }

    std::shared_ptr<AppContext> ctx_;
    platform::ShellHooks hooks_;
    // Not atomic: it is set before the loop can start the script thread and cleared after that
    // thread is joined.
    platform::Shell* shell_ = nullptr;
    Script script_;
    std::jthread script_thread_;
    // These are atomic because the main thread and the script thread share them.
    std::atomic<bool> script_started_{false};
    std::atomic<bool> loop_done_{false};
    std::atomic<bool> timed_out_{false};
    std::atomic<int> loads_{0};
};

}  // namespace kesu::test
