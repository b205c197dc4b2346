/*
 * Carries transcribed segments from the receiver to the live transcript, the event listeners and
 * the store. forward_transcript handles each segment as it arrives and gathers rows in a pending
 * batch, which is flushed when it is full, when the period has passed or when the stream ends.
 * checkpoint_segments writes a batch and reports the result to the saved copy; the stop uses it
 * for gap rows too.
 */
#include "session/internal.h"

#include "platform/log.h"

#include <chrono>

namespace kesu::session_detail {
namespace {
// Rows stored together between the periodic flushes.
constexpr std::size_t kSegmentBatchRows = 8;
}  // namespace

// ---- checkpoints ----------------------------------------------------------------

void checkpoint_segments(const SessionHandle& app, const std::string& id, const std::shared_ptr<SessionPersistence>& link,
                         SavedCopy& copy, std::vector<StoredSegment> rows, bool log_outcome) {
    WriteWording words;
    words.task = "a segment batch";
    if (log_outcome) {
        // Counted before the rows are moved away below. Without log_outcome these texts stay empty
        // and are not logged, but a failure still reaches the saved copy.
        const std::size_t n = rows.size();
        words.failed = fmt::format("{} transcript segment(s) could not be stored — the saved transcript is now short", n);
        words.written = fmt::format("checkpointed {} transcript segment(s)", n);
        words.objected = fmt::format("{} transcript segment(s) dropped — the session was objected to", n);
        words.deleted = fmt::format("{} transcript segment(s) dropped — the meeting was deleted", n);
        words.level = spdlog::level::debug;
    }
    // Waits for the write, so a caller's batches are stored one after the other. The lambda is
    // mutable because it moves the rows out of its own capture.
    auto r = on_blocking_pool([link, rows = std::move(rows)]() mutable { return append_segments_task(*link, std::move(rows)); });
    copy.report(app, id, judge_store_write(r, *link, id, words));
}

namespace {

void flush_segment_batch(const ForwardArgs& a, std::vector<StoredSegment>& pending, bool log_outcome = true) {
    if (pending.empty()) return;
    auto rows = std::move(pending);
    pending.clear();
    // Checked after the batch was emptied, so a session without a stored meeting does not pile up
    // rows.
    if (!a.persistence) return;
    checkpoint_segments(a.app, a.session_id, a.persistence, *a.saved_copy, std::move(rows), log_outcome);
}

}  // namespace

// ---- forwarding -----------------------------------------------------------------


void forward_transcript(ForwardArgs a, std::stop_token stop) {
    std::uint64_t count = 0;
    std::vector<StoredSegment> pending;
    auto flush = [&](bool log_outcome) { flush_segment_batch(a, pending, log_outcome); };
    auto period = session_timings().flush_period;
    auto next_tick = std::chrono::steady_clock::now() + period;
    auto take = [&](SttSegment s) {
        TranscriptSegment seg{a.session_id, s.start_ms, s.end_ms, s.remote ? "remote" : "self", std::move(s.text),
                              SegmentKind::Speech, std::nullopt};
        {
            // The lock covers only the append. A copy goes in, because seg is still needed for the
            // event and the row.
            std::lock_guard lk(a.transcript->mu);
            a.transcript->segments.push_back(seg);
        }
        if (auto r = a.app.emit_event("ovel://transcript-segment", to_json(seg)); !r)
            lg().warn("session {}: failed to emit transcript segment: {}", a.session_id, r.error());
        if (auto row = segment_row_from_payload(seg)) pending.push_back(std::move(*row));
        ++count;
    };
    for (;;) {
        // A due tick is handled before waiting again, so neither side starves.
        if (std::chrono::steady_clock::now() >= next_tick) {
            flush(!stop.stop_requested());
            next_tick = std::chrono::steady_clock::now() + period;  // missed ticks are delayed
            continue;
        }
        // An empty result can mean a due tick, a stop request or a closed stream; the checks below
        // tell them apart.
        auto item = a.segments->recv_until(next_tick, stop);
        const bool ended = stop.stop_requested() || (item && a.cut.cut_short());
        if (ended && a.cut.keeps_meeting()) {
            // A kept teardown: what is already queued is stored first.
            if (item) take(std::move(*item));
            while (auto more = a.segments->try_recv()) take(std::move(*more));
            flush(false);
            return;
        }
        if (stop.stop_requested()) return;  // aborted
        if (!item) {
            if (a.segments->closed()) break;
            continue;  // tick
        }
        if (a.cut.cut_short()) break;  // an objection: nothing more is taken
        take(std::move(*item));
        // The eighth row triggers a write at once; three rows followed by silence wait for the
        // next tick.
        if (pending.size() >= kSegmentBatchRows) flush(true);
    }
    flush(true);
    lg().info("session {}: transcript stream ended after {} segments", a.session_id, count);
}

}  // namespace kesu::session_detail
