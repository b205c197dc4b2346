#include "session/saved_copy.h"

#include "platform/log.h"

namespace kesu {

SavedCopy::SavedCopy(std::optional<std::string> start_error)
    : error_(std::move(start_error)) {}

void SavedCopy::write_failed(const AppHandle& app, std::string_view session_id, std::string reason) {
    {
        std::lock_guard lk(mu_);
        // Only the first failure is news: later ones, and those of a session
        // whose start already said it is not saved, tell nothing new.
        if (error_) return;
        error_ = reason;
    }
    nlohmann::ordered_json payload;
    payload["sessionId"] = session_id;
    payload["persistenceError"] = std::move(reason);
    if (auto r = app.emit_event("ovel://persistence", payload); !r)
        log_target("kesu_ovel_lib::commands").warn("failed to emit the persistence warning: {}", r.error());
}

void SavedCopy::describe(nlohmann::ordered_json& answer) const {
    std::lock_guard lk(mu_);
    answer["persisted"] = !error_.has_value();
    answer["persistenceError"] = error_ ? nlohmann::ordered_json(*error_) : nlohmann::ordered_json(nullptr);
}

}  // namespace kesu
