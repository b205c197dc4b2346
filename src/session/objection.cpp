/*
 * Ends a session that was objected to and destroys what it recorded. The window's command and the
 * tray both go through run_objection, which takes the session out of the slot, marks its cut,
 * stops its tasks, clears the live transcript and has the stored meeting purged. The order
 * matters: the cut comes before the aborts, and the purge is recorded before the first long wait.
 */
#include "session/internal.h"

#include "platform/log.h"

namespace kesu {

using namespace session_detail;

namespace {

// The reason is absent when the verdict is Destroyed and otherwise holds the error's text.
struct PurgeOutcome {
    PurgeVerdict verdict;
    std::optional<std::string> reason;
};

std::string_view verdict_log_name(PurgeVerdict v) {
    switch (v) {
        case PurgeVerdict::Destroyed: return "Destroyed";
        case PurgeVerdict::BytesRemain: return "BytesRemain";
        case PurgeVerdict::NotDestroyed: return "NotDestroyed";
    }
    // Reached only for a value outside the enumerators; it then claims the least, that nothing was
    // destroyed.
    return "NotDestroyed";
}

PurgeOutcome purge_objected_meeting(const std::shared_ptr<SessionPersistence>& link, const std::string& id) {
    auto r = on_blocking_pool([link] { return purge_objected_meeting_task(*link); });
    // Two layers of failure: here the task itself did not run through, so nothing confirms a
    // deletion and the verdict is NotDestroyed. Below, the task ran and the store gives its own
    // result.
    if (!r) {
        lg().error("session {}: the purge task failed — an objected meeting may still be on disk: {}", id, r.error());
        return {PurgeVerdict::NotDestroyed, r.error()};
    }
    if (*r) {
        lg().info("session {}: stored transcript purged", id);
        return {PurgeVerdict::Destroyed, std::nullopt};
    }
    auto text = r->error().display();
    if (purge_verdict(*r) == PurgeVerdict::BytesRemain) {
        lg().error(
            "session {}: the objected meeting was deleted but its bytes were NOT destroyed — it may still be "
            "recoverable until a later purge succeeds: {}",
            id, text);
        return {PurgeVerdict::BytesRemain, text};
    }
    lg().error("session {}: the stored transcript could NOT be purged — an objected meeting may still be on disk: {}",
               id, text);
    return {PurgeVerdict::NotDestroyed, text};
}

// A failure is only logged, since the purge itself is still attempted later in the same objection.
void record_purge(const std::shared_ptr<SessionPersistence>& link, const std::string& id) {
    auto r = on_blocking_pool([link] { return record_objected_purge_task(*link); });
    if (!r)
        lg().warn("session {}: the task recording the purge failed — an exit before the purge would keep the meeting: {}",
                  id, r.error());
    else if (!*r)
        lg().warn("session {}: the purge could not be recorded — an exit before the purge would keep the meeting: {}",
                  id, r->error().display());
}

// The objection itself; the window's command and the tray each report its outcome their own way.
std::expected<PurgeOutcome, std::string> run_objection(const SessionHandle& app, const std::string& id) {
    std::shared_ptr<ActiveSession> s;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        auto& sl = app.state->session_slot;
        if (!sl.active) return std::unexpected(std::string("no active capture session"));
        if (sl.active->session_id != id) return std::unexpected(fmt::format("unknown session `{}`", id));
        // The slot is idle from here on, so a new session may start while this one is still being
        // taken down.
        s = sl.take_locked();
    }
    // Set before the aborts, so a forwarder that wakes up finds the objection already marked. A
    // stop that is draining reads the same cut and discards its transcript.
    s->cut.object();
    if (s->watchdog) s->watchdog->abort();
    // A draining stop has moved the forwarder out of the session, so the abort goes through this
    // separate handle. In that case the wait below is skipped and the stop does the waiting.
    if (s->forwarder_abort) s->forwarder_abort->abort();
    // Recorded before any wait: an exit from here on still ends in the purge.
    if (s->persistence) record_purge(s->persistence, id);
    if (s->forwarder) s->forwarder->wait();
    // The abandoned range is ignored, because a discarded transcript needs no gaps.
    if (s->backlog) abandon_stt_backlog(*s->backlog);
    if (s->stt) s->stt->stop_and_join();
    std::size_t discarded = clear_transcript(*s->live_transcript);
    // Without a stored meeting there is nothing to purge, so the outcome stays Destroyed with no
    // reason.
    PurgeOutcome out{PurgeVerdict::Destroyed, std::nullopt};
    if (auto link = std::move(s->persistence)) out = purge_objected_meeting(link, id);
    stop_capture(std::move(s->capture), id);
    emit_session_state(app, id, SessionState::Stopped, false, false);
    lg().info("session {}: objection honored — capture ended, {} transcript segments discarded, stored copy: {}", id,
              discarded, verdict_log_name(out.verdict));
    return out;
}

}  // namespace

CommandResult object_session(const SessionHandle& app, const std::string& id) {
    auto out = run_objection(app, id);
    if (!out) return std::unexpected(out.error());
    nlohmann::ordered_json j;
    j["transcript"] = std::string(to_text(out->verdict));
    j["reason"] = reason_json(out->reason);
    return j;
}

void object_from_tray(const SessionHandle& app, const std::string& depicted) {
    auto& tl = log_target("kesu_ovel_lib::tray");
    std::expected<PurgeOutcome, std::string> r;
    bool empty;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        // Read in its own scope because run_objection locks the same mutex, which is not
        // recursive. If the session ends in between, run_objection checks again and refuses.
        empty = !app.state->session_slot.active;
    }
    // The tray objects only to the session it depicts; another session in the slot is refused.
    if (empty) r = std::unexpected(std::string("no session is running"));
    else r = run_objection(app, depicted);
    nlohmann::ordered_json ev;
    if (!r) {
        tl.warn("tray: objection could not be completed: {}", r.error());
        // A refused objection has no verdict, so "transcript" is null and only the reason is
        // filled.
        ev = tray_object_payload(depicted, "refused", nullptr, r.error());
    } else {
        tl.info("tray: objection honored — stored copy: {}", verdict_log_name(r->verdict));
        ev = tray_object_payload(depicted, "honored", std::string(to_text(r->verdict)), reason_json(r->reason));
    }
    if (auto e = app.emit_event("ovel://tray-object", ev); !e) tl.warn("tray: failed to emit the objection outcome: {}", e.error());
}

}  // namespace kesu
