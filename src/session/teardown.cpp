#include "session/internal.h"

#include "platform/log.h"

#include <condition_variable>
#include <mutex>

namespace kesu {
namespace session_detail {

// ---- teardown -------------------------------------------------------------------

// Ends a session that no command will stop. Only an objection destroys a
// meeting, so every teardown keeps it: what is already transcribed is stored
// first, then the meeting is closed as short.
void teardown_session(const SessionHandle& app, std::shared_ptr<ActiveSession> s, const std::string& id) {
    // The cut comes first, so a stop draining this session answers the
    // objected-while-finishing error instead of closing the meeting itself;
    // being kept, the forwarder still stores what it has queued.
    s->cut.keep_meeting();
    if (s->forwarder_abort) {
        s->forwarder_abort->abort();
        s->forwarder_abort->wait();  // also when a draining stop holds its join handle
    }
    s->forwarder.reset();
    if (s->backlog) abandon_stt_backlog(*s->backlog);
    if (s->stt) s->stt->stop_and_join();  // aborts a transcription in progress
    std::size_t dropped = clear_transcript(*s->live_transcript);
    if (auto link = std::move(s->persistence); link && s->meeting_stored) {
        MeetingRecord rec = s->meeting_record;
        rec.ended_at = static_cast<std::int64_t>(now_ms());
        rec.complete = false;
        s->saved_copy->report(
            app, id,
            judge_store_write(on_blocking_pool([link, rec] { return close_kept_meeting_task(*link, rec); }), *link, id,
                              {.task = "the close",
                               .task_failed = "the task closing the kept meeting failed — it stays in the list as "
                                              "if it were still running",
                               .failed = "the kept meeting could not be closed — it stays in the list as if it "
                                         "were still running",
                               .written = "stored meeting kept and closed as short",
                               .objected = {},
                               .deleted = "not closed — the meeting was deleted while the session ran"}));
    }
    stop_capture(std::move(s->capture), id);
    if (s->watchdog) s->watchdog->abort();
    lg().info("session {}: ended (Retain stored copy), {} in-memory transcript segments dropped", id, dropped);
}

void watch_capture_failure(SessionHandle app, std::string id, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
        {
            std::unique_lock lk(m);
            if (cv.wait_for(lk, stop, session_timings().watchdog_period, [] { return false; })) return;
            if (stop.stop_requested()) return;
        }
        std::shared_ptr<ActiveSession> taken;
        {
            std::lock_guard slot(app.state->session_slot.mu);
            auto& sl = app.state->session_slot;
            if (!sl.active || sl.active->session_id != id) return;
            // Once draining, the stop owns the capture and its failures.
            if (sl.phase != SessionPhase::Capturing) continue;
            auto& failed = sl.active->capture->failed;
            if (!failed || !failed->load()) continue;
            taken = sl.take_locked();
        }
        lg().warn("session {}: capture failure detected — ending session", id);
        // The teardown runs on the runtime: the session owns this thread and
        // joins it when it goes.
        runtime().spawn([app, id, taken = std::move(taken)]() mutable {
            bool mic = taken->mic_active, system = taken->system_active;
            // A failed device ends the session but keeps what was transcribed.
            teardown_session(app, std::move(taken), id);
            emit_session_state(app, id, SessionState::Failed, mic, system);
        });
        return;
    }
}

}  // namespace session_detail

using namespace session_detail;

// ---- exits ---------------------------------------------------------------------------

void end_live_session_on_exit(const SessionHandle& app, bool closed, std::optional<std::uint64_t> started_by) {
    std::shared_ptr<ActiveSession> s;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        auto& sl = app.state->session_slot;
        // A start after the exit was heard belongs to the new page: it stays.
        const auto later = [&](std::uint64_t n) { return started_by && n > *started_by; };
        if (sl.phase == SessionPhase::Starting) {
            if (later(sl.start_count)) return;
            // The start is loading without the lock; it ends its session itself.
            sl.end_when_started = closed;
            lg().warn("a session start is in progress — it ends once it has started");
            return;
        }
        if (sl.active && later(sl.active->start_number)) return;
        s = sl.take_locked();
    }
    if (!s) return;
    std::string id = s->session_id;
    if (closed) lg().warn("the window was closed while session {} was live — ending it", id);
    else lg().warn("webview reloaded while session {} was live — ending it", id);
    // Only an objection destroys a meeting: a closed window or a reload keeps it, closed as short.
    teardown_session(app, std::move(s), id);
    emit_session_state(app, id, SessionState::Stopped, false, false);
}

void handle_window_event(const SessionHandle& app, std::string_view label, platform::WindowEventKind kind) {
    if (kind != platform::WindowEventKind::Destroyed || label != "main" || !app.state) return;
    // The main thread waits here; nothing on this path needs the main thread.
    end_live_session_on_exit(app, true);
}

void handle_page_load(const SessionHandle& app) {
    if (!app.state) return;
    // The teardown runs later on the runtime; what it ends is fixed now.
    std::uint64_t started_by;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        started_by = app.state->session_slot.start_count;
    }
    runtime().spawn([app, started_by]() mutable { end_live_session_on_exit(app, false, started_by); });
}

}  // namespace kesu
