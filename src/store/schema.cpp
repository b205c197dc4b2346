/*
 * Brings a database to the known schema, checks that the caller's key fits it, and repairs data
 * left by earlier states. The order matters: migrate_schema creates the store_meta table that
 * check_store_key reads and the complete column that migrate_completeness_column fills. That last
 * step reads and reseals titles, so the key should have been checked before it. The schema version
 * lives in SQLite's user_version and moves in the same transaction as the tables, so an
 * interrupted upgrade starts again from the last finished version.
 */
#include "store/schema.h"

#include "platform/log.h"
#include "store/internal.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kesu {
namespace {

using store_detail::bytes_of;
using store_detail::store_log;

// Deleting a meeting relies on the cascades to remove its segments, consent and push rows, and
// SQLite applies them only while foreign keys are enabled on the connection. The primary keys
// allow one consent record and one queue entry per meeting.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS store_meta (
    key TEXT PRIMARY KEY NOT NULL,
    value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY NOT NULL,
    title BLOB NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    locale TEXT,
    source TEXT NOT NULL,
    mic_active INTEGER NOT NULL,
    system_active INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS segments (
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    channel TEXT NOT NULL,
    text BLOB NOT NULL,
    PRIMARY KEY (meeting_id, seq)
);
CREATE TABLE IF NOT EXISTS consent_records (
    meeting_id TEXT PRIMARY KEY NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    announce_version BLOB NOT NULL,
    announce_shown_at_ms INTEGER NOT NULL,
    acknowledged_at_ms INTEGER NOT NULL,
    objection_raised INTEGER NOT NULL,
    objection_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS push_queue (
    meeting_id TEXT PRIMARY KEY NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error BLOB,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meetings_started_at ON meetings(started_at);
CREATE INDEX IF NOT EXISTS idx_push_queue_state ON push_queue(state, updated_at);
)sql";

// ADD COLUMN fails if the column exists, so this batch must run exactly once per database. Rows
// already stored become incomplete speech segments' counterparts: meetings get complete = 0,
// segments get kind 'speech' and no gap reason.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE meetings ADD COLUMN complete INTEGER NOT NULL DEFAULT 0;
ALTER TABLE segments ADD COLUMN kind TEXT NOT NULL DEFAULT 'speech';
ALTER TABLE segments ADD COLUMN gap_reason TEXT;
)sql";

// PRAGMA takes no parameters, so each version has its own fixed text.
const char* set_version_sql(std::int64_t version) {
    // Every version other than 1 gets the text for 2, as in schema_batch. A third version needs a
    // branch in both functions, or its migration would run the second batch again.
    return version == 1 ? "PRAGMA user_version = 1" : "PRAGMA user_version = 2";
}

constexpr std::string_view kIncompleteSuffix = " !incomplete";

spdlog::logger& schema_log() { return log_target("kesu_ovel_lib::store::schema"); }

}  // namespace

const char* schema_batch(std::int64_t version) { return version == 1 ? kSchemaV1 : kSchemaV2; }

// IMMEDIATE takes the write lock before the first statement, so another writer is met at BEGIN and
// not halfway through. The version number is set inside the transaction: tables and number are
// stored together or not at all.
std::expected<void, StoreError> apply_migration(Connection& conn, std::int64_t version) {
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(StoreError::database(r.error()));
    auto step = conn.exec(schema_batch(version));
    if (step) step = conn.exec(set_version_sql(version));
    if (!step) {
        (void)conn.exec("ROLLBACK");
        // `step` still holds the error of the failed statement, because the result of the rollback
        // is dropped and does not replace it.
        return std::unexpected(StoreError::migration(version, step.error()));
    }
    if (auto r = conn.exec("COMMIT"); !r) return std::unexpected(StoreError::database(r.error()));
    schema_log().debug("store: applied schema migration v{}", version);
    return {};
}

// Returns the version found before migrating, not the one reached, so the caller can tell which
// upgrades have just run.
std::expected<std::int64_t, StoreError> migrate_schema(Connection& conn) {
    std::int64_t v = 0;
    {
        auto st = conn.prepare("PRAGMA user_version");
        if (!st) return std::unexpected(StoreError::database(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(StoreError::database(row.error()));
        if (!*row) return std::unexpected(StoreError::database(DbError{SQLITE_ERROR, "user_version returned no row"}));
        auto got = st->int64_at(0);
        if (!got) return std::unexpected(StoreError::database(got.error()));
        v = *got;
    }
    // A newer database is refused before anything is written to it.
    if (v > kKnownSchemaVersion) return std::unexpected(StoreError::schema_too_new(v, kKnownSchemaVersion));
    // Each version is applied in its own transaction, so a failure at 2 leaves 1 in place. With a
    // known version of 2, a new file at 0 runs 1 and 2, a file at 1 runs only 2, and a negative
    // number is treated as 0.
    for (std::int64_t n = std::max<std::int64_t>(v, 0) + 1; n <= kKnownSchemaVersion; ++n)
        if (auto r = apply_migration(conn, n); !r) return std::unexpected(r.error());
    return v;
}

// Compares the key with a marker kept in store_meta. The first call on a store writes the marker
// with the key given, which settles how later calls must open it. A null key stands for a store
// without encryption.
std::expected<void, StoreError> check_store_key(Connection& conn, const StoreKey* key) {
    std::vector<std::uint8_t> b;
    // Kept apart from `b` because a stored value can be empty: that is a damaged marker, and must
    // not be replaced as if there were none.
    bool found = false;
    {
        auto st = conn.prepare("SELECT value FROM store_meta WHERE key = ?1");
        if (!st) return std::unexpected(StoreError::database(st.error()));
        st->bind_text(1, kFieldKeyCheck);
        auto row = st->step();
        if (!row) return std::unexpected(StoreError::database(row.error()));
        if (*row) {
            auto v = st->bytes_at(0);
            if (!v) return std::unexpected(StoreError::database(v.error()));
            b = std::move(*v);
            found = true;
        }
    }

    if (!found) {
        auto sealed = seal_field(key, kFieldKeyCheck, kKeyCheckAad, kKeyCheckMarker);
        if (!sealed) return std::unexpected(sealed.error());
        auto st = conn.prepare("INSERT INTO store_meta (key, value) VALUES (?1, ?2)");
        if (!st) return std::unexpected(StoreError::database(st.error()));
        st->bind_text(1, kFieldKeyCheck).bind_blob(2, *sealed);
        if (auto r = st->run(); !r) return std::unexpected(StoreError::database(r.error()));
        return {};
    }

    const bool plain = b.size() == kKeyCheckMarker.size() &&
                       std::equal(b.begin(), b.end(), bytes_of(kKeyCheckMarker).begin());
    // The plain marker is tested first, so its own length does not matter here. A value over 40
    // bytes is certain to have a first byte, which the next line reads.
    const bool short_value = !plain && b.size() <= 40;
    const bool sealed = !plain && !short_value && b[0] == 1;

    if (key) {
        if (plain) return std::unexpected(StoreError::unencrypted_store());
        // Too short to be sealed at all: damage, not a different key.
        if (short_value) return std::unexpected(StoreError::malformed(kFieldKeyCheck));
        auto opened = open_sealed_field(key, kFieldKeyCheck, kKeyCheckAad, b);
        // A value that does not open and one that opens to another text both end as a wrong key;
        // damage inside a long value cannot be told apart from that.
        if (opened && *opened == kKeyCheckMarker) return {};
        return std::unexpected(StoreError::wrong_key());
    }
    if (plain) return {};
    // Without a key, a long value starting with 1 means the store needs one. Anything else that is
    // not the marker is reported as damage.
    if (sealed) return std::unexpected(StoreError::encrypted_store());
    return std::unexpected(StoreError::malformed(kFieldKeyCheck));
}

// Moves the verdict from a title suffix into the complete column. It must run only once per store:
// a second run would find the suffix gone and mark an ended but incomplete meeting as complete.
std::expected<void, StoreError> migrate_completeness_column(Connection& conn, const StoreKey* key) {
    struct Row {
        std::string id;
        std::vector<std::uint8_t> title;
        std::optional<std::int64_t> ended_at;
    };
    // All rows are read before the first update, so no read is open on meetings while the loop
    // changes that table.
    std::vector<Row> rows;
    {
        auto st = conn.prepare("SELECT id, title, ended_at FROM meetings");
        if (!st) return std::unexpected(StoreError::database(st.error()));
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(StoreError::database(more.error()));
            if (!*more) break;
            auto id = st->text_at(0);
            if (!id) return std::unexpected(StoreError::database(id.error()));
            auto title = st->bytes_at(1);
            if (!title) return std::unexpected(StoreError::database(title.error()));
            auto ended = st->opt_int64_at(2);
            if (!ended) return std::unexpected(StoreError::database(ended.error()));
            rows.push_back({std::move(*id), std::move(*title), *ended});
        }
    }
    if (rows.empty()) return {};

    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(StoreError::database(r.error()));
    // Every failure after BEGIN has to leave through this, or the connection would stay inside the
    // transaction.
    auto fail = [&](StoreError e) -> std::expected<void, StoreError> {
        (void)conn.exec("ROLLBACK");
        return std::unexpected(std::move(e));
    };

    std::uint64_t moved = 0, unreadable = 0;
    for (const auto& row : rows) {
        const std::string aad = title_aad(row.id);
        auto title = open_sealed_field(key, kFieldTitle, aad, row.title);
        if (!title) {
            // An unreadable title does not stop the migration. Its row keeps complete = 0 from the
            // schema default, and only the count tells of it.
            ++unreadable;
            continue;
        }
        // The suffix is tested before ended_at, so an ended meeting that carries it stays
        // incomplete. For example, "Standup !incomplete" is 19 bytes; without the 12 of the
        // suffix, "Standup" is sealed again. A title with no suffix and no end time is left
        // untouched.
        if (title->size() > 11 && std::string_view(*title).ends_with(kIncompleteSuffix)) {
            ++moved;
            std::string_view bare(title->data(), title->size() - kIncompleteSuffix.size());
            auto sealed = seal_field(key, kFieldTitle, aad, bare);
            if (!sealed) return fail(sealed.error());
            auto st = conn.prepare("UPDATE meetings SET title = ?2, complete = 0 WHERE id = ?1");
            if (!st) return fail(StoreError::database(st.error()));
            st->bind_text(1, row.id).bind_blob(2, *sealed);
            if (auto r = st->run(); !r) return fail(StoreError::database(r.error()));
        } else if (row.ended_at) {
            auto st = conn.prepare("UPDATE meetings SET complete = 1 WHERE id = ?1");
            if (!st) return fail(StoreError::database(st.error()));
            st->bind_text(1, row.id);
            if (auto r = st->run(); !r) return fail(StoreError::database(r.error()));
        }
    }
    if (auto r = conn.exec("COMMIT"); !r) return fail(StoreError::database(r.error()));

    if (moved != 0 || unreadable != 0)
        store_log().info(
            "store: moved the completeness verdict of {} meeting(s) into its own column ({} could not be read and "
            "were left as they are)",
            moved, unreadable);
    return {};
}

// Puts pushes left in flight back in the queue and returns how many there were. It must run before
// any push starts, since it cannot tell a stranded entry from one being sent now. The attempts
// count is not changed.
std::expected<std::int64_t, DbError> reclaim_stranded_pushes(Connection& conn) {
    auto st = conn.prepare("UPDATE push_queue SET state = 'pending' WHERE state = 'in_flight'");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return conn.changes();
}

}  // namespace kesu
