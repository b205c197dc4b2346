#pragma once
// The `ovel_download_model` command and the progress events it sends.
#include "ipc/state.h"
#include "models/download.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace kesu {

// Broadcasts one "ovel://model-progress" event.
std::expected<void, std::string> emit_model_progress(const AppHandle& app, const ModelProgressEvent& event);

// The progress callback of one download: each report becomes an event for
// `model_id`; an emit failure is logged and the download goes on.
ProgressCallback on_model_progress(const AppHandle& app, std::string model_id);

// Body of `ovel_download_model` (argument "modelId"): null once the weights
// are on disk and checked, else the model error's display text.
CommandResult download_model_command(AppHandle& app, const nlohmann::json& args);

}  // namespace kesu
