// The capability probe's state and its start.
#include "ipc/probe_commands.h"

#include "ipc/args.h"
#include "ipc/handlers.h"
#include "platform/log.h"
#include "probe/runner.h"

namespace kesu {

CommandResult probe_state_command(AppHandle& app) { return probe_state_json(app.state->probe); }

// This body is not given the command name, so the literal below has to match the table's row for
// refusals to name the right command.
CommandResult start_probe_command(AppHandle& app, const nlohmann::json& args) {
    auto id = arg_string(args, "ovel_start_probe", "modelId");
    if (!id) return std::unexpected(id.error());
    if (auto r = start_probe(app, *id); !r) return std::unexpected(r.error());
    return nlohmann::ordered_json(nullptr);
}

// Uses the same start_probe as the command does, but returns nothing, so the caller has no error
// to handle.
void start_probe_after_download(const AppHandle& app, const std::string& model_id) {
    if (auto r = start_probe(app, model_id); !r)
        log_target("kesu_ovel_lib::commands")
            .warn("probe: could not be started after downloading `{}`: {}", model_id, r.error());
}

namespace ipc {

// Takes no arguments; anything the page sends along is ignored.
KESU_HANDLER(probe_state) { return probe_state_command(app); }

KESU_HANDLER(start_probe) { return start_probe_command(app, args); }

}  // namespace ipc
}  // namespace kesu
