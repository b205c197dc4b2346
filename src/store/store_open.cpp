// Opening the store: its private folder and file, the connection and its
// pragmas, the schema and key checks, and the clean-up an earlier run left.
#include "store/internal.h"
#include "store/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace kesu {

using store_detail::db_fail;
using store_detail::finish_interrupted_purges;
using store_detail::store_log;
using store_detail::truncate_log;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Creates `dir` and every missing parent, private to the user.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int err = errno;
        // an existing directory is fine, whatever mkdir said about it
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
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
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::expected<void, StoreError> run_pragmas(Connection& conn) {
    if (auto r = conn.exec("PRAGMA foreign_keys = ON;"); !r) return db_fail(r.error());
    if (auto r = conn.exec("PRAGMA secure_delete = ON;"); !r) return db_fail(r.error());
    {
        auto st = conn.prepare("PRAGMA journal_mode = WAL");
        if (!st) return db_fail(st.error());
        auto row = st->step();
        if (!row) return db_fail(row.error());
        if (!*row) return db_fail(DbError{SQLITE_ERROR, "journal_mode returned no row"});
        if (auto mode = st->text_at(0); !mode) return db_fail(mode.error());
    }
    if (auto r = conn.exec("PRAGMA synchronous = FULL;"); !r) return db_fail(r.error());
    return {};
}

}  // namespace

TranscriptStore::TranscriptStore(std::optional<std::filesystem::path> path, Connection conn,
                                 std::optional<StoreKey> key)
    : path_(std::move(path)), key_(std::move(key)), conn_(std::move(conn)) {}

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
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
    if (sqlite3_libversion_number() >= 3037000) flags |= SQLITE_OPEN_EXRESCODE;
#endif
    auto conn = Connection::open(db_path.string(), flags);
    if (!conn) return std::unexpected(StoreError::open(conn.error().message));
    sqlite3_extended_result_codes(conn->raw(), 1);

    // 3. from here on, dropping `store` closes the connection
    TranscriptStore store(db_path, std::move(*conn), std::nullopt);

    // 4. - 5.
    if (sqlite3_busy_timeout(store.conn().raw(), kBusyTimeoutMs) != SQLITE_OK)
        return db_fail(store.conn().last_error());
    if (auto r = run_pragmas(store.conn()); !r) return std::unexpected(r.error());

    // 6. - 7.
    auto found = migrate_schema(store.conn());
    if (!found) return std::unexpected(found.error());

    // 8. - 9.
    if (auto r = check_store_key(store.conn(), store.key()); !r) return std::unexpected(r.error());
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
    return std::make_shared<SharedStore>(std::move(*store));
}

}  // namespace kesu
