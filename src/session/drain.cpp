/*
 * Ends a capture session on request and returns its transcript as the answer. stop_session claims
 * the session under the slot's lock, then stops the capture, waits for the forwarder while
 * reporting progress, and turns lost or abandoned audio into gap segments. Only after that does it
 * empty the slot, close the stored meeting and build the answer. The session stays in the slot as
 * Draining during the wait, so an objection can still take it; the cut copied at the start tells
 * the stop afterwards whether that happened.
 */
#include "session/internal.h"

#include "platform/log.h"

#include <chrono>

namespace kesu {

using namespace session_detail;

// ---- stop ------------------------------------------------------------------------------

CommandResult stop_session(const SessionHandle& app, const std::string& id) {
    auto& state = *app.state;
    std::unique_ptr<CaptureSession> capture;
    std::shared_ptr<SessionTask> forwarder;
    std::shared_ptr<SttBacklog> backlog;
    std::shared_ptr<LiveTranscript> transcript;
    SessionCut cut;
    std::shared_ptr<SessionPersistence> link;
    std::shared_ptr<SavedCopy> saved_copy;
    std::shared_ptr<LostAudio> lost_audio;
    MeetingRecord record;
    {
        std::lock_guard slot(state.session_slot.mu);
        auto& sl = state.session_slot;
        auto& active = sl.active;
        if (!active) return std::unexpected(std::string("no active capture session"));
        if (active->session_id != id) return std::unexpected(fmt::format("unknown session `{}`", id));
        if (sl.phase == SessionPhase::Draining)
            return std::unexpected(fmt::format("session `{}` is finishing — wait for it to end, or object to it", id));
        // Set under the same lock as the checks above, so a second stop is refused. The moves
        // below leave the session in the slot without its capture and forwarder: this function now
        // owns both and must wait for the forwarder itself.
        sl.phase = SessionPhase::Draining;
        capture = std::move(active->capture);
        forwarder = std::move(active->forwarder);
        if (active->watchdog) active->watchdog->abort();
        backlog = active->backlog;
        transcript = active->live_transcript;
        cut = active->cut;
        // Stays null when no meeting was stored, which skips the gap rows and the close at the
        // end.
        if (active->meeting_stored) link = active->persistence;
        saved_copy = active->saved_copy;
        lost_audio = active->lost_audio;
        record = active->meeting_record;
    }
    // Called without the slot's lock because it can last as long as the pipeline's drain time. The
    // backlog is measured only afterwards.
    stop_capture(std::move(capture), id);

    auto snap = snapshot_stt_backlog(*backlog);
    // Zero pending windows is not enough: while the input is open, more windows may still arrive.
    // With 0 pending and the input open, the session is still announced as finishing.
    if (!(snap.pending_windows == 0 && snap.input_closed)) {
        emit_session_state(app, id, SessionState::Finishing, false, false);
        lg().info("session {}: finishing — {} windows / {} ms of audio still to transcribe (backlog complete: {})", id,
                  snap.pending_windows, snap.pending_audio_ms, snap.input_closed);
    }
    auto emit_progress = [&](const BacklogSnapshot& s) {
        if (auto r = app.emit_event("ovel://drain-progress", drain_progress_payload(id, s)); !r)
            lg().warn("failed to emit drain progress: {}", r.error());
    };

    auto timings = session_timings();
    snap = snapshot_stt_backlog(*backlog);
    // The stall clock starts here, after the capture has stopped, so the time that stop took does
    // not count against stall_limit.
    std::uint64_t reference = snap.windows_done;
    auto last_change = std::chrono::steady_clock::now();
    bool reported = false;
    bool stalled = false;
    std::vector<TranscriptSegment> gaps;
    auto add_gap = [&](MsRange r, GapReason why) {
        gaps.push_back(TranscriptSegment{id, r.first, r.second, "mixed", "", SegmentKind::Gap, why});
    };
    // Speech the voice-activity stage lost never reached transcription: it is a gap too.
    auto add_lost_speech = [&] {
        if (lost_audio)
            for (auto& r : lost_audio->snapshot()) add_gap({r.start_ms, r.end_ms}, GapReason::SttFailed);
    };
    auto next_tick = std::chrono::steady_clock::now();  // the first check is immediate
    SessionTask::End fwd_end = SessionTask::End::Finished;
    for (;;) {
        // Negative when the tick is already past, hence the clamp: a tick missed by 30 ms gives
        // -30, waits 0 and only polls the forwarder.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now());
        if (forwarder->wait_for(std::max(wait, std::chrono::milliseconds(0)))) {
            fwd_end = forwarder->wait();
            break;
        }
        next_tick = std::chrono::steady_clock::now() + timings.drain_tick;
        auto s = snapshot_stt_backlog(*backlog);
        // Once one progress event has gone out, each later tick sends one too, even with nothing
        // pending, so a listener sees the count reach zero. A drain that never had pending windows
        // at a tick sends none.
        if (s.pending_windows > 0 || reported) {
            emit_progress(s);
            reported = true;
        }
        // A finished window restarts the stall clock, so a slow drain goes on as long as it moves.
        // With a limit of 60 s, changes seen 50 s apart never count as a stall, however long the
        // whole drain takes.
        if (s.windows_done != reference) {
            reference = s.windows_done;
            last_change = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - last_change >= timings.stall_limit) {
            lg().warn("session {}: no window completed in {} s ({} pending, {} ms of audio) — declaring the drain stalled",
                      id, std::chrono::duration_cast<std::chrono::seconds>(timings.stall_limit).count(),
                      s.pending_windows, s.pending_audio_ms);
            // The forwarder is joined as well as aborted, so it can no longer append to the live
            // transcript when the segments are moved out below.
            forwarder->abort();
            forwarder->wait();
            for (auto& r : s.lost_ranges) add_gap(r, GapReason::SttFailed);
            // Windows that failed and windows given up here get different reasons, so the
            // transcript can tell failed audio from audio that was still waiting.
            if (auto r = abandon_stt_backlog(*backlog)) add_gap(*r, GapReason::SttStalled);
            add_lost_speech();
            if (reported) emit_progress(snapshot_stt_backlog(*backlog));
            stalled = true;
            break;
        }
    }
    bool complete = false;
    if (!stalled) {
        if (fwd_end == SessionTask::End::Panicked)
            lg().warn("session {}: transcript forward task ended: {} (panic: true)", id, forwarder->failure());
        else if (fwd_end == SessionTask::End::Cancelled)
            lg().warn("session {}: transcript forward task ended: task was cancelled (panic: false)", id);
        // The forwarder ending does not prove that all audio was transcribed, so the backlog is
        // read again and whatever is left becomes a gap.
        auto s = snapshot_stt_backlog(*backlog);
        for (auto& r : s.lost_ranges) add_gap(r, GapReason::SttFailed);
        bool pending = s.pending_windows > 0 || !s.input_closed;
        if (pending) {
            lg().warn("session {}: the transcript stream ended with {} window(s) / {} ms of audio still in the backlog "
                      "(input closed: {}) — reporting an incomplete transcript",
                      id, s.pending_windows, s.pending_audio_ms, s.input_closed);
            if (auto r = abandon_stt_backlog(*backlog)) add_gap(*r, GapReason::SttStalled);
        }
        add_lost_speech();
        if (reported) emit_progress(snapshot_stt_backlog(*backlog));
        // One gap is enough to make the transcript incomplete: a single lost range with nothing
        // pending still gives false, and the session is announced as Stalled before Stopped.
        complete = fwd_end != SessionTask::End::Panicked && gaps.empty() && !pending;
    }

    std::shared_ptr<ActiveSession> finished;
    {
        std::lock_guard slot(state.session_slot.mu);
        auto& sl = state.session_slot;
        // During the wait an objection may have emptied the slot and a new start filled it again.
        // Comparing the id keeps this stop from removing that other session.
        if (sl.active && sl.active->session_id == id) finished = sl.take_locked();
    }
    // Released without the slot's lock: the release joins the session's threads
    // (the watchdog was stopped when the stop took the session over).
    finished.reset();

    std::vector<TranscriptSegment> segments;
    {
        std::lock_guard lk(transcript->mu);
        // Swapping with an empty vector gives the segments' storage back, where clear() would keep
        // the capacity.
        if (cut.cut_short()) {
            std::vector<TranscriptSegment>().swap(transcript->segments);
            return std::unexpected(
                fmt::format("session `{}` was objected to while it was finishing — the transcript was discarded", id));
        }
        // A moved-from vector has no guaranteed content, so it is cleared explicitly. Gaps are
        // appended, not sorted in: a gap at 5000 ms stands after speech at 60000 ms.
        segments = std::move(transcript->segments);
        transcript->segments.clear();
        for (auto& g : gaps) segments.push_back(g);
    }
    if (complete) {
        emit_session_state(app, id, SessionState::Stopped, false, false);
        lg().info("session {}: stopped with {} transcript segments", id, segments.size());
    } else {
        // Stalled is followed at once by Stopped, so both branches end in the same final state.
        emit_session_state(app, id, SessionState::Stalled, false, false);
        emit_session_state(app, id, SessionState::Stopped, false, false);
        lg().warn("session {}: stalled — {} rows returned, transcript marked incomplete", id, segments.size());
    }

    if (link) {
        std::vector<StoredSegment> rows;
        // Only gaps are stored here, because speech rows go to the store through the forwarder's
        // batches.
        for (auto& seg : segments)
            if (seg.kind == SegmentKind::Gap)
                if (auto row = segment_row_from_payload(seg)) rows.push_back(std::move(*row));
        // Must come before the closing record is filled in: the call waits for the write, and a
        // task that fails sets the store_failed flag read below.
        if (!rows.empty()) checkpoint_segments(app, id, link, *saved_copy, std::move(rows));
        MeetingRecord closing = record;
        closing.ended_at = static_cast<std::int64_t>(now_ms());
        // A full transcript with a failed write is closed as incomplete, while the answer's own
        // "complete" speaks only of the transcript returned.
        closing.complete = complete && !link->store_failed.load();
        saved_copy->report(app, id,
                           judge_store_write(
                               on_blocking_pool([link, closing] { return close_meeting_task(*link, closing); }), *link,
                               id,
                               {.task = "the close",
                                .task_failed = {},
                                .failed = "the stored meeting could not be closed",
                                .written = "stored meeting closed",
                                .objected = {},
                                .deleted = "not closed — the meeting was deleted while the session ran"}));
    }

    nlohmann::ordered_json out;
    out["segments"] = nlohmann::ordered_json::array();
    for (auto& seg : segments) out["segments"].push_back(to_json(seg));
    out["complete"] = complete;
    // Comes after the close so that a failed close also shows in the answer.
    saved_copy->describe(out);
    return out;
}

}  // namespace kesu
