/*
 * Builds what the window shell needs before its loop can run, and wires the shell to the
 * application state. The context is built first, on a thread of its own, and then shared by the
 * callbacks placed in the shell's configuration and hooks. The setup hook later fills the
 * AppHandle in order: shell and event sink, data directory, store, HTTP client, tray, and last the
 * check-in. The hooks and tray callbacks keep the handle's address and not a copy, so they see
 * what setup fills in later, and the handle has to outlive the shell.
 */
#include "app/startup.h"

#include "checkin/checkin.h"
#include "ipc/commands.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "config/permissions.h"
#include "platform/dirs.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/tray_icon.h"
#include "ipc/tray_commands.h"
#include "session/session.h"
#include "tray/tray.h"

#include <pthread.h>


namespace kesu {

namespace {
// 8 << 20 is 8,388,608 bytes; the error text for a failed thread start names the same size.
constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;
}

// The job lives on the caller's stack and is shared with the thread without a lock. That holds
// because the caller touches it only after the join, or when no thread was started.
std::expected<std::shared_ptr<AppContext>, std::string> build_context_on_big_stack() {
    struct Job {
        std::optional<AppContext> ctx;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t th;
    int rc = pthread_create(
        &th, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // Nothing may leave a thread's body: whatever the build throws is its error.
            try {
                j->ctx = build_app_context();
            } catch (...) {
                j->error = exception_text(std::current_exception());
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    pthread_join(th, nullptr);
    // An empty context means the build threw, and `error` then holds the exception's text.
    if (!job.ctx) return std::unexpected("could not build the application context: " + job.error);
    return std::make_shared<AppContext>(std::move(*job.ctx));
}

platform::ShellConfig shell_config(const std::shared_ptr<AppContext>& ctx) {
    platform::ShellConfig cfg;
    // A window without a minimum size gets 0 for it.
    for (auto& w : ctx->windows)
        cfg.windows.push_back({w.label, w.title, w.url, w.width, w.height, w.min_width.value_or(0),
                               w.min_height.value_or(0), w.center});
    // Holds its own reference to the context, so the assets stay alive as long as the shell can
    // ask for them.
    cfg.serve_asset = [ctx](std::string_view path) {
        ServedAsset a = serve_asset(ctx->assets, ctx->csp, path);
        return platform::AssetResponse{a.status, std::move(a.headers), std::move(a.body)};
    };
    // An empty string means the command is permitted; otherwise it is the text of the refusal.
    cfg.check_builtin = [ctx](std::string_view key, std::string_view label, bool local) -> std::string {
        auto r = check_builtin_command(ctx->permissions, key, label, local);
        return r ? std::string() : r.error().display();
    };
    cfg.icon_rgba = ctx->default_window_icon.rgba;
    return cfg;
}

// An error returned from here fails the setup. Returns before `app.state` is assigned leave it
// null, which App::shutdown checks for.
std::expected<void, std::string> setup_app(AppHandle& app, platform::Shell& shell, const AppContext& ctx) {
    app.shell = &shell;
    app.identifier = ctx.identifier;
    app.emit = [&shell](std::string_view name, const nlohmann::ordered_json& payload) { return shell.emit(name, payload); };

    auto data_dir = app_data_dir(ctx.identifier);
    if (!data_dir)
        return std::unexpected(std::string(
            "no per-user data directory: XDG_DATA_HOME holds no absolute path and no home directory was found"));

    auto state = std::make_shared<OvelState>();
    // A store that does not open does not stop the start: its error text takes the handle's place
    // in the variant, and store_handle() then gives null.
    if (auto store = open_transcript_store(*data_dir))
        state->store = *store;
    else
        state->store = store.error().display();
    state->models_dir = *data_dir / "models";
    state->probe.settings.model_base_url = state->downloads.base_url;  // the host the probe checks
    auto http = HttpClient::create();
    if (!http) return std::unexpected("could not create the HTTP client: " + http.error());
    state->http_client = *http;
    state->app_data_dir = *data_dir;
    app.state = state;

    TrayLanguage lang = choose_start_language();
    // Set before the icon is installed and the listener added, since the listener dereferences
    // both the tray and its facility.
    app.tray = std::make_shared<TrayRuntime>(lang);
    auto facility = std::make_shared<GtkTrayFacility>();
    app.tray_facility = facility;
    // The callbacks below run long after this function has returned, so they capture this pointer
    // to the caller's handle by value.
    AppHandle* handle = &app;
    auto installed = install_tray_icon(*facility, lang, [handle](std::string_view item) {
        on_tray_menu_event(item, TrayMenuCallbacks{
                                     [handle] { show_main_window(*handle); },
                                     [handle] { request_tray_objection(*handle); },
                                 });
    });
    if (!installed) return std::unexpected("could not build the tray indicator: " + installed.error().display());
    // The tray hears the session's states as the window does, through the
    // shell's broadcast of the event.
    shell.listen("ovel://session-state", [handle](const std::string& payload) {
        on_session_state_for_tray(*handle->tray, *handle->tray_facility, payload);
    });
    log_target("kesu_ovel_lib::tray").info("tray recording indicator installed, language {}", to_string(lang));

    // Owned here rather than left running, so program end can stop it.
    state->checkin =
        register_checkin({ctx.plugins, ctx.identifier, to_string(ctx.package.version)}, checkin_settings_from_build());
    return {};
}

// Called while the handle is still empty; the lambdas read it only when they run. App declares its
// handle before its shell, so the shell is destroyed first and the pointer stays valid for the
// hooks.
platform::ShellHooks app_hooks(AppHandle& app, std::shared_ptr<AppContext> ctx) {
    AppHandle* a = &app;
    platform::ShellHooks hooks;
    hooks.setup = [a, ctx](platform::Shell& shell) { return setup_app(*a, shell, *ctx); };
    hooks.invoke = [a](platform::Shell&, platform::CommandMessage& msg) { return invoke_handler(*a, msg); };
    hooks.window_event = [a](platform::Shell&, std::string_view label, platform::WindowEventKind kind) {
        handle_window_event(*a, label, kind);
    };
    // Which view loaded, and the load's kind, are not passed on: each call is handled alike.
    hooks.page_load = [a](platform::Shell&, std::string_view, platform::PageLoadKind, std::string_view) {
        handle_page_load(*a);
    };
    return hooks;
}


}  // namespace kesu
