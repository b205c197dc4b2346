/*
 * Remembers why a session's stored copy is short and tells listeners about it. judge_store_write
 * logs a store result and turns it into a WriteReport, report passes failures and deletions on to
 * be recorded and announced, and describe puts the final state into the stop's answer. mu_ guards
 * the reason and is released before an event is sent.
 */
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
    // A lost event is only logged; the reason stays recorded, so the stop's answer still carries
    // it.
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
        // Copied, not moved, because the text is needed again for the announcement after the lock
        // is released.
        error_ = reason;
    }
    announce(app, session_id, std::move(reason));
}

void SavedCopy::meeting_deleted(const SessionHandle& app, std::string_view session_id) {
    {
        std::lock_guard lk(mu_);
        // An empty error_ compares unequal, so the first deletion gets through. It replaces an
        // earlier failure, and since error_ is then set, write_failed can no longer change it.
        if (error_ == kMeetingDeletedText) return;  // said once already
        error_ = std::string(kMeetingDeletedText);
    }
    announce(app, session_id, std::string(kMeetingDeletedText));
}

void SavedCopy::report(const SessionHandle& app, std::string_view session_id, const WriteReport& write) {
    switch (write.kind) {
        case WriteReport::Kind::Failed: write_failed(app, session_id, write.reason); break;
        case WriteReport::Kind::Deleted: meeting_deleted(app, session_id); break;
        case WriteReport::Kind::Written:
        case WriteReport::Kind::Objected: break;
    }
}

WriteReport judge_store_write(const StoreWriteResult& result, SessionPersistence& link, std::string_view session_id,
                              const WriteWording& words) {
    auto& lg = log_target("kesu_ovel_lib::commands");
    auto line = [&](spdlog::level::level_enum level, const std::string& text) {
        if (!text.empty()) lg.log(level, "session {}: {}", session_id, text);
    };
    auto error_line = [&](const std::string& text, std::string_view error) {
        if (!text.empty()) lg.error("session {}: {}: {}", session_id, text, error);
    };
    if (!result) {
        // The stop reads this flag when it closes the meeting and then marks it incomplete.
        link.store_failed = true;
        // With the task "the close" and the error "x", the reported reason is "the store task for
        // the close failed: x", even when the log uses the caller's own wording.
        auto reason = fmt::format("the store task for {} failed", words.task);
        error_line(words.task_failed.empty() ? reason : words.task_failed, result.error());
        return {WriteReport::Kind::Failed, reason + ": " + result.error()};
    }
    if (!*result) {
        auto reason = result->error().display();
        error_line(words.failed, reason);
        return {WriteReport::Kind::Failed, std::move(reason)};
    }
    switch ((*result)->kind) {
        case WriteOutcome::Kind::Written: line(words.level, words.written); return {};
        case WriteOutcome::Kind::SkippedDeleted:
            line(words.level, words.deleted);
            return {WriteReport::Kind::Deleted, std::string(kMeetingDeletedText)};
        // Leaves the switch for the shared ending below, which reports the write as skipped for
        // the objection.
        case WriteOutcome::Kind::SkippedObjected: break;
    }
    line(words.level, words.objected);
    return {WriteReport::Kind::Objected, "the session was objected to"};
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
        // Taking a shared pointer under the lock keeps the saved copy alive even if the session
        // leaves the slot right after. The event is then sent without the slot's lock. A meeting
        // that is not the slot's session changes nothing.
        if (active && active->session_id == meeting_id) copy = active->saved_copy;
    }
    if (copy) copy->meeting_deleted(app, meeting_id);
}

}  // namespace kesu
