/*
 * Runs the whole program with its window inside a test and hands control to a script once the page
 * is up. The program's own hooks are wrapped: setup cuts off the default hosts and prepares the
 * state, and page_load posts the script to the main thread, which quits the shell when the script
 * returns. After the loop ends, stop flags are set, holds released, the live session ended and
 * background work awaited, in that order, before the runtime is joined. Errors come back as text,
 * with unfinished background work reported ahead of a bad exit code.
 */
#include "support/program_window.h"

#include "config/app_context.h"
#include "ipc/state.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "session/session.h"
#include "support/event_hold.h"
#include "support/whisper_model.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>

namespace kesu::test {

namespace fs = std::filesystem;

namespace {

// The background work a window can start has ended (generous: a whisper load
// cannot be interrupted and the machine may be busy).
bool background_work_ended(OvelState& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < deadline) {
        bool downloads_idle = false;
        {
            // Held just for this look, so that downloads can take their ids out between polls.
            std::lock_guard lk(state.active_downloads.mu);
            downloads_idle = state.active_downloads.ids.empty();
        }
        if (downloads_idle && !state.probe.running.load()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

std::expected<void, std::string> run_program_window(AppHandle& app, const std::function<void(WindowDriver&)>& script,
                                                    const std::function<void(AppHandle&)>& prepare) {
    return run_program_window(app, [&](WindowDriver& d, platform::Shell&) { script(d); }, {}, prepare);
}

std::expected<void, std::string> run_program_window(AppHandle& app,
                                                    const std::function<void(WindowDriver&, platform::Shell&)>& script,
                                                    const std::function<void(platform::ShellHooks&)>& tweak,
                                                    const std::function<void(AppHandle&)>& prepare) {
    // As the program's App: a runtime of its own, joined before the shell goes.
    Runtime runtime(default_runtime_workers(), kBlockingThreads);
    RuntimeInstall install(runtime);
    auto built_ctx = build_context_on_big_stack();
    if (!built_ctx) return std::unexpected(built_ctx.error());
    auto ctx = *built_ctx;
    auto hooks = app_hooks(app, ctx);
    // Before the wrapping below, so the wrappers call the tweaked hooks.
    if (tweak) tweak(hooks);
    // The page_load hook holds this by reference; it is filled in between build() and run().
    platform::Shell* shell = nullptr;
    bool started = false;
    // The capture copies the old hook before the assignment replaces it; otherwise the wrapper
    // would call itself.
    hooks.setup = [&app, &prepare, inner = hooks.setup](platform::Shell& sh) {
        WindowDriver::install_page_helpers(sh);
        auto r = inner ? inner(sh) : std::expected<void, std::string>{};
        if (r && app.state) {
            // never a host off this machine
            app.state->downloads.base_url.clear();
            app.state->probe.settings.model_base_url.clear();
            // After the clearing above, or the address of a test's own server would be wiped.
            if (prepare) prepare(app);
        }
        return r;
    };
    hooks.page_load = [&, inner = hooks.page_load](platform::Shell& sh, std::string_view label,
                                                   platform::PageLoadKind kind, std::string_view url) {
        inner(sh, label, kind, url);
        // A script may reload or navigate, which finishes a load again; only the first one starts
        // the script.
        if (kind != platform::PageLoadKind::Finished || started) return;
        started = true;
        sh.run_on_main([&] {
            {
                WindowDriver driver(*shell);
                script(driver, *shell);
            }
            shell->quit();
        });
    };
    auto built = platform::Shell::build(shell_config(ctx), std::move(hooks));
    if (!built) return std::unexpected(built.error());
    shell = built->get();
    const int rc = (*built)->run();
    if (app.state) {
        // The flags come before the waiting, so that running work can see them and end early.
        app.state->stopping.store(true);
        app.state->probe.stop.store(true);
        // a hold a failed script left in place would park what is awaited below
        EventHold::release_all();
        end_live_session_on_exit(app, true);
        if (!background_work_ended(*app.state)) {
            runtime.join();
            return std::unexpected(std::string("a probe run or download was still under way after the window closed"));
        }
    }
    runtime.join();
    if (rc != 0) return std::unexpected("the window loop ended with " + std::to_string(rc));
    // Without this, a run whose script was never called would pass as a success.
    if (!started) return std::unexpected(std::string("the page never loaded"));
    return {};
}

void write_setup_models(const fs::path& models_dir) {
    static const fs::path tiny = [] {
        fs::path p = fs::temp_directory_path() / ("kesu-setup-model-" + std::to_string(::getpid()) + ".bin");
        write_whisper_model(p, WhisperModelShape::tiny_sized(), 5);
        // The handler can capture nothing, so it builds the file name again; both expressions must
        // stay the same.
        std::atexit([] {
            std::error_code ec;
            fs::remove(fs::temp_directory_path() / ("kesu-setup-model-" + std::to_string(::getpid()) + ".bin"), ec);
        });
        return p;
    }();
    fs::create_directories(models_dir);
    // Throws if the name already exists or models_dir is on another file system than the temp
    // directory. All links share one file, so writing into it in place would change it for every
    // other models dir of this process.
    fs::create_hard_link(tiny, models_dir / "ggml-tiny.bin");
    std::ofstream(models_dir / "ggml-base.bin") << "GGML partial";
}

}  // namespace kesu::test
