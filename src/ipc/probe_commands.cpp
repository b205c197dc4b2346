// The capability probe's state and its start.
#include "ipc/handlers.h"

namespace kesu::ipc {


KESU_HANDLER(probe_state) {
    auto& probe = app.state->probe;
    nlohmann::ordered_json out;
    {
        std::lock_guard lk(probe.phase_mu);
        out["phase"] = probe.phase;
    }
    {
        std::lock_guard lk(probe.verdict_mu);
        out["verdict"] = probe.verdict ? *probe.verdict : nlohmann::ordered_json(nullptr);
    }
    return out;
}

KESU_HANDLER(start_probe) {
    return std::unexpected(std::string("the capability probe is not available in this build"));
}

}  // namespace kesu::ipc
