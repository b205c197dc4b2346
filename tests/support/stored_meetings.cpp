/*
 * Seeds a store file with finished or broken-off meetings for tests. Each meeting passes through
 * start, rows and close in turn over one shared store, and the first failure stops the run with
 * the meeting's id in the error, leaving the earlier meetings written.
 */
#include "support/stored_meetings.h"

#include <atomic>
#include <memory>

namespace kesu::test {

std::expected<void, std::string> write_meetings(const std::filesystem::path& db_path, const std::vector<SeedMeeting>& meetings) {
    auto opened = open_unencrypted(db_path);
    if (!opened) return std::unexpected(opened.error().display());
    auto store = std::make_shared<SharedStore>(std::move(*opened));
    for (auto& m : meetings) {
        SessionPersistence link;
        link.meeting_id = m.id;
        link.store = store;
        // A fresh flag for each meeting, so that none carries over to the next.
        link.cut_short = std::make_shared<std::atomic<bool>>(false);
        MeetingRecord record;
        record.id = m.id;
        record.title = "Meeting " + m.id;
        record.started_at = m.started;
        record.mic_active = true;
        // Both consent times lie before the start: a meeting started at 10000 gets 8000 and 9000.
        if (auto r = store_meeting_and_consent_task(link, record, {"local-v1", m.started - 2000, m.started - 1000}); !r)
            return std::unexpected(m.id + ": " + r.error().display());
        if (!m.rows.empty())
            if (auto r = append_segments_task(link, m.rows); !r) return std::unexpected(m.id + ": " + r.error().display());
        // The close reuses the record from the start; without an end time in the seed, ended_at
        // stays empty.
        record.ended_at = m.ended;
        record.complete = m.complete;
        if (auto r = close_meeting_task(link, record); !r) return std::unexpected(m.id + ": " + r.error().display());
    }
    return {};
}

StoredSegment speech_row(std::string text, std::int64_t start, std::int64_t end, SegmentChannel ch) {
    return {std::move(text), start, end, SegmentKind::Speech, ch, std::nullopt};
}

StoredSegment gap_row(std::int64_t start, std::int64_t end, GapReason why) {
    // A gap has no text and belongs to no single channel, but carries a reason, which speech rows
    // leave empty.
    return {"", start, end, SegmentKind::Gap, SegmentChannel::Mixed, why};
}

}  // namespace kesu::test
