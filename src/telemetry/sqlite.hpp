#pragma once
// A small RAII layer over the SQLite C API: a connection that owns its cached prepared
// statements, statements that bind every value as a parameter, and a transaction guard that
// rolls back unless committed. Failures throw sqlite::Error carrying SQLite's own description.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kav::telemetry::sqlite {

struct Error : std::runtime_error {
    Error(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;  // extended result code
};

// A prepared statement. Positions are 1-based, as in "?1". Every run resets the statement and
// clears its bindings afterwards, success or not, so a cached statement is always clean.
class Statement {
  public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind_null(int pos);
    void bind_i64(int pos, std::int64_t value);
    // SQLite integers are signed; a value above the signed range is refused rather than
    // silently stored as a negative number.
    void bind_u64(int pos, std::uint64_t value);
    // A NaN is stored as NULL by SQLite (and so trips NOT NULL constraints).
    void bind_f64(int pos, double value);
    void bind_text(int pos, std::string_view text);
    // An empty byte string is bound as a zero-length blob, not as NULL.
    void bind_blob(int pos, const std::vector<std::uint8_t>& bytes);

    void bind_opt_u64(int pos, const std::optional<std::uint64_t>& value);
    void bind_opt_f64(int pos, const std::optional<double>& value);
    void bind_opt_text(int pos, const std::optional<std::string>& text);
    void bind_opt_blob(int pos, const std::optional<std::vector<std::uint8_t>>& bytes);

    // Runs the statement to completion, discarding any result rows.
    void execute();
    // Runs the statement to completion and returns the first column of its first row.
    std::optional<std::int64_t> query_single_i64();

  private:
    void check_bind(int rc, int pos);
    void finish_run();
    [[noreturn]] void fail(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Connection {
  public:
    // sqlite3_open_v2 with the given flags; extended result codes are switched on.
    static Connection open(const std::string& path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    void set_busy_timeout(int milliseconds);
    // Runs SQL text of our own (never built from data), any result rows discarded.
    void execute_batch(const char* sql);
    // The statement for this SQL, compiled on first use and reused for the connection's life.
    Statement& prepare_cached(const std::string& sql);
    bool in_transaction() const;
    sqlite3* raw() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// Begins with the given statement ("BEGIN DEFERRED", ...); rolls back on destruction unless
// `commit` succeeded.
class Transaction {
  public:
    Transaction(Connection& connection, const char* begin_sql);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

  private:
    Connection& connection_;
    bool done_ = false;
};

// SQLite's description of the connection's latest error (or of the code alone).
std::string describe(sqlite3* db, int rc);

}  // namespace kav::telemetry::sqlite
