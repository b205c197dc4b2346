// The purge protocol: a purge is recorded before its delete, and its record
// goes only once the write-ahead log no longer holds what was deleted.
#include "store/internal.h"

#include <fmt/format.h>

#include <atomic>
#include <span>

namespace kesu {

using store_detail::db_fail;
using store_detail::bytes_of;
using store_detail::store_log;
using store_detail::truncate_log;

namespace {

// The single row that SQLite returns for a checkpoint, in column order. In truncate_log, busy and
// log decide whether the truncation worked.
struct Checkpoint {
    std::int64_t busy = 0;
    // Pages left in the log: 0 after a successful truncation, and -1 when the database is not in
    // write-ahead-log mode.
    std::int64_t log = 0;
    std::int64_t checkpointed = 0;
};

// Gives only what SQLite reports. A checkpoint that was blocked is still a successful result here,
// with busy set, so callers must look at the fields. The statement is reset on return.
std::expected<Checkpoint, DbError> wal_checkpoint_truncate(Connection& conn) {
    auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "wal_checkpoint returned no row"});
    Checkpoint c;
    // Pairs each column number with the field it fills; the first column that is not an integer
    // ends the read with its error.
    for (auto [col, out] : {std::pair{0, &c.busy}, std::pair{1, &c.log}, std::pair{2, &c.checkpointed}}) {
        auto v = st->int64_at(col);
        if (!v) return std::unexpected(v.error());
        *out = *v;
    }
    return c;
}

// Serves only the text of an error message, so any failure becomes "unknown" and does not hide the
// problem being reported.
std::string journal_mode(Connection& conn) {
    auto st = conn.prepare("PRAGMA journal_mode");
    if (!st) return "unknown";
    auto row = st->step();
    if (!row || !*row) return "unknown";
    auto mode = st->text_at(0);
    return mode ? *mode : "unknown";
}

// ---- purge records ----------------------------------------------------------------

// A purge in progress is a store_meta row keyed by this prefix and the meeting id.
constexpr std::string_view kPurgeRecordPrefix = "purging:";

std::atomic<PurgeStepHook> g_purge_step_hook{nullptr};

// Loads the hook once into a local, so the null test and the call use the same pointer even if
// another thread changes the hook in between. It runs on the purging thread, between the steps of
// the purge.
void purge_step(PurgeStep step, std::string_view meeting_id) {
    if (auto hook = g_purge_step_hook.load()) hook(step, meeting_id);
}

// Recording the same meeting twice is no error: the existing row stays. The id is stored in the
// key, for matching against meetings, and again as the value, from which recorded_purges reads it.
std::expected<void, DbError> write_purge_record(Connection& conn, std::string_view meeting_id) {
    auto st = conn.prepare("INSERT INTO store_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING");
    if (!st) return std::unexpected(st.error());
    st->bind_text(1, fmt::format("{}{}", kPurgeRecordPrefix, meeting_id)).bind_blob(2, bytes_of(meeting_id));
    return st->run();
}

// Called right after a truncating checkpoint: every record whose meeting is
// gone is done, including those of earlier purges that could not truncate.
std::expected<void, DbError> drop_finished_purge_records(Connection& conn) {
    // The prefix is 8 characters long, so the id starts at character 9: "purging:abc" yields
    // "abc". A record whose meeting is still stored is kept, because its delete has yet to happen.
    // Changing the prefix means changing both numbers here and the query in recorded_purges.
    return conn.exec(
        "DELETE FROM store_meta WHERE substr(key, 1, 8) = 'purging:' AND NOT EXISTS (SELECT 1 FROM meetings WHERE "
        "meetings.id = substr(store_meta.key, 9))");
}

// Collects the ids before returning, so the statement is closed by the time carry_out_purge
// deletes from the same table.
std::expected<std::vector<std::string>, DbError> recorded_purges(Connection& conn) {
    auto st = conn.prepare("SELECT value FROM store_meta WHERE substr(key, 1, 8) = 'purging:' ORDER BY key");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> ids;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto id = st->bytes_at(0);
        if (!id) return std::unexpected(id.error());
        ids.emplace_back(id->begin(), id->end());
    }
    return ids;
}

// A recorded purge from its delete on. The record goes only after the log is
// truncated, and the log is truncated once more so that the record's own
// bytes leave the file too.
std::expected<bool, StoreError> carry_out_purge(TranscriptStore& store, std::string_view meeting_id) {
    std::int64_t rows = 0;
    {
        // The block resets the DELETE before the checkpoint, which an unfinished statement could
        // hold up. Segments, consent and push rows go through the cascades in the schema. The
        // change count is read at once, since the next write would replace it; as id is the
        // primary key, it is 0 or 1.
        auto st = store.conn().prepare("DELETE FROM meetings WHERE id = ?1");
        if (!st) return db_fail(st.error());
        st->bind_text(1, meeting_id);
        if (auto r = st->run(); !r) return db_fail(r.error());
        rows = store.conn().changes();
    }
    purge_step(PurgeStep::Deleted, meeting_id);

    std::optional<std::string> detail;
    // A store without a path has no log file, so both truncations are skipped and only the record
    // is dropped.
    if (store.path()) detail = truncate_log(store.conn());
    // If the first truncation failed, the record has to stay: it is what makes the next open, or a
    // later purge that does truncate, deal with this meeting again.
    if (!detail) {
        if (auto r = drop_finished_purge_records(store.conn()); !r)
            detail = fmt::format("the record of the purge could not be dropped: {}", r.error().display());
        else if (store.path())
            detail = truncate_log(store.conn());
    }
    if (detail) {
        store_log().error(
            "store: purged {} row(s) from {} but could NOT truncate its write-ahead log ({}) — what was deleted "
            "may still be recoverable from it",
            rows, store.path() ? store.path()->string() : std::string("memory"), *detail);
        // The rows are gone at this point, so this error means "deleted, but bytes may remain",
        // not "nothing happened". The row count travels with it for the report.
        return std::unexpected(StoreError::purge_incomplete(static_cast<std::uint64_t>(rows), std::move(*detail)));
    }
    store_log().debug("store: purged meeting {} ({} rows)", meeting_id, rows);
    // False means that no such meeting was stored, which still counts as a completed purge.
    return rows != 0;
}

}  // namespace

namespace store_detail {

// Success needs busy = 0 and log = 0. A row of 0, 0, 0 gives nothing; 0, -1, -1 gives the message
// about the journal mode; any nonzero busy is reported first, whatever the other columns say.
std::optional<std::string> truncate_log(Connection& conn) {
    auto checkpoint = wal_checkpoint_truncate(conn);
    if (!checkpoint) return checkpoint.error().display();
    if (checkpoint->busy != 0) return "another connection is still reading the write-ahead log";
    if (checkpoint->log >= 1)
        return fmt::format("the log still holds {} page(s) after a truncating checkpoint", checkpoint->log);
    if (checkpoint->log < 0)
        // Not in write-ahead-log mode: there was no log to truncate, and a
        // rollback journal may have kept copies of the deleted pages.
        return fmt::format(
            "the database is not in write-ahead-log mode (journal mode `{}`), so no log was truncated and the "
            "deleted pages may remain in its rollback journal",
            journal_mode(conn));
    return std::nullopt;
}

// Only a failure to read the records is returned as an error. A purge that fails again is logged
// and the loop goes on, so one stuck meeting does not keep the others, or the store, from opening.
std::expected<void, StoreError> finish_interrupted_purges(TranscriptStore& store) {
    auto ids = recorded_purges(store.conn());
    if (!ids) return db_fail(ids.error());
    for (const auto& id : *ids) {
        // Repeating a purge does no harm: if the rows went before the exit, the DELETE matches
        // nothing, and the truncation and the dropping of the record still run.
        auto r = carry_out_purge(store, id);
        if (r)
            store_log().warn("store: finished the purge of meeting {} that an exit had interrupted ({})", id,
                             *r ? "its rows were still stored and are deleted now"
                                : "its rows were already deleted; the write-ahead log is truncated now");
        else
            store_log().error(
                "store: could not finish the purge of meeting {} that an exit had interrupted — it is tried again "
                "at the next start: {}",
                id, r.error().display());
    }
    return {};
}

}  // namespace store_detail

// Keeps apart the two failures that matter to a caller: the meeting is deleted but its bytes may
// remain, or the delete itself did not go through. A meeting that was not stored counts as
// Destroyed.
PurgeVerdict purge_verdict(const std::expected<bool, StoreError>& r) {
    if (r) return PurgeVerdict::Destroyed;
    return r.error().kind == StoreError::Kind::PurgeIncomplete ? PurgeVerdict::BytesRemain
                                                               : PurgeVerdict::NotDestroyed;
}

std::expected<bool, StoreError> purge_meeting(TranscriptStore& store, std::string_view meeting_id) {
    // The record commits on its own, before the delete; without it the purge
    // still runs, it only would not survive an exit.
    if (auto r = write_purge_record(store.conn(), meeting_id); !r)
        store_log().warn("store: could not record the purge of meeting {} before deleting it ({}) — an exit during "
                         "the purge would leave it unfinished",
                         meeting_id, r.error().display());
    else
        purge_step(PurgeStep::Recorded, meeting_id);
    auto r = carry_out_purge(store, meeting_id);
    // PurgeIncomplete is included because the rows are already deleted. If the DELETE failed, the
    // meeting is not marked, and its record, if it was written, makes the next open try again.
    if (r || r.error().kind == StoreError::Kind::PurgeIncomplete) store.mark_deleted(meeting_id);
    return r;
}

void set_purge_step_hook(PurgeStepHook hook) { g_purge_step_hook.store(hook); }

// An incomplete purge comes back as a report with its reason, not as an error, so the caller still
// learns that rows were deleted. Only a failure of the delete becomes the error string. The lock
// is released before the result is translated.
std::expected<PurgeReport, std::string> purge_meeting_task(const StoreHandle& handle, std::string_view meeting_id) {
    std::expected<bool, StoreError> r;
    {
        auto store = handle->lock();
        r = purge_meeting(*store, meeting_id);
    }
    if (r) return PurgeReport{*r, true, std::nullopt};
    if (r.error().kind == StoreError::Kind::PurgeIncomplete)
        return PurgeReport{r.error().rows != 0, false, r.error().text};
    return std::unexpected(r.error().display());
}

std::expected<bool, StoreError> purge_objected_meeting_task(SessionPersistence& link) {
    auto store = link.store->lock();
    return purge_meeting(*store, link.meeting_id);
}

// Writes the record without deleting anything. From then on the meeting is due for deletion: if no
// purge follows in this run, finish_interrupted_purges carries it out at the next open. Here a
// failed record is an error, whereas purge_meeting only warns and goes on.
std::expected<void, StoreError> record_objected_purge_task(SessionPersistence& link) {
    auto store = link.store->lock();
    if (auto r = write_purge_record(store->conn(), link.meeting_id); !r) return db_fail(r.error());
    purge_step(PurgeStep::Recorded, link.meeting_id);
    return {};
}

}  // namespace kesu
