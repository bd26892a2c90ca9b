/*
 * Wraps SQLite calls so that failures surface as PhotoLibraryError and destructors do the cleanup.
 * A Statement is prepared on construction, its parameters are bound, step() advances through the
 * rows and the getters read the current one. Transaction brackets such work through execute().
 * Both classes borrow the connection, which must stay open until they are destroyed.
 */
#pragma once
// A prepared SQLite statement with bound parameters (the only way the library puts values into SQL).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillfern/photos/photo_library.h"

namespace quillfern::photos::detail {

[[noreturn]] inline void throwSqlite(sqlite3* db, const std::string& what)
{
    int code = db ? sqlite3_errcode(db) : SQLITE_ERROR;
    std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "no database");
    // Only these two codes count as corruption; a locked database (SQLITE_BUSY), for instance,
    // becomes ioFailure.
    auto kind = (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) ? PhotoLibraryError::Code::corrupted
                                                                  : PhotoLibraryError::Code::ioFailure;
    throw PhotoLibraryError(kind, "The photo library index failed (" + text + ").");
}

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            throwSqlite(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text)
    {
        // Parameter indexes start at 1, column numbers in the getters at 0. SQLITE_TRANSIENT makes
        // SQLite copy the text, so the view need only live for this call.
        check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, double value)
    {
        check(sqlite3_bind_double(stmt_, index, value));
        return *this;
    }
    Statement& bindNull(int index)
    {
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }

    // True while a row is available.
    bool step()
    {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throwSqlite(db_, "step");
    }
    void run()
    {
        while (step()) {
        }
    }
    void reset()
    {
        // SQLite rejects new bindings on a stepped statement until it is reset. Clearing makes a
        // parameter that is not bound again NULL instead of keeping its last value.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) const
    {
        // Fetch the text before its length, since fetching may convert the value and change its
        // byte count. NULL yields an empty string; isNull() tells them apart.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throwSqlite(db_, "bind");
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs fixed SQL text without parameters (schema, pragmas, transaction control).
inline void execute(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "unknown error";
        sqlite3_free(error);
        throwSqlite(db, text);
    }
}

// Rolls back unless committed.
class Transaction {
public:
    // IMMEDIATE takes the write lock here, so contention shows before any statement has run.
    explicit Transaction(sqlite3* db) : db_(db) { execute(db_, "BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        // Bypasses execute(), which could throw out of the destructor.
        if (!done_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        execute(db_, "COMMIT");
        // Reached only if COMMIT succeeded; after a failure the destructor still rolls back.
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

} // namespace quillfern::photos::detail
