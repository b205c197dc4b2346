#include "store/transcript_store.h"

#include "platform/log.h"
#include "store/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kesu {
namespace {

// How long SQLite keeps retrying a lock held by another connection before it reports busy. A
// truncating checkpoint waits for readers through the same handler, so a purge can block this long
// while it holds the store lock.
constexpr int kBusyTimeoutMs = 5000;

spdlog::logger& store_log() { return log_target("kesu_ovel_lib::store::transcript_store"); }

// Returns a bare std::unexpected, which converts to std::expected with whatever value type the
// calling function has.
std::unexpected<StoreError> db_fail(const DbError& e) { return std::unexpected(StoreError::database(e)); }

// Creates `dir` and every missing parent, private to the user.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    // Grows one component at a time: `/a/b` is tried as `/`, `/a`, `/a/b`. Directories that
    // already exist keep their mode; 0700 applies to newly made ones.
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        // Saved before stat, which may overwrite errno. If stat fails too, the mkdir error is the
        // one reported.
        int err = errno;
        // an existing directory is fine, whatever mkdir said about it
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            // Something other than a directory occupies the name; mkdir would have said "exists",
            // which hides the real problem. stat follows symlinks, so a link to a directory passes
            // the check above.
            err = ENOTDIR;
        }
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    return {};
}

// A new database file is readable by its owner only; SQLite gives its -wal
// and -shm files the same mode. An existing file is left as it is, and any
// other failure is left for the SQLite open to report.
void create_private_file(const std::filesystem::path& file) {
    // O_EXCL makes this fail on an existing file, so 0600 applies to a file created here. It has
    // to run before SQLite opens the path, because SQLite would otherwise create the file with its
    // own default mode.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Foreign keys, secure delete and the synchronous level belong to the connection and not to the
// file, so they have to be set again on each open.
std::expected<void, StoreError> run_pragmas(Connection& conn) {
    // SQLite ignores foreign key clauses unless they are switched on. A purge issues a single
    // DELETE on meetings, so whatever the schema declares for dependent rows takes effect through
    // this setting.
    if (auto r = conn.exec("PRAGMA foreign_keys = ON;"); !r) return db_fail(r.error());
    // Deleted content is overwritten with zeros in the database pages. Older copies of those pages
    // can still sit in the write-ahead log, which is why a purge truncates the log as well.
    if (auto r = conn.exec("PRAGMA secure_delete = ON;"); !r) return db_fail(r.error());
    {
        auto st = conn.prepare("PRAGMA journal_mode = WAL");
        if (!st) return db_fail(st.error());
        auto row = st->step();
        if (!row) return db_fail(row.error());
        if (!*row) return db_fail(DbError{SQLITE_ERROR, "journal_mode returned no row"});
        if (auto mode = st->text_at(0); !mode) return db_fail(mode.error());
    }
    // In write-ahead-log mode FULL syncs the log at each commit. With NORMAL, a power loss could
    // undo a purge record or delete that had already been reported as committed.
    if (auto r = conn.exec("PRAGMA synchronous = FULL;"); !r) return db_fail(r.error());
    return {};
}

// The inverse of to_text, by exact, case-sensitive comparison: "gap" against {Speech, Gap} fails
// on "speech" and then yields Gap. The caller's list has to name every enumerator that may be
// stored, since a value left out reads as unknown and fails the load.
template <class T>
std::optional<T> decode(std::string_view text, std::initializer_list<T> values) {
    for (T v : values)
        if (to_text(v) == text) return v;
    return std::nullopt;
}

// The segment rules; the rule text of the first one a row breaks.
std::optional<std::string_view> broken_rule(const StoredSegment& s) {
    // The two kinds mirror one another: a gap has no text, a reason and the Mixed channel; speech
    // has no reason and either Self or Remote. Empty speech text passes, and the times are not
    // examined here. The returned views point at string literals, so they outlive the segment.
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

// Appends rows after the meeting's highest seq. It opens no transaction itself: the caller wraps
// it in one, so that the number read here still holds for the inserts and a failure halfway leaves
// no partial batch.
std::expected<void, StoreError> insert_segments(TranscriptStore& store, std::string_view meeting_id,
                                                const std::vector<StoredSegment>& rows) {
    std::int64_t seq = 0;
    {
        // With seq 0 to 4 stored, MAX + 1 gives 5 and three new rows become 5, 6 and 7. For a
        // meeting without segments MAX is NULL, COALESCE turns it into -1, and numbering starts at
        // 0.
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
        // The seq used for sealing has to be the one stored with the row, because
        // load_transcript_task rebuilds the same value from the stored seq when it opens the text.
        // Renumbering rows would therefore require sealing them again.
        auto sealed = seal_field(store.key(), kFieldText, segment_text_aad(meeting_id, seq), row.text);
        if (!sealed) return std::unexpected(sealed.error());
        st->bind_text(1, meeting_id)
            .bind(2, seq)
            .bind(3, row.start_ms)
            .bind(4, row.end_ms)
            .bind_text(5, to_text(row.channel))
            .bind_blob(6, *sealed)
            .bind_text(7, to_text(row.kind));
        // Both branches bind slot 8, because SQLite keeps bindings across resets: a speech row
        // following a gap could otherwise carry over the gap's reason.
        if (row.gap_reason) st->bind_text(8, to_text(*row.gap_reason));
        else st->bind_null(8);
        if (auto r = st->run(); !r) return db_fail(r.error());
        ++seq;
    }
    return {};
}


struct Checkpoint {
    std::int64_t busy = 0;
    std::int64_t log = 0;
    std::int64_t checkpointed = 0;
};

// TRUNCATE copies the log into the database and cuts the log file to zero bytes. Being blocked by
// another connection is not a DbError: it comes back as a normal row with `busy` set, so callers
// have to look at the fields.
std::expected<Checkpoint, DbError> wal_checkpoint_truncate(Connection& conn) {
    auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "wal_checkpoint returned no row"});
    Checkpoint c;
    for (auto [col, out] : {std::pair{0, &c.busy}, std::pair{1, &c.log}, std::pair{2, &c.checkpointed}}) {
        auto v = st->int64_at(col);
        if (!v) return std::unexpected(v.error());
        *out = *v;
    }
    return c;
}

// Serves the wording of a message, so a failure here becomes "unknown" instead of replacing the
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

// One hook for the whole process, null until set_purge_step_hook stores one. It is atomic so that
// it can be swapped while another thread is purging.
std::atomic<PurgeStepHook> g_purge_step_hook{nullptr};

// Loads the hook once into a local, so clearing it at the same moment cannot leave a null pointer
// between the test and the call. The purge tasks get here with the store lock held, so a hook must
// not wait for that lock.
void purge_step(PurgeStep step, std::string_view meeting_id) {
    if (auto hook = g_purge_step_hook.load()) hook(step, meeting_id);
}

// A view, not a copy: the string has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Meeting `m1` gives the key `purging:m1` and the value `m1`. An existing record is kept, so
// recording an objected purge first and calling purge_meeting later leaves one row and no
// conflict.
std::expected<void, DbError> write_purge_record(Connection& conn, std::string_view meeting_id) {
    auto st = conn.prepare("INSERT INTO store_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING");
    if (!st) return std::unexpected(st.error());
    st->bind_text(1, fmt::format("{}{}", kPurgeRecordPrefix, meeting_id)).bind_blob(2, bytes_of(meeting_id));
    return st->run();
}

// Called right after a truncating checkpoint: every record whose meeting is
// gone is done, including those of earlier purges that could not truncate.
std::expected<void, DbError> drop_finished_purge_records(Connection& conn) {
    // SQL substr counts from 1: the prefix fills characters 1 to 8, and the id starts at 9. These
    // numbers and the literal have to change together with kPurgeRecordPrefix. A record whose
    // meeting is still stored survives, because its delete has yet to happen.
    return conn.exec(
        "DELETE FROM store_meta WHERE substr(key, 1, 8) = 'purging:' AND NOT EXISTS (SELECT 1 FROM meetings WHERE "
        "meetings.id = substr(store_meta.key, 9))");
}

// Collects the ids into a vector and finalizes the statement on return. carry_out_purge deletes
// from this same table and truncates the log, and an open read would get in the way of the
// truncation.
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

// Why the write-ahead log may still hold deleted pages after a truncating
// checkpoint; nothing when it is empty.
std::optional<std::string> truncate_log(Connection& conn) {
    // Read as (busy, log, checkpointed), (0, 0, 0) means the log is empty and gives no reason, (0,
    // -1, -1) means there is no write-ahead log, and (1, 12, 5) is reported as blocked. Busy is
    // tested first because it explains the pages left behind.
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

// A recorded purge from its delete on. The record goes only after the log is
// truncated, and the log is truncated once more so that the record's own
// bytes leave the file too.
std::expected<bool, StoreError> carry_out_purge(TranscriptStore& store, std::string_view meeting_id) {
    std::int64_t rows = 0;
    {
        // The inner block finalizes the DELETE before the checkpoint runs.
        auto st = store.conn().prepare("DELETE FROM meetings WHERE id = ?1");
        if (!st) return db_fail(st.error());
        st->bind_text(1, meeting_id);
        if (auto r = st->run(); !r) return db_fail(r.error());
        // Has to be read before the next write, which would replace the count. SQLite counts
        // directly deleted rows here and leaves out those removed by foreign key actions, so this
        // is 1 for a stored meeting and 0 for an unknown id.
        rows = store.conn().changes();
    }
    purge_step(PurgeStep::Deleted, meeting_id);

    std::optional<std::string> detail;
    // A store without a path lives in memory and has no log file, so it goes straight on to
    // dropping the record.
    if (store.path()) detail = truncate_log(store.conn());
    // `detail` links the steps: the first reason found stops those after it. If the first
    // truncation fails, the record stays and the next open repeats the purge.
    if (!detail) {
        if (auto r = drop_finished_purge_records(store.conn()); !r)
            detail = fmt::format("the record of the purge could not be dropped: {}", r.error().display());
        else if (store.path())
            detail = truncate_log(store.conn());
    }
    // The rows are already deleted at this point. The error carries their count, so that a caller
    // can still tell whether the meeting existed.
    if (detail) {
        store_log().error(
            "store: purged {} row(s) from {} but could NOT truncate its write-ahead log ({}) — what was deleted "
            "may still be recoverable from it",
            rows, store.path() ? store.path()->string() : std::string("memory"), *detail);
        return std::unexpected(StoreError::purge_incomplete(static_cast<std::uint64_t>(rows), std::move(*detail)));
    }
    store_log().debug("store: purged meeting {} ({} rows)", meeting_id, rows);
    // False is still a success: no meeting had this id, and the log was truncated regardless.
    return rows != 0;
}

// Purges that an exit cut short are finished before anything else uses the
// store; one that cannot be finished now keeps its record for the next open.
std::expected<void, StoreError> finish_interrupted_purges(TranscriptStore& store) {
    // Works from a full copy of the ids. If meetings `a` and `b` are both already gone, finishing
    // `a` drops both records; `b` then still runs, deletes zero rows and truncates the log again.
    auto ids = recorded_purges(store.conn());
    if (!ids) return db_fail(ids.error());
    for (const auto& id : *ids) {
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

}  // namespace

// ---- texts ------------------------------------------------------------------

std::string_view to_text(MeetingSource v) { return v == MeetingSource::Desktop ? "desktop" : "bot"; }
// Stored in segments.kind and read back through decode. Changing a spelling would make rows
// already on disk fail to load; the same holds for the source, channel, gap reason and push state
// texts.
std::string_view to_text(SegmentKind v) { return v == SegmentKind::Speech ? "speech" : "gap"; }
std::string_view to_text(SegmentChannel v) {
    switch (v) {
        case SegmentChannel::Self: return "self";
        case SegmentChannel::Remote: return "remote";
        case SegmentChannel::Mixed: return "mixed";
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new enumerator lacks a case.
    return "mixed";
}
std::string_view to_text(GapReason v) { return v == GapReason::SttStalled ? "sttStalled" : "sttFailed"; }
std::string_view to_text(PushState v) {
    switch (v) {
        case PushState::Pending: return "pending";
        case PushState::InFlight: return "in_flight";
        case PushState::Done: return "done";
        case PushState::Failed: return "failed";
    }
    return "failed";
}
std::string_view to_text(PurgeVerdict v) {
    switch (v) {
        case PurgeVerdict::Destroyed: return "destroyed";
        case PurgeVerdict::BytesRemain: return "bytesRemain";
        case PurgeVerdict::NotDestroyed: return "notDestroyed";
    }
    // An out-of-range value reads as the most cautious verdict, so it cannot pass for a completed
    // purge.
    return "notDestroyed";
}

// Both true and false count as Destroyed, since false means there was no meeting row to delete.
// PurgeIncomplete means the rows are gone but copies may remain in the log; other errors mean the
// purge failed before it got that far.
PurgeVerdict purge_verdict(const std::expected<bool, StoreError>& r) {
    if (r) return PurgeVerdict::Destroyed;
    return r.error().kind == StoreError::Kind::PurgeIncomplete ? PurgeVerdict::BytesRemain
                                                               : PurgeVerdict::NotDestroyed;
}

// Fills the entry by position, so the order here has to follow the struct's fields. The title is
// left out of the entry.
MeetingListEntry make_list_entry(const MeetingSummary& s) {
    return {s.id, s.started_at, s.ended_at, s.segment_count, s.complete};
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
void to_json(nlohmann::ordered_json& j, const MeetingListEntry& e) {
    j = nlohmann::ordered_json::object();
    j["id"] = e.id;
    j["startedAtMs"] = e.started_at_ms;
    // A meeting without an end time gets an explicit null, so the key is present either way. Both
    // branches are wrapped to give the conditional one common type.
    j["endedAtMs"] = e.ended_at_ms ? nlohmann::ordered_json(*e.ended_at_ms) : nlohmann::ordered_json(nullptr);
    j["segmentCount"] = e.segment_count;
    j["complete"] = e.complete;
}

// `channel` is already text, converted by load_transcript_task, while `kind` and `reason` are
// still enums and are converted here.
void to_json(nlohmann::ordered_json& j, const TranscriptRow& r) {
    j = nlohmann::ordered_json::object();
    j["seq"] = r.seq;
    j["startMs"] = r.start_ms;
    j["endMs"] = r.end_ms;
    j["channel"] = r.channel;
    j["text"] = r.text;
    j["kind"] = to_text(r.kind);
    j["reason"] = r.reason ? nlohmann::ordered_json(to_text(*r.reason)) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const PurgeReport& r) {
    j = nlohmann::ordered_json::object();
    j["existed"] = r.existed;
    j["bytesDestroyed"] = r.bytes_destroyed;
    j["residueReason"] = r.residue_reason ? nlohmann::ordered_json(*r.residue_reason) : nlohmann::ordered_json(nullptr);
}

// ---- opening ----------------------------------------------------------------

TranscriptStore::TranscriptStore(std::optional<std::filesystem::path> path, Connection conn,
                                 std::optional<StoreKey> key)
    : path_(std::move(path)), key_(std::move(key)), conn_(std::move(conn)) {}

// Builds the path without touching the disk; open_unencrypted creates the directories.
std::filesystem::path transcript_db_path(const std::filesystem::path& data_dir) {
    return data_dir / "meetings" / "transcripts.db";
}

std::expected<TranscriptStore, StoreError> open_unencrypted(const std::filesystem::path& db_path) {
    // 1. the directory
    if (auto dir = db_path.parent_path(); !dir.empty()) {
        if (auto made = create_private_dirs(dir); !made)
            return std::unexpected(
                StoreError::open(fmt::format("could not create {}: {}", dir.string(), made.error().message())));
    }
    create_private_file(db_path);

    // 2. the connection: read-write, no library mutex (ours serialises every use)
    if (sqlite3_threadsafe() == 0)
        return std::unexpected(StoreError::open("the SQLite library is built single-threaded"));
    // NOMUTEX drops SQLite's own per-connection mutex, so two threads must not use this connection
    // at once; the lock on the shared store provides that. With the URI flag, a path beginning
    // with `file:` is parsed as a URI.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
    // The macro shows what the headers know, while the call asks the library loaded at run time,
    // which may be older. Version 3.37.0 is encoded as 3037000.
    if (sqlite3_libversion_number() >= 3037000) flags |= SQLITE_OPEN_EXRESCODE;
#endif
    auto conn = Connection::open(db_path.string(), flags);
    if (!conn) return std::unexpected(StoreError::open(conn.error().message));
    // Switches extended result codes on for libraries that did not get the flag above; repeating
    // it for the others changes nothing.
    sqlite3_extended_result_codes(conn->raw(), 1);

    // 3. from here on, dropping `store` closes the connection
    TranscriptStore store(db_path, std::move(*conn), std::nullopt);

    // 4. - 5.
    if (sqlite3_busy_timeout(store.conn().raw(), kBusyTimeoutMs) != SQLITE_OK)
        return db_fail(store.conn().last_error());
    // Needs the busy timeout already in place, because switching the journal mode may have to wait
    // for another connection's lock.
    if (auto r = run_pragmas(store.conn()); !r) return std::unexpected(r.error());

    // 6. - 7.
    auto found = migrate_schema(store.conn());
    if (!found) return std::unexpected(found.error());

    // 8. - 9.
    if (auto r = check_store_key(store.conn(), store.key()); !r) return std::unexpected(r.error());
    // This migration takes the store key, so it waits until check_store_key has accepted it. A
    // database found at the known version skips it.
    if (*found != kKnownSchemaVersion) {
        if (auto r = migrate_completeness_column(store.conn(), store.key()); !r) return std::unexpected(r.error());
    }

    // 10.
    if (!store.key())
        store_log().warn(
            "store: opened WITHOUT encryption — what it holds rests on disk as written (field encryption is "
            "deferred until a key source exists)");

    // 11.
    auto reclaimed = reclaim_stranded_pushes(store.conn());
    if (!reclaimed) return db_fail(reclaimed.error());
    if (*reclaimed > 0) store_log().info("store: reclaimed {} push(es) stranded by an earlier crash", *reclaimed);

    // 12. - 13. Log frames of an earlier run never outlive a restart.
    if (auto r = finish_interrupted_purges(store); !r) return std::unexpected(r.error());
    // Runs even when no purge was recorded. A log that cannot be emptied now does not stop the
    // store from working, so it is a warning and not a failed open.
    if (auto detail = truncate_log(store.conn()))
        store_log().warn(
            "store: could not empty the write-ahead log at open ({}) — frames of an earlier run stay in it until a "
            "later checkpoint",
            *detail);

    return store;
}

std::expected<StoreHandle, StoreError> open_transcript_store(const std::filesystem::path& data_dir) {
    auto& lg = log_target("kesu_ovel_lib::commands");
    const auto path = transcript_db_path(data_dir);
    auto store = open_unencrypted(path);
    if (!store) {
        lg.error("store: the local transcript store at {} could not be opened — meetings will NOT be saved: {}",
                 path.string(), store.error().display());
        return std::unexpected(store.error());
    }
    lg.info("store: local transcript store ready at {}", path.string());
    // Moves the store into shared ownership; from here on, tasks reach it through the handle's
    // lock().
    return std::make_shared<SharedStore>(std::move(*store));
}

// ---- operations -------------------------------------------------------------

std::expected<void, StoreError> upsert_meeting(TranscriptStore& store, const MeetingRecord& record) {
    // The sealing value is derived from the record's id, so listing has to derive it from the same
    // id to open the title.
    auto title = seal_field(store.key(), kFieldTitle, title_aad(record.id), record.title);
    if (!title) return std::unexpected(title.error());
    // Updates in place on a repeated id. INSERT OR REPLACE would delete the old row first and
    // could set off foreign key actions on its segments. Each call overwrites every other column
    // listed, so a record without an end time clears a stored one.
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

// Lets callers tell an unknown meeting from one that merely has no segments, and gives writers a
// specific error instead of a foreign key failure.
std::expected<void, StoreError> ensure_meeting_exists(TranscriptStore& store, std::string_view meeting_id) {
    auto st = store.conn().prepare("SELECT 1 FROM meetings WHERE id = ?1");
    if (!st) return db_fail(st.error());
    st->bind_text(1, meeting_id);
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) return std::unexpected(StoreError::unknown_meeting(meeting_id));
    return {};
}

// The caller has to hold the store lock. True means a meeting row was deleted, false that none
// existed.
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
    // Marked in both cases because the rows are gone even if the log is not empty. Tasks that
    // arrive late see the mark and skip; otherwise a closing upsert would bring the meeting back.
    // After other errors it stays unmarked.
    if (r || r.error().kind == StoreError::Kind::PurgeIncomplete) store.mark_deleted(meeting_id);
    return r;
}

// Replaces the previous hook; nullptr turns it off.
void set_purge_step_hook(PurgeStepHook hook) { g_purge_step_hook.store(hook); }

// ---- tasks ------------------------------------------------------------------

std::expected<WriteOutcome, StoreError> store_meeting_and_consent_task(SessionPersistence& link,
                                                                       const MeetingRecord& record,
                                                                       const ConsentValues& consent) {
    // Taken before the flags are read and held until return, so a purge cannot run between these
    // checks and the writes.
    auto store = link.store->lock();
    if (link.is_objected()) return WriteOutcome::skipped_objected();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();

    // The lambda funnels its early returns into one place, where the session is marked as failed.
    auto result = [&]() -> std::expected<void, StoreError> {
        if (auto r = upsert_meeting(*store, record); !r) return r;
        // The upsert writes under record.id, while the consent row uses link.meeting_id. This
        // catches the case where the two differ and no such meeting is stored.
        if (auto r = ensure_meeting_exists(*store, link.meeting_id); !r) return r;
        auto version = seal_field(store->key(), kFieldAnnounceVersion, announce_version_aad(link.meeting_id),
                                  consent.announce_version);
        if (!version) return std::unexpected(version.error());
        // No transaction joins this to the upsert above, so the meeting row stays if the consent
        // write fails. Running the task again overwrites both rows.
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
    }();
    if (!result) {
        link.store_failed = true;
        return std::unexpected(result.error());
    }
    return WriteOutcome::written();
}

std::expected<WriteOutcome, StoreError> append_segments_task(SessionPersistence& link,
                                                             std::vector<StoredSegment> rows) {
    auto store = link.store->lock();
    // An objected session may still append if it is kept. close_meeting_task makes no such
    // exception; kept meetings are closed through close_kept_meeting_task.
    if (link.is_objected() && !link.is_kept()) return WriteOutcome::skipped_objected();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();
    // Comes after the session checks, so an empty batch for an objected or deleted meeting still
    // reports why it was skipped. It opens no transaction.
    if (rows.empty()) return WriteOutcome::written(0);

    auto result = [&]() -> std::expected<void, StoreError> {
        // Checks the whole batch before touching the database: if the fourth of ten rows is a gap
        // with text, none of the ten is stored.
        for (const auto& row : rows)
            if (auto rule = broken_rule(row)) return std::unexpected(StoreError::segment_refused(*rule));
        if (auto r = ensure_meeting_exists(*store, link.meeting_id); !r) return r;
        // DEFERRED takes no lock yet. The read of the highest seq starts the transaction's
        // snapshot, and the first INSERT asks for the write lock.
        if (auto r = store->conn().exec("BEGIN DEFERRED"); !r) return db_fail(r.error());
        auto inserted = insert_segments(*store, link.meeting_id, rows);
        if (inserted) {
            // COMMIT can itself fail, for example when busy, and leave the transaction open.
            // Putting that error into `inserted` sends it through the rollback below.
            if (auto r = store->conn().exec("COMMIT"); !r) inserted = db_fail(r.error());
        }
        // The rollback's result is ignored: SQLite has already rolled back by itself after some
        // errors, and the original error is the useful one. Skipping the rollback could leave a
        // transaction open and make the next BEGIN fail.
        if (!inserted) {
            (void)store->conn().exec("ROLLBACK");
            return inserted;
        }
        return {};
    }();
    if (!result) {
        link.store_failed = true;
        return std::unexpected(result.error());
    }
    store_log().debug("store: checkpointed {} segments for meeting {}", rows.size(), link.meeting_id);
    return WriteOutcome::written(rows.size());
}

// Writes the full record again, which also creates the meeting if its first write did not succeed.
// The deletion check is what keeps a purged meeting from returning here.
std::expected<WriteOutcome, StoreError> close_meeting_task(SessionPersistence& link, const MeetingRecord& record) {
    auto store = link.store->lock();
    if (link.is_objected()) return WriteOutcome::skipped_objected();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();
    if (auto r = upsert_meeting(*store, record); !r) {
        link.store_failed = true;
        return std::unexpected(r.error());
    }
    return WriteOutcome::written();
}

// Has no objection check, because it serves meetings kept despite one. Deletion still wins.
std::expected<WriteOutcome, StoreError> close_kept_meeting_task(SessionPersistence& link, const MeetingRecord& record) {
    auto store = link.store->lock();
    if (store->was_deleted(link.meeting_id)) return WriteOutcome::skipped_deleted();
    if (auto r = upsert_meeting(*store, record); !r) return std::unexpected(r.error());
    return WriteOutcome::written();
}

std::expected<std::vector<MeetingSummary>, StoreError> list_meetings_task(const StoreHandle& handle) {
    auto store = handle->lock();
    // Subqueries instead of joins keep one row per meeting: three segments give a count of 3, not
    // three rows. A meeting without a queue entry yields NULL for the state, and the id settles
    // the order of equal start times.
    auto st = store->conn().prepare(
        "SELECT m.id, m.title, m.started_at, m.ended_at, m.locale, m.source, m.mic_active, m.system_active, "
        "m.complete, (SELECT COUNT(*) FROM segments s WHERE s.meeting_id = m.id), "
        "(SELECT q.state FROM push_queue q WHERE q.meeting_id = m.id), "
        "EXISTS(SELECT 1 FROM consent_records c WHERE c.meeting_id = m.id) "
        "FROM meetings m ORDER BY m.started_at DESC, m.id ASC");
    if (!st) return db_fail(st.error());

    std::vector<MeetingSummary> out;
    for (;;) {
        auto more = st->step();
        if (!more) return db_fail(more.error());
        if (!*more) break;
        auto id = st->text_at(0);
        auto title = st->bytes_at(1);
        auto started = st->int64_at(2);
        auto ended = st->opt_int64_at(3);
        auto locale = st->opt_text_at(4);
        auto source = st->text_at(5);
        auto mic = st->int64_at(6);
        auto sys = st->int64_at(7);
        auto complete = st->int64_at(8);
        auto count = st->int64_at(9);
        auto push = st->opt_text_at(10);
        auto consent = st->int64_at(11);
        // Gathers pointers to the failed reads, with null for the good ones, and returns the first
        // failure in column order. Past this loop the values can be dereferenced without further
        // checks.
        for (const DbError* e : {id ? nullptr : &id.error(), title ? nullptr : &title.error(),
                                 started ? nullptr : &started.error(), ended ? nullptr : &ended.error(),
                                 locale ? nullptr : &locale.error(), source ? nullptr : &source.error(),
                                 mic ? nullptr : &mic.error(), sys ? nullptr : &sys.error(),
                                 complete ? nullptr : &complete.error(), count ? nullptr : &count.error(),
                                 push ? nullptr : &push.error(), consent ? nullptr : &consent.error()})
            if (e) return db_fail(*e);

        MeetingSummary m;
        m.id = std::move(*id);
        // Needs m.id set first. A title that does not open marks just this entry as damaged and
        // the listing goes on, so one bad value does not hide the other meetings.
        if (auto t = open_sealed_field(store->key(), kFieldTitle, title_aad(m.id), *title)) {
            m.title = std::move(*t);
        } else {
            store_log().warn("meeting {}: a sealed value did not open ({}); listing as damaged", m.id,
                             t.error().display());
            m.title_damaged = true;
        }
        m.started_at = *started;
        m.ended_at = *ended;
        m.locale = std::move(*locale);
        // An unrecognised source, unlike a damaged title, ends the whole listing with an error.
        auto src = decode(*source, {MeetingSource::Desktop, MeetingSource::Bot});
        if (!src) return std::unexpected(StoreError::unknown_value("source"));
        m.source = *src;
        m.mic_active = *mic != 0;
        m.system_active = *sys != 0;
        m.complete = *complete != 0;
        m.segment_count = *count;
        // `push` holds an optional inside an expected: `*push` asks whether there is a state,
        // `**push` is its text. Without one, push_state keeps its initial value.
        if (*push) {
            auto ps = decode(**push, {PushState::Pending, PushState::InFlight, PushState::Done, PushState::Failed});
            if (!ps) return std::unexpected(StoreError::unknown_value("state"));
            m.push_state = *ps;
        }
        m.has_consent = *consent != 0;
        out.push_back(std::move(m));
    }
    return out;
}

std::expected<std::vector<TranscriptRow>, StoreError> load_transcript_task(const StoreHandle& handle,
                                                                           std::string_view meeting_id) {
    // Declared outside the locked block, so that sorting happens after the store lock is released.
    std::vector<TranscriptRow> out;
    {
        auto store = handle->lock();
        if (auto r = ensure_meeting_exists(*store, meeting_id); !r) return std::unexpected(r.error());
        auto st = store->conn().prepare(
            "SELECT seq, start_ms, end_ms, channel, text, kind, gap_reason FROM segments WHERE meeting_id = ?1 "
            "ORDER BY seq ASC");
        if (!st) return db_fail(st.error());
        st->bind_text(1, meeting_id);
        for (;;) {
            auto more = st->step();
            if (!more) return db_fail(more.error());
            if (!*more) break;
            auto seq = st->int64_at(0);
            auto start = st->int64_at(1);
            auto end = st->int64_at(2);
            auto channel = st->text_at(3);
            auto text = st->bytes_at(4);
            auto kind = st->text_at(5);
            auto reason = st->opt_text_at(6);
            for (const DbError* e : {seq ? nullptr : &seq.error(), start ? nullptr : &start.error(),
                                     end ? nullptr : &end.error(), channel ? nullptr : &channel.error(),
                                     text ? nullptr : &text.error(), kind ? nullptr : &kind.error(),
                                     reason ? nullptr : &reason.error()})
                if (e) return db_fail(*e);

            auto ch = decode(*channel, {SegmentChannel::Self, SegmentChannel::Remote, SegmentChannel::Mixed});
            if (!ch) return std::unexpected(StoreError::unknown_value("channel"));
            // Uses the seq read from this row, matching what insert_segments sealed with. A text
            // that does not open fails the whole load, where the meeting list would carry on.
            auto opened = open_sealed_field(store->key(), kFieldText, segment_text_aad(meeting_id, *seq), *text);
            if (!opened) return std::unexpected(opened.error());
            auto k = decode(*kind, {SegmentKind::Speech, SegmentKind::Gap});
            if (!k) return std::unexpected(StoreError::unknown_value("kind"));
            std::optional<GapReason> gr;
            if (*reason) {
                gr = decode(**reason, {GapReason::SttStalled, GapReason::SttFailed});
                if (!gr) return std::unexpected(StoreError::unknown_value("gap_reason"));
            }
            out.push_back({std::string(to_text(*ch)), std::move(*opened), *seq, *start, *end, *k, gr});
        }
    }
    // Rows arrive in seq order, and a stable sort keeps that order for equal starts. If seq 0
    // starts at 4000 and seq 1 and 2 both start at 1500, the result is 1, 2, 0.
    std::stable_sort(out.begin(), out.end(),
                     [](const TranscriptRow& a, const TranscriptRow& b) { return a.start_ms < b.start_ms; });
    return out;
}

std::expected<PurgeReport, std::string> purge_meeting_task(const StoreHandle& handle, std::string_view meeting_id) {
    // Lives outside the block so that the lock is released before the report is built.
    std::expected<bool, StoreError> r;
    {
        auto store = handle->lock();
        r = purge_meeting(*store, meeting_id);
    }
    if (r) return PurgeReport{*r, true, std::nullopt};
    // An incomplete purge is returned as a report, not as an error. With one row deleted it says
    // existed true, bytes destroyed false, and gives the reason; other failures come back as plain
    // text.
    if (r.error().kind == StoreError::Kind::PurgeIncomplete)
        return PurgeReport{r.error().rows != 0, false, r.error().text};
    return std::unexpected(r.error().display());
}

// Makes no objection check of its own. A record already written by record_objected_purge_task is
// reused.
std::expected<bool, StoreError> purge_objected_meeting_task(SessionPersistence& link) {
    auto store = link.store->lock();
    return purge_meeting(*store, link.meeting_id);
}

// Writes the record without deleting anything, so that an exit before the actual purge still leads
// to it: the next open finds the record and carries it out. Unlike in purge_meeting, a failed
// write is returned to the caller.
std::expected<void, StoreError> record_objected_purge_task(SessionPersistence& link) {
    auto store = link.store->lock();
    if (auto r = write_purge_record(store->conn(), link.meeting_id); !r) return db_fail(r.error());
    purge_step(PurgeStep::Recorded, link.meeting_id);
    return {};
}

}  // namespace kesu
