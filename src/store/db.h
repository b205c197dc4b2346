#pragma once
// A thin owner of one SQLite connection and its prepared statements. Values
// only ever reach SQL through numbered parameters; statement texts are fixed.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesu {

// An error of the SQLite layer: its (extended) result code and message.
struct DbError {
    int code = SQLITE_ERROR;
    std::string message;

    const std::string& display() const { return message; }
};

class Connection;

// A prepared statement borrowed from the connection's cache. Destroying it
// resets the statement and clears its bindings, so no read transaction is
// left open behind the caller's back.
class Statement {
public:
    Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), bind_error_(std::move(o.bind_error_)) {
        o.stmt_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binding failures are remembered and reported by the next step().
    Statement& bind(int index, std::int64_t value);
    Statement& bind_text(int index, std::string_view text);
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    Statement& bind_null(int index);
    Statement& bind_opt(int index, const std::optional<std::int64_t>& value);
    Statement& bind_opt_text(int index, const std::optional<std::string>& text);

    // True when a row is ready, false when the statement is done.
    std::expected<bool, DbError> step();
    // Steps to the end, ignoring rows, then resets so it can be bound again.
    std::expected<void, DbError> run();

    // Typed column reads; a value of another storage class is an error.
    std::expected<std::int64_t, DbError> int64_at(int col) const;
    std::expected<std::optional<std::int64_t>, DbError> opt_int64_at(int col) const;
    std::expected<std::string, DbError> text_at(int col) const;
    std::expected<std::optional<std::string>, DbError> opt_text_at(int col) const;
    std::expected<std::vector<std::uint8_t>, DbError> bytes_at(int col) const;

private:
    friend class Connection;
    Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    void note_bind(int rc);
    DbError column_type_error(int col, const char* wanted) const;

    sqlite3* conn_;
    sqlite3_stmt* stmt_;
    std::optional<DbError> bind_error_;
};

class Connection {
public:
    // Opens `path` with `flags`; a half-opened handle is closed before the
    // error is returned. The message names the path when the file cannot be opened.
    static std::expected<Connection, DbError> open(const std::string& path, int flags);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs a fixed SQL text (possibly several statements) without parameters.
    std::expected<void, DbError> exec(const char* sql);
    // A cached prepared statement for a fixed SQL text.
    std::expected<Statement, DbError> prepare(const char* sql);
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    DbError last_error() const;
    sqlite3* raw() const;

private:
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kesu
