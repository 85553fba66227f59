// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::server {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database cannot be reached (a lost connection, a server that went away, no free
// connection in time): the request may succeed later, so callers answer 503.
class DatabaseUnavailable : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The disk (or the database's own size limit) has no room for a write. Reads go on, and
// writes succeed again once room is made, so callers answer 503 as for an unreachable one.
class StorageFull : public DatabaseUnavailable {
public:
    using DatabaseUnavailable::DatabaseUnavailable;
};

enum class Backend { Sqlite, Postgres };

// A value bound to a numbered parameter ($1, $2, ...); values are only ever bound, never
// spliced into SQL text.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;

// Every row of a result, as text (NULL kept apart), read by row and column.
class Rows {
public:
    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    std::int64_t integer(std::size_t row, int column) const;
    std::string text(std::size_t row, int column) const;
    bool isNull(std::size_t row, int column) const;

    void add(std::vector<std::optional<std::string>> row) { m_rows.push_back(std::move(row)); }

private:
    std::vector<std::vector<std::optional<std::string>>> m_rows;
};

struct Result {
    Rows rows;
    std::int64_t changes = 0; // rows inserted, updated or deleted
};

// One connection to the database, used by one thread at a time (a pool hands it out).
class Connection {
public:
    virtual ~Connection() = default;
    virtual Backend backend() const = 0;
    // One statement with numbered parameters.
    virtual Result run(std::string_view sql, const std::vector<SqlValue>& params) = 0;
    // Statements without parameters, separated by semicolons.
    virtual void exec(std::string_view script) = 0;
    // True once the connection is lost; the pool then drops it instead of reusing it.
    virtual bool broken() const = 0;
    // Looks, without waiting, whether an idle connection is still usable (a server that
    // restarted has closed it); the pool makes a new one instead.
    virtual bool stillUsable() { return !broken(); }

    template<typename... Args> Result query(std::string_view sql, const Args&... args)
    {
        return run(sql, std::vector<SqlValue>{toValue(args)...});
    }

private:
    static SqlValue toValue(std::int64_t v) { return v; }
    static SqlValue toValue(int v) { return static_cast<std::int64_t>(v); }
    static SqlValue toValue(const std::string& v) { return v; }
    static SqlValue toValue(std::string_view v) { return std::string(v); }
    static SqlValue toValue(const char* v) { return std::string(v); }
    static SqlValue toValue(const std::optional<std::string>& v)
    {
        return v ? SqlValue(*v) : SqlValue(std::monostate{});
    }
};

// Where the store lives: a file path (SQLite) or a postgresql:// or postgres:// URI.
struct DatabaseLocation {
    Backend backend = Backend::Sqlite;
    std::string target; // the path or the URI

    static DatabaseLocation parse(const std::string& spec);
    // The target with any password in it replaced, for messages and logs.
    std::string display() const;
};

// SQLite: opens (and creates, private to its owner) the file. `readOnly` connections only
// read, beside the one writer, which WAL allows.
std::unique_ptr<Connection> openSqlite(const std::string& path, bool readOnly);
// PostgreSQL through libpq; the password comes from libpq's own means (the URI,
// PGPASSWORD, ~/.pgpass). Throws DatabaseUnavailable when the server cannot be reached.
std::unique_ptr<Connection> openPostgres(const std::string& uri);

// Stops statements on an SQLite connection after `budget`, returning the rows found so far.
void limitSqliteStatements(Connection& conn, std::chrono::milliseconds budget);
// Cancels statements on a PostgreSQL connection after `budget`.
void limitPostgresStatements(Connection& conn, std::chrono::milliseconds budget);

// Makes the SQLite file's folder (0700, when only the last folder is missing) and the file
// itself (0600), whatever the umask; returns a warning to print when the folder is open to
// other users.
std::string prepareSqliteFile(const std::string& path);

// A fixed number of connections made on demand; a caller waits for a free one up to
// `wait`, then gets DatabaseUnavailable. A broken connection is closed and made anew on
// the next lease, so the pool recovers by itself when the database returns.
class Pool {
public:
    using Factory = std::function<std::unique_ptr<Connection>()>;
    Pool(Factory factory, int size, std::chrono::milliseconds wait);
    ~Pool();

    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<Connection> connection)
            : m_pool(&pool), m_conn(std::move(connection))
        {
        }
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Connection& operator*() const { return *m_conn; }
        Connection* operator->() const { return m_conn.get(); }

    private:
        Pool* m_pool;
        std::unique_ptr<Connection> m_conn;
    };

    Lease lease();

private:
    void giveBack(std::unique_ptr<Connection> connection);

    Factory m_factory;
    int m_size;
    std::chrono::milliseconds m_wait;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<Connection>> m_idle;
    int m_out = 0; // leased or being made
};

// BEGIN on construction (SQLite: BEGIN IMMEDIATE, so the write lock is taken at once),
// COMMIT on commit(), ROLLBACK otherwise.
class Transaction {
public:
    explicit Transaction(Connection& conn);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& m_conn;
    bool m_done = false;
};

// The numbered schema migrations, the same on both backends: entry i moves a store from
// version i to i + 1. Never edit a released entry: append a new one.
struct Migration {
    const char* sqlite;
    const char* postgres;
};
const std::vector<Migration>& migrations();
int latestSchemaVersion();
// The store's version from the shared schema_version table (0 for an empty store).
int schemaVersion(Connection& conn);
// Brings the store to the latest version, each step in its own transaction; refuses a
// store from a newer server.
void migrate(Connection& conn);

} // namespace tolvane::server
