// What a session writes: its meeting and consent record at the start, its
// segments as they come, and the meeting again when it closes.
#include "store/internal.h"

namespace kesu {

using store_detail::db_fail;
using store_detail::in_transaction;
using store_detail::store_log;

namespace {

// The segment rules; the rule text of the first one a row breaks.
std::optional<std::string_view> broken_rule(const StoredSegment& s) {
    // Gap rows need empty text, a reason and the Mixed channel; speech rows need Self or Remote
    // and no reason. Speech with empty text passes.
    if (s.kind == SegmentKind::Gap) {
        if (!s.text.empty()) return "a gap row must not carry text — there is none, and it would read as speech";
        if (!s.gap_reason) return "a gap row must say why the audio is missing";
        if (s.channel != SegmentChannel::Mixed)
            return "a gap row must not be attributed to one side of the conversation";
    } else {
        if (s.channel == SegmentChannel::Mixed) return "a speech row must name the channel it came from";
        if (s.gap_reason) return "a speech row must not carry a gap reason";
    }
    return std::nullopt;
}

// Appends the rows in vector order, numbering them on from the meeting's highest stored seq. It
// opens no transaction itself; append_segments_task wraps it in one, so that reading the next
// number and inserting the batch belong together.
std::expected<void, StoreError> insert_segments(TranscriptStore& store, std::string_view meeting_id,
                                                const std::vector<StoredSegment>& rows) {
    std::int64_t seq = 0;
    {
        // MAX over no rows is NULL, which COALESCE turns into -1, so a new meeting starts at 0. If
        // the highest seq is 4, two new rows get 5 and 6.
        auto st = store.conn().prepare("SELECT COALESCE(MAX(seq), -1) + 1 FROM segments WHERE meeting_id = ?1");
        if (!st) return db_fail(st.error());
        st->bind_text(1, meeting_id);
        auto row = st->step();
        if (!row) return db_fail(row.error());
        if (!*row) return db_fail(DbError{SQLITE_ERROR, "the next sequence number query returned no row"});
        auto next = st->int64_at(0);
        if (!next) return db_fail(next.error());
        seq = *next;
    }
    auto st = store.conn().prepare(
        "INSERT INTO segments (meeting_id, seq, start_ms, end_ms, channel, text, kind, gap_reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return db_fail(st.error());
    for (const auto& row : rows) {
        // The seq used for sealing must be the one bound to the row below. With a key, a row
        // renumbered later could no longer be opened.
        auto sealed = seal_field(store.key(), kFieldText, segment_text_aad(meeting_id, seq), row.text);
        if (!sealed) return std::unexpected(sealed.error());
        st->bind_text(1, meeting_id)
            .bind(2, seq)
            .bind(3, row.start_ms)
            .bind(4, row.end_ms)
            .bind_text(5, to_text(row.channel))
            .bind_blob(6, *sealed)
            .bind_text(7, to_text(row.kind));
        // One statement serves all rows, and SQLite keeps bindings across a reset, so a speech row
        // after a gap row has to set the null explicitly.
        if (row.gap_reason) st->bind_text(8, to_text(*row.gap_reason));
        else st->bind_null(8);
        if (auto r = st->run(); !r) return db_fail(r.error());
        ++seq;
    }
    return {};
}

}  // namespace

// Writes the whole meeting row, for the start as well as the close. On an existing id every column
// but the id is overwritten, so the caller passes a full record and not just the changes. The row
// is updated in place, whereas INSERT OR REPLACE would delete it first.
std::expected<void, StoreError> upsert_meeting(TranscriptStore& store, const MeetingRecord& record) {
    // Bound to record.id, the same id the row is stored under.
    auto title = seal_field(store.key(), kFieldTitle, title_aad(record.id), record.title);
    if (!title) return std::unexpected(title.error());
    auto st = store.conn().prepare(
        "INSERT INTO meetings (id, title, started_at, ended_at, locale, source, mic_active, system_active, complete) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(id) DO UPDATE SET title = excluded.title, started_at = excluded.started_at, "
        "ended_at = excluded.ended_at, locale = excluded.locale, source = excluded.source, "
        "mic_active = excluded.mic_active, system_active = excluded.system_active, complete = excluded.complete");
    if (!st) return db_fail(st.error());
    st->bind_text(1, record.id)
        .bind_blob(2, *title)
        .bind(3, record.started_at)
        .bind_opt(4, record.ended_at)
        .bind_opt_text(5, record.locale)
        .bind_text(6, to_text(record.source))
        .bind(7, record.mic_active ? 1 : 0)
        .bind(8, record.system_active ? 1 : 0)
        .bind(9, record.complete ? 1 : 0);
    if (auto r = st->run(); !r) return db_fail(r.error());
    store_log().debug("store: meeting {} written", record.id);
    return {};
}

// Turns a missing meeting row into an UnknownMeeting error that carries the id, before a dependent
// row is written.
std::expected<void, StoreError> ensure_meeting_exists(TranscriptStore& store, std::string_view meeting_id) {
    auto st = store.conn().prepare("SELECT 1 FROM meetings WHERE id = ?1");
    if (!st) return db_fail(st.error());
    st->bind_text(1, meeting_id);
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) return std::unexpected(StoreError::unknown_meeting(meeting_id));
    return {};
}

std::expected<WriteOutcome, StoreError> store_meeting_and_consent_task(SessionPersistence& link,
                                                                       const MeetingRecord& record,
                                                                       const ConsentValues& consent) {
    // The store stays locked until the function returns, so no other holder of the lock can act
    // between the was_deleted check and the write. The other tasks below do the same.
    auto store = link.store->lock();
    // The objection is tested first, so a session that is both cut short and deleted reports
    // skipped_objected. A skip is a normal outcome and leaves store_failed alone.
    if (link.is_cut_short()) return WriteOutcome::skipped_objected();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();

    // The meeting and its consent record go in together: a meeting row
    // without its consent would stay listed as running, as nobody closes it.
    auto result = in_transaction(store->conn(), [&]() -> std::expected<void, StoreError> {
        if (auto r = upsert_meeting(*store, record); !r) return r;
        // The upsert above stores the row under record.id, while the consent goes under
        // link.meeting_id. If the two differ and the link's meeting has no row, this stops the
        // write.
        if (auto r = ensure_meeting_exists(*store, link.meeting_id); !r) return r;
        auto version = seal_field(store->key(), kFieldAnnounceVersion, announce_version_aad(link.meeting_id),
                                  consent.announce_version);
        if (!version) return std::unexpected(version.error());
        // Running this again for the same meeting replaces the earlier consent row, including its
        // objection columns, which go back to 0 and null.
        auto st = store->conn().prepare(
            "INSERT INTO consent_records (meeting_id, announce_version, announce_shown_at_ms, acknowledged_at_ms, "
            "objection_raised, objection_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(meeting_id) DO UPDATE SET announce_version = excluded.announce_version, "
            "announce_shown_at_ms = excluded.announce_shown_at_ms, acknowledged_at_ms = excluded.acknowledged_at_ms, "
            "objection_raised = excluded.objection_raised, objection_at_ms = excluded.objection_at_ms");
        if (!st) return db_fail(st.error());
        // no objection yet at the start
        st->bind_text(1, link.meeting_id)
            .bind_blob(2, *version)
            .bind(3, consent.announce_shown_at_ms)
            .bind(4, consent.acknowledged_at_ms)
            .bind(5, 0)
            .bind_null(6);
        if (auto r = st->run(); !r) return db_fail(r.error());
        store_log().debug("store: consent record written for meeting {}", link.meeting_id);
        return {};
    });
    if (!result) {
        link.store_failed = true;
        return std::unexpected(result.error());
    }
    return WriteOutcome::written();
}

std::expected<WriteOutcome, StoreError> append_segments_task(SessionPersistence& link,
                                                             std::vector<StoredSegment> rows) {
    auto store = link.store->lock();
    // Unlike the start and the normal close, a cut-short session may still add segments if its
    // meeting is kept.
    if (link.is_cut_short() && !link.is_kept()) return WriteOutcome::skipped_objected();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();
    // An empty batch succeeds without a query, so it does not notice a missing meeting row. It
    // comes after the two checks above, so a skipped session is still reported as such.
    if (rows.empty()) return WriteOutcome::written(0);

    auto result = [&]() -> std::expected<void, StoreError> {
        // All rows are checked before the first insert: if the second of three breaks a rule, none
        // is stored and the error carries that rule's text.
        for (const auto& row : rows)
            if (auto rule = broken_rule(row)) return std::unexpected(StoreError::segment_refused(*rule));
        if (auto r = ensure_meeting_exists(*store, link.meeting_id); !r) return r;
        return in_transaction(store->conn(), [&] { return insert_segments(*store, link.meeting_id, rows); });
    }();
    if (!result) {
        link.store_failed = true;
        return std::unexpected(result.error());
    }
    store_log().debug("store: checkpointed {} segments for meeting {}", rows.size(), link.meeting_id);
    return WriteOutcome::written(rows.size());
}

// Overwrites the meeting row with its closing state, or creates the row if there is none. The
// deletion check uses link.meeting_id and the write uses record.id, so both must name the same
// meeting. A single statement needs no explicit transaction, as SQLite commits it by itself.
std::expected<WriteOutcome, StoreError> close_meeting_task(SessionPersistence& link, const MeetingRecord& record) {
    auto store = link.store->lock();
    if (link.is_cut_short()) return WriteOutcome::skipped_objected();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();
    if (auto r = upsert_meeting(*store, record); !r) {
        link.store_failed = true;
        return std::unexpected(r.error());
    }
    return WriteOutcome::written();
}

// Closes without asking is_cut_short, so it writes where close_meeting_task would return
// skipped_objected. A deleted meeting is still left alone, and a failure is returned without
// setting store_failed.
std::expected<WriteOutcome, StoreError> close_kept_meeting_task(SessionPersistence& link, const MeetingRecord& record) {
    auto store = link.store->lock();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();
    if (auto r = upsert_meeting(*store, record); !r) return std::unexpected(r.error());
    return WriteOutcome::written();
}

}  // namespace kesu
