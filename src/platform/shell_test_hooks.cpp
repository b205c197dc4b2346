// What tests reach a window through: a script run in its page, a snapshot of
// its web view, and the web view itself.
#include "platform/shell_internal.h"

#include <cairo.h>

namespace kesu::platform {
using namespace shell_detail;

// Runs body as the body of an async function, so it needs a return to give a value: "return 1 + 1"
// passes the text 2 to done. For an unknown label done is called before this returns, otherwise
// later from the main loop.
void Shell::call_js(std::string_view label, std::string body,
                    std::function<void(std::expected<std::string, std::string>)> done) {
    auto* w = impl_->find_label(label);
    if (!w) {
        done(std::unexpected(std::string("no such window")));
        return;
    }
    // The C callback carries a single pointer, so done moves to the heap and the callback takes
    // ownership of it.
    auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) { guarded("a script call's answer", [&] {
            // Owned before anything else, so the box is freed on the error path, on success and
            // when done throws.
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
            // Without JSON for the result, done gets the text null, which is still valid JSON.
            std::string out = json ? json : "null";
            g_free(json);
            g_object_unref(v);
            (*cb)(out);
        }); },
        boxed);
}

// Writes the visible part of the page to file as a PNG. Like call_js(), it reports an unknown
// label at once and other outcomes from the callback.
void Shell::snapshot_png(std::string_view label, std::filesystem::path file,
                         std::function<void(std::expected<void, std::string>)> done) {
    auto* w = impl_->find_label(label);
    if (!w) {
        done(std::unexpected(std::string("no such window")));
        return;
    }
    // Keeps the path and the callback together until the snapshot arrives; the callback below
    // deletes it.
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
            // The status is a plain value, so the surface can go before done is told the outcome.
            cairo_surface_destroy(surface);
            if (st != CAIRO_STATUS_SUCCESS) job->done(std::unexpected(std::string(cairo_status_to_string(st))));
            else job->done({});
        }); },
        new Job{std::move(file), std::move(done)});
}

// Null for an unknown label. The caller gets no reference of its own, so the pointer is good only
// while the window keeps its view.
void* Shell::web_view(std::string_view label) const {
    auto* w = impl_->find_label(label);
    return w ? static_cast<void*>(w->view) : nullptr;
}

}  // namespace kesu::platform
