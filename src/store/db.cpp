/*
 * Wraps SQLite so that failures come back as values. A Connection owns the database handle and a
 * cache of compiled statements, and prepare() lends one out as a Statement, which is bound,
 * stepped and read, then reset for the next user when it goes. Bind errors are held back and
 * reported by the next step, so binds can be chained. A Statement must not outlive its Connection,
 * and two live ones with the same SQL would share one cursor and its bindings.
 */
#include "store/db.h"

#include <fmt/format.h>

#include <unordered_map>

namespace kesu {
namespace db_detail {

// Outside the anonymous namespace: Connection::State holds them, and it has
// external linkage.
struct ConnCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

}  // namespace db_detail

namespace {

using db_detail::ConnCloser;
using db_detail::StmtFinalizer;

// Reads the connection's latest error, so it must run before another call on that connection
// replaces it. Without a handle, only the plain result code and its standard text are available.
DbError error_of(sqlite3* db, int rc) {
    DbError e;
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    e.message = msg ? msg : sqlite3_errstr(rc);
    return e;
}

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "a blob";
        default: return "NULL";
    }
}

// An empty buffer must still bind as a zero-length value, not as NULL.
constexpr char kEmpty[1] = {0};

}  // namespace

struct Connection::State {
    // Declared first so it is destroyed last: statements are finalised
    // before the connection closes.
    std::unique_ptr<sqlite3, ConnCloser> db;
    // keyed by the SQL text itself, never by a pointer that could be reused
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtFinalizer>> cache;
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
// The moves are defaulted here, where State is complete, because the owning pointer must be able
// to destroy it.
Connection& Connection::operator=(Connection&&) noexcept = default;

Connection::~Connection() {
    // A moved-from connection has no state left.
    if (state_) state_->cache.clear();
}

std::expected<Connection, DbError> Connection::open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite usually returns a handle even when opening fails; owning it before the check closes
    // it on the error path too, after its message has been read.
    std::unique_ptr<sqlite3, ConnCloser> db(raw);
    if (rc != SQLITE_OK) {
        DbError e = error_of(raw, rc);
        // The low byte of an extended code is its primary code: 526 & 0xff is 14, SQLITE_CANTOPEN.
        // SQLite's own text does not name the file, so the path is added.
        if ((e.code & 0xff) == SQLITE_CANTOPEN) e.message = fmt::format("{}: {}", e.message, path);
        return std::unexpected(std::move(e));
    }
    auto state = std::make_unique<State>();
    state->db = std::move(db);
    return Connection(std::move(state));
}

// May run several statements in one text. It stops at the first failure, and those before it keep
// their effect unless a transaction around them is rolled back.
std::expected<void, DbError> Connection::exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(state_->db.get(), sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        DbError e = error_of(state_->db.get(), rc);
        // The message is SQLite's own allocation: it is copied first and then freed, and freeing
        // null does nothing.
        if (err) e.message = err;
        sqlite3_free(err);
        return std::unexpected(std::move(e));
    }
    return {};
}

// Compiles a text once and reuses it afterwards. Entries stay until the connection goes, so values
// belong in bound parameters: SQL with values written into it would add an entry for each one.
std::expected<Statement, DbError> Connection::prepare(const char* sql) {
    std::string key(sql);
    auto it = state_->cache.find(key);
    if (it == state_->cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(state_->db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return std::unexpected(error_of(state_->db.get(), rc));
        }
        it = state_->cache.emplace(std::move(key), std::unique_ptr<sqlite3_stmt, StmtFinalizer>(stmt)).first;
    }
    // Only borrowed: the cache keeps ownership, which is why Statement resets and never finalises.
    return Statement(state_->db.get(), it->second.get());
}

// Counts the rows of the last completed INSERT, UPDATE or DELETE; a SELECT leaves the number as it
// was.
std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db.get()); }

DbError Connection::last_error() const { return error_of(state_->db.get(), sqlite3_errcode(state_->db.get())); }

sqlite3* Connection::raw() const { return state_->db.get(); }

Statement::~Statement() {
    if (stmt_) {
        // A query left in the middle of its rows would keep its read transaction open. Clearing
        // the bindings as well keeps one user's values from reaching the next, as unbound
        // parameters read as NULL.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

void Statement::note_bind(int rc) {
    // The first error wins, since later ones may only follow from it. Neither step() nor run()
    // clears it, so this Statement goes on failing.
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(conn_, rc);
}

// Parameters count from 1, whereas the columns read further down count from 0.
Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view text) {
    const char* p = text.empty() ? kEmpty : text.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away right after
    // the call.
    note_bind(sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    const void* p = bytes.empty() ? static_cast<const void*>(kEmpty) : bytes.data();
    note_bind(sqlite3_bind_blob64(stmt_, index, p, bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_opt(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_opt_text(int index, const std::optional<std::string>& text) {
    return text ? bind_text(index, *text) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished. After a failed bind
// nothing is executed, so no row is written with a parameter missing.
std::expected<bool, DbError> Statement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(conn_, rc));
}

// Steps to the end and discards any rows. The bindings survive the reset, so a loop of inserts
// need only rebind what changes.
std::expected<void, DbError> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r || !*r) {
            // ready for new bindings; the change count stays readable
            sqlite3_reset(stmt_);
            // The error was copied into `r` by step(), so the reset above cannot alter it.
            if (!r) return std::unexpected(r.error());
            return {};
        }
    }
}

// SQLite would silently convert between types, reading the text "abc" as the integer 0. The
// readers below check the stored type first and report a mismatch instead.
DbError Statement::column_type_error(int col, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return DbError{SQLITE_MISMATCH, fmt::format("column {} (`{}`) holds {} where {} was expected", col,
                                                name ? name : "?", storage_class_name(sqlite3_column_type(stmt_, col)),
                                                wanted)};
}

std::expected<std::int64_t, DbError> Statement::int64_at(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_type_error(col, "an integer"));
    return sqlite3_column_int64(stmt_, col);
}

std::expected<std::optional<std::int64_t>, DbError> Statement::opt_int64_at(int col) const {
    // Only NULL counts as absent; a value of another wrong type is still an error.
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = int64_at(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>{*v};
}

std::expected<std::string, DbError> Statement::text_at(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_type_error(col, "text"));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The length is asked for after the text pointer, so it matches the UTF-8 form. Using it
    // instead of a terminator keeps embedded zero bytes.
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return std::string(p ? p : "", p ? n : 0);
}

std::expected<std::optional<std::string>, DbError> Statement::opt_text_at(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
    auto v = text_at(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>{std::move(*v)};
}

std::expected<std::vector<std::uint8_t>, DbError> Statement::bytes_at(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return std::unexpected(column_type_error(col, "a blob"));
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    // SQLite returns a null pointer for a zero-length blob, which is a valid empty value here.
    // Other contents are copied, because the pointer holds only until the next step or reset.
    if (!p) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace kesu
