#include "ipc/download_command.h"

#include "ipc/args.h"
#include "ipc/probe_commands.h"

#include "platform/log.h"

namespace kesu {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::commands"); }

}  // namespace

std::expected<void, std::string> emit_model_progress(const AppHandle& app, const ModelProgressEvent& event) {
    return app.emit_event(kModelProgressEvent, event.to_json());
}

ProgressCallback on_model_progress(const AppHandle& app, std::string model_id) {
    return [app, model_id = std::move(model_id)](const DownloadProgress& p) {
        auto sent = emit_model_progress(app, ModelProgressEvent{model_id, p.phase, p.downloaded_bytes, p.total_bytes});
        if (!sent) lg().warn("failed to emit model progress: {}", sent.error());
    };
}

CommandResult download_model_command(AppHandle& app, const nlohmann::json& args) {
    auto id = arg_string(args, "ovel_download_model", "modelId");
    if (!id) return std::unexpected(id.error());
    // Runs on a thread of its own (a long command), so the transfer runs here.
    auto done = download_model(*app.state, *id, on_model_progress(app, *id));
    if (!done) return std::unexpected(display_model_error(done.error()));

    // A start failure is only logged; the download itself succeeded.
    start_probe_after_download(app, *id);

    return nlohmann::ordered_json(nullptr);
}

}  // namespace kesu
