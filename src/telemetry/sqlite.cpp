/*
 * Wraps the SQLite C API. Connection opens the database and owns prepared Statements cached by SQL
 * text. Statement binds parameters and steps to completion. Transaction begins in its constructor
 * and rolls back in its destructor unless commit succeeded. Each failure becomes an Error whose
 * text comes from describe. After every run, failed or not, a Statement is reset and its bindings
 * cleared, so the next user of a cached one starts clean.
 */
#include "telemetry/sqlite.hpp"

#include <limits>
#include <utility>

namespace kav::telemetry::sqlite {

// The connection's message is used only when its latest error code, extended or primary, equals
// rc. Otherwise, or with no handle, the generic text of the code is returned, so an older message
// is never paired with a different code.
std::string describe(sqlite3* db, int rc) {
    if (db != nullptr && (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == rc)) {
        return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(rc);
}

// ---- Statement ----

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail(int rc) {
    // Capture the description before the reset, which may replace it.
    Error error(rc, describe(db_, rc));
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    throw error;
}

// A SQLITE_RANGE bind means the position is outside the statement's parameters. The statement has
// not stepped, so only the bindings are cleared and the message names the position; other codes go
// through fail.
void Statement::check_bind(int rc, int pos) {
    if (rc == SQLITE_OK) return;
    if (rc == SQLITE_RANGE) {
        sqlite3_clear_bindings(stmt_);
        throw Error(rc, "invalid parameter index " + std::to_string(pos));
    }
    fail(rc);
}

void Statement::bind_null(int pos) { check_bind(sqlite3_bind_null(stmt_, pos), pos); }

void Statement::bind_i64(int pos, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, pos, value), pos);
}

void Statement::bind_u64(int pos, std::uint64_t value) {
    // For example 2^63 is above 9223372036854775807 and is refused, while 2^63 - 1 is bound
    // unchanged.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        sqlite3_clear_bindings(stmt_);
        throw Error(SQLITE_RANGE,
                    "integer " + std::to_string(value) + " is too large for an SQLite INTEGER");
    }
    bind_i64(pos, static_cast<std::int64_t>(value));
}

void Statement::bind_f64(int pos, double value) {
    check_bind(sqlite3_bind_double(stmt_, pos, value), pos);
}

void Statement::bind_text(int pos, std::string_view text) {
    // Non-null pointer even for an empty view, so that "" stays an empty text, not NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    check_bind(sqlite3_bind_text64(stmt_, pos, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
               pos);
}

void Statement::bind_blob(int pos, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        check_bind(sqlite3_bind_zeroblob(stmt_, pos, 0), pos);
        return;
    }
    check_bind(sqlite3_bind_blob64(stmt_, pos, bytes.data(), bytes.size(), SQLITE_TRANSIENT), pos);
}

void Statement::bind_opt_u64(int pos, const std::optional<std::uint64_t>& value) {
    if (value)
        bind_u64(pos, *value);
    else
        bind_null(pos);
}

void Statement::bind_opt_f64(int pos, const std::optional<double>& value) {
    if (value)
        bind_f64(pos, *value);
    else
        bind_null(pos);
}

void Statement::bind_opt_text(int pos, const std::optional<std::string>& text) {
    if (text)
        bind_text(pos, *text);
    else
        bind_null(pos);
}

void Statement::bind_opt_blob(int pos, const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (bytes)
        bind_blob(pos, *bytes);
    else
        bind_null(pos);
}

void Statement::finish_run() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::execute() {
    int rc;
    // Result rows are stepped through and dropped. Any code other than SQLITE_DONE ends in fail,
    // which resets and throws, so finish_run here runs only on success.
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(rc);
    finish_run();
}

std::optional<std::int64_t> Statement::query_single_i64() {
    std::optional<std::int64_t> result;
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
        // Only the first row's first column is kept, and later rows are still stepped so the
        // statement completes. No rows, or no columns, leaves the result empty.
        if (!result && sqlite3_column_count(stmt_) > 0) result = sqlite3_column_int64(stmt_, 0);
    }
    if (rc != SQLITE_DONE) fail(rc);
    finish_run();
    return result;
}

// ---- Connection ----

Connection Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    // sqlite3_open_v2 can hand back a handle even on failure, so its message is read before it is
    // closed.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = describe(db, rc);
        sqlite3_close_v2(db);
        throw Error(rc, message);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The current connection and its cached statements are released before taking over the
        // other's. The other is left with a null handle, so its destructor closes nothing.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    cache_.clear();  // statements are finalized before their connection goes
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::set_busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) throw Error(rc, describe(db_, rc));
}

void Connection::execute_batch(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(rc, describe(db_, rc));
}

Statement& Connection::prepare_cached(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return *it->second;
    sqlite3_stmt* stmt = nullptr;
    // The byte count includes the terminator that c_str provides. SQLITE_OK with a null statement
    // means the text held only whitespace or comments.
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw Error(rc, describe(db_, rc));
    }
    if (stmt == nullptr) throw Error(SQLITE_MISUSE, "statement text holds no SQL");
    // Statements are heap-owned, so the returned reference stays valid across rehashes of the map
    // until the connection closes.
    auto owned = std::make_unique<Statement>(db_, stmt);
    Statement& ref = *owned;
    cache_.emplace(sql, std::move(owned));
    return ref;
}

bool Connection::in_transaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, const char* begin_sql) : connection_(connection) {
    connection_.execute_batch(begin_sql);
}

Transaction::~Transaction() {
    if (done_) return;
    // A failed statement may already have ended the transaction on SQLite's side.
    if (connection_.in_transaction()) {
        sqlite3_exec(connection_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    // If COMMIT throws, done_ stays false and the destructor rolls back whatever transaction is
    // still open.
    connection_.execute_batch("COMMIT");
    done_ = true;
}

}  // namespace kav::telemetry::sqlite
