#include "support/program_window.h"

#include "config/app_context.h"
#include "platform/shell.h"
#include "support/whisper_model.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kesu::test {

namespace fs = std::filesystem;

std::expected<void, std::string> run_program_window(AppHandle& app, const std::function<void(WindowDriver&)>& script) {
    return run_program_window(app, [&](WindowDriver& d, platform::Shell&) { script(d); }, {});
}

std::expected<void, std::string> run_program_window(AppHandle& app,
                                                    const std::function<void(WindowDriver&, platform::Shell&)>& script,
                                                    const std::function<void(platform::ShellHooks&)>& tweak) {
    auto ctx = build_context_on_big_stack();
    auto hooks = app_hooks(app, ctx);
    if (tweak) tweak(hooks);
    platform::Shell* shell = nullptr;
    bool started = false;
    hooks.setup = [inner = hooks.setup](platform::Shell& sh) {
        WindowDriver::install_page_helpers(sh);
        return inner ? inner(sh) : std::expected<void, std::string>{};
    };
    hooks.page_load = [&, inner = hooks.page_load](platform::Shell& sh, std::string_view label,
                                                   platform::PageLoadKind kind, std::string_view url) {
        inner(sh, label, kind, url);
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
    if (int rc = (*built)->run(); rc != 0) return std::unexpected("the window loop ended with " + std::to_string(rc));
    if (!started) return std::unexpected(std::string("the page never loaded"));
    return {};
}

void write_setup_models(const fs::path& models_dir) {
    static const fs::path tiny = [] {
        fs::path p = fs::temp_directory_path() / ("kesu-setup-model-" + std::to_string(::getpid()) + ".bin");
        WhisperModelShape s = WhisperModelShape::minimal();
        s.n_audio_state = s.n_text_state = 512;
        s.n_text_ctx = 64;
        write_whisper_model(p, s, 5);
        std::atexit([] {
            std::error_code ec;
            fs::remove(fs::temp_directory_path() / ("kesu-setup-model-" + std::to_string(::getpid()) + ".bin"), ec);
        });
        return p;
    }();
    fs::create_directories(models_dir);
    fs::create_hard_link(tiny, models_dir / "ggml-tiny.bin");
    std::ofstream(models_dir / "ggml-base.bin") << "GGML partial";
}

}  // namespace kesu::test
