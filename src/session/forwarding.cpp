#include "session/internal.h"

#include "platform/log.h"

#include <chrono>

namespace kesu::session_detail {
namespace {
// Rows stored together between the periodic flushes.
constexpr std::size_t kSegmentBatchRows = 8;
}  // namespace

// ---- checkpoints ----------------------------------------------------------------

std::optional<std::string> checkpoint_segments(const std::string& id, const std::shared_ptr<SessionPersistence>& link,
                                               std::vector<StoredSegment> rows, bool log_outcome) {
    std::size_t n = rows.size();
    auto r = on_blocking_pool([link, rows = std::move(rows)]() mutable { return append_segments_task(*link, std::move(rows)); });
    if (!r) {
        link->store_failed = true;
        lg().error("session {}: the store task for a segment batch failed: {}", id, r.error());
        return "the store task for a segment batch failed: " + r.error();
    }
    if (!*r) {
        if (log_outcome)
            lg().error("session {}: {} transcript segment(s) could not be stored — the saved transcript is now short: {}",
                       id, n, r->error().display());
        return r->error().display();
    }
    if (!log_outcome) return std::nullopt;
    if ((*r)->kind == WriteOutcome::Kind::Written)
        lg().debug("session {}: checkpointed {} transcript segment(s)", id, (*r)->rows);
    else
        lg().debug("session {}: {} transcript segment(s) dropped — the session was objected to", id, n);
    return std::nullopt;
}

namespace {

// The store's reason when the batch was not stored.
std::optional<std::string> flush_segment_batch(const std::string& id, const std::shared_ptr<SessionPersistence>& link,
                                               std::vector<StoredSegment>& pending, bool log_outcome = true) {
    if (pending.empty()) return std::nullopt;
    auto rows = std::move(pending);
    pending.clear();
    if (!link) return std::nullopt;
    return checkpoint_segments(id, link, std::move(rows), log_outcome);
}

}  // namespace

// ---- forwarding -----------------------------------------------------------------


void forward_transcript(ForwardArgs a, std::stop_token stop) {
    std::uint64_t count = 0;
    std::vector<StoredSegment> pending;
    auto flush = [&](bool log_outcome) {
        if (auto failed = flush_segment_batch(a.session_id, a.persistence, pending, log_outcome))
            a.saved_copy->write_failed(a.app, a.session_id, std::move(*failed));
    };
    auto period = session_timings().flush_period;
    auto next_tick = std::chrono::steady_clock::now() + period;
    auto take = [&](SttSegment s) {
        TranscriptSegment seg{a.session_id, s.start_ms, s.end_ms, s.remote ? "remote" : "self", std::move(s.text),
                              SegmentKind::Speech, std::nullopt};
        {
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
        auto item = a.segments->recv_until(next_tick, stop);
        if (stop.stop_requested()) {
            // Aborted. A kept teardown first stores what is already queued.
            if (a.flush_on_abort && a.flush_on_abort->load()) {
                if (item) take(std::move(*item));
                while (auto more = a.segments->try_recv()) take(std::move(*more));
                flush(false);
            }
            return;
        }
        if (!item) {
            if (a.segments->closed()) break;
            continue;  // tick
        }
        if (a.objected->load()) break;
        take(std::move(*item));
        if (pending.size() >= kSegmentBatchRows) flush(true);
    }
    flush(true);
    lg().info("session {}: transcript stream ended after {} segments", a.session_id, count);
}

}  // namespace kesu::session_detail
