#include "session/saved_copy.h"

#include "platform/log.h"
#include "session/session.h"

namespace kesu {

SavedCopy::SavedCopy(std::optional<std::string> start_error)
    : error_(std::move(start_error)) {}

namespace {

void announce(const SessionHandle& app, std::string_view session_id, std::string reason) {
    nlohmann::ordered_json payload;
    payload["sessionId"] = session_id;
    payload["persistenceError"] = std::move(reason);
    if (auto r = app.emit_event("ovel://persistence", payload); !r)
        log_target("kesu_ovel_lib::commands").warn("failed to emit the persistence warning: {}", r.error());
}

}  // namespace

void SavedCopy::write_failed(const SessionHandle& app, std::string_view session_id, std::string reason) {
    {
        std::lock_guard lk(mu_);
        // Only the first failure is news: later ones, and those of a session
        // whose start already said it is not saved, tell nothing new.
        if (error_) return;
        error_ = reason;
    }
    announce(app, session_id, std::move(reason));
}

void SavedCopy::meeting_deleted(const SessionHandle& app, std::string_view session_id) {
    {
        std::lock_guard lk(mu_);
        if (error_ == kMeetingDeletedText) return;  // said once already
        error_ = std::string(kMeetingDeletedText);
    }
    announce(app, session_id, std::string(kMeetingDeletedText));
}

void SavedCopy::describe(nlohmann::ordered_json& answer) const {
    std::lock_guard lk(mu_);
    answer["persisted"] = !error_.has_value();
    answer["persistenceError"] = error_ ? nlohmann::ordered_json(*error_) : nlohmann::ordered_json(nullptr);
}

void note_meeting_deleted(const SessionHandle& app, std::string_view meeting_id) {
    if (!app.state) return;
    std::shared_ptr<SavedCopy> copy;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        auto& active = app.state->session_slot.active;
        if (active && active->session_id == meeting_id) copy = active->saved_copy;
    }
    if (copy) copy->meeting_deleted(app, meeting_id);
}

}  // namespace kesu
