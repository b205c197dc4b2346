#pragma once
// The probe's command bodies, called by the dispatcher.
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/state.h"

namespace kesu {

// `ovel_probe_state`: {"phase": ..., "verdict": ...}; never fails.
CommandResult probe_state_command(AppHandle& app);

// `ovel_start_probe` {"modelId"}: null, or "no weights on disk for `{}`".
CommandResult start_probe_command(AppHandle& app, const nlohmann::json& args);

// After a successful download: starts the probe for the model; a refusal is
// only logged, the download's answer does not change.
void start_probe_after_download(const AppHandle& app, const std::string& model_id);

}  // namespace kesu
