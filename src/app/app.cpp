#include "app/app.h"

#include "app/startup.h"
#include "platform/log.h"
#include "session/session.h"

namespace kesu {

namespace {
spdlog::logger& lg() { return log_target("kesu_ovel_lib"); }
}  // namespace

App::App() : runtime_(default_runtime_workers(), kBlockingThreads), runtime_install_(runtime_) {}

namespace {
constexpr int kContextFailureExit = 101;
}

std::expected<std::unique_ptr<App>, AppStartError> App::create() {
    std::unique_ptr<App> app(new App());
    auto ctx = build_context_on_big_stack();
    if (!ctx) return std::unexpected(AppStartError{kContextFailureExit, ctx.error()});
    app->ctx_ = std::move(*ctx);
    auto shell = platform::Shell::build(shell_config(app->ctx_), app_hooks(app->handle_, app->ctx_));
    if (!shell) return std::unexpected(AppStartError{1, "error while running Kesu Meetings: " + shell.error()});
    app->shell_ = std::move(*shell);
    return app;
}

App::~App() { shutdown(); }

int App::run() {
    int code = shell_->run();
    shutdown();
    return code;
}

void App::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // 1. Everything long-running reads this and ends early; a start refuses.
    if (handle_.state) handle_.state->stopping.store(true);
    // 2. A live or finishing session ends as when the window is destroyed:
    //    meeting kept and closed incomplete, queued segments stored, a
    //    transcription in progress aborted. A start in progress does the same
    //    once it has loaded.
    if (handle_.state) end_live_session_on_exit(handle_, true);
    // 3. Long tasks (downloads, the probe run, the check-in) are stopped and
    //    joined here, each through the flag above and its own handle.
    if (handle_.state) {
        handle_.state->probe.stop.store(true);  // also aborts a probe pass under way
        handle_.state->checkin.reset();         // abandons a request in flight and joins
    }
    // 4. Every command task and blocking job ends; nothing is left running
    //    when the shell and GTK are finalised.
    runtime_.join();
    lg().debug("shutdown complete");
}

}  // namespace kesu
