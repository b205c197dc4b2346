/*
 * Turns session data into what leaves the session: state names for the window's event and rows for
 * the store. It also holds the teardown steps, where ending a capture may leave a pipeline thread
 * to be joined later on the runtime's blocking pool. Failures to stop or to emit are logged and
 * not returned, so callers carry on regardless.
 */
#include "session/internal.h"

#include "platform/log.h"

#include <chrono>

namespace kesu {

namespace session_detail {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::commands"); }

std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A clock set before the epoch gives a negative count; cast directly, -1 would become
    // 18446744073709551615.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Takes ownership; a null capture, as after an earlier stop took it, is a no-op.
void stop_capture(std::unique_ptr<CaptureSession> capture, const std::string& session_id) {
    if (!capture) return;
    auto r = stop_capture_session(std::move(*capture));
    if (!r) {
        lg().warn("session {}: capture stop reported: {}", session_id, r.error().display());
        return;
    }
    // A pipeline that did not drain in time ends by itself (its input is
    // closed); it is joined on the blocking pool, never on the caller's thread.
    if (auto& undrained = *r) {
        // Shared ownership keeps the thread object alive until the pool's join returns.
        auto task = std::make_shared<PipelineTask>(std::move(*undrained));
        (void)runtime().spawn_blocking([task] { task->thread.join(); });
    }
}


std::size_t clear_transcript(LiveTranscript& t) {
    std::lock_guard lk(t.mu);
    std::size_t n = t.segments.size();
    // Swapping with an empty vector also releases the capacity, which clear() would keep.
    std::vector<TranscriptSegment>().swap(t.segments);
    return n;
}

}  // namespace session_detail

std::string_view to_text(SessionState state) {
    switch (state) {
        case SessionState::Running: return "running";
        case SessionState::Finishing: return "finishing";
        case SessionState::Stopped: return "stopped";
        case SessionState::Stalled: return "stalled";
        case SessionState::Failed: return "failed";
    }
    return "stopped";
}

void emit_session_state(const SessionHandle& app, std::string_view id, SessionState state, bool mic, bool system) {
    auto r = app.emit_event("ovel://session-state", session_state_payload(id, to_text(state), mic, system));
    if (!r) session_detail::lg().warn("failed to emit session state `{}`: {}", to_text(state), r.error());
}

// One mutable instance for the whole process; its construction is synchronized, later writes to
// its fields are not.
SessionTimings& session_timings() {
    static SessionTimings t;
    return t;
}

// A gap is stored as Mixed whatever its channel says, and without its text. Speech needs "self" or
// "remote": speech on "mixed" yields nullopt, so no row.
std::optional<StoredSegment> segment_row_from_payload(const TranscriptSegment& s) {
    StoredSegment row;
    row.start_ms = static_cast<std::int64_t>(s.start_ms);
    row.end_ms = static_cast<std::int64_t>(s.end_ms);
    if (s.kind == SegmentKind::Gap) {
        row.kind = SegmentKind::Gap;
        row.channel = SegmentChannel::Mixed;
        row.gap_reason = s.reason;
        return row;
    }
    if (s.channel == "self") row.channel = SegmentChannel::Self;
    else if (s.channel == "remote") row.channel = SegmentChannel::Remote;
    else return std::nullopt;
    row.kind = SegmentKind::Speech;
    row.text = s.text;
    return row;
}

ActiveSession::~ActiveSession() {
    // Tasks first (they read the rest), then transcription (a decode in
    // progress is aborted), then the capture pipeline.
    if (watchdog) watchdog->abort();
    // The stop takes `forwarder`, so the abort goes through this second handle; it requests a stop
    // without waiting for the body.
    if (forwarder_abort) forwarder_abort->abort();
    stt.reset();
    capture.reset();
    forwarder.reset();
    forwarder_abort.reset();
    watchdog.reset();
}

}  // namespace kesu
