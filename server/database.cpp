// SPDX-License-Identifier: MIT
#include "server/database.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace tolvane::server {

namespace {

// Both schemas say the same thing in each backend's words: SQLite's NOCASE e-mails are
// PostgreSQL's unique lower(email); INTEGER PRIMARY KEY is BIGSERIAL; FTS5 trigrams are a
// GIN full-text index.
const std::vector<Migration> kMigrations = {
    {R"sql(
CREATE TABLE users(
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash TEXT,
    plan TEXT NOT NULL DEFAULT 'free',
    role TEXT NOT NULL DEFAULT 'user',
    created INTEGER NOT NULL
);
CREATE TABLE devices(
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    client TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    created INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE INDEX devices_user ON devices(user_id);
CREATE TABLE pairing_codes(
    code_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created INTEGER NOT NULL,
    expires INTEGER NOT NULL,
    used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE email_codes(
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL COLLATE NOCASE,
    purpose TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    created INTEGER NOT NULL,
    expires INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    used INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX email_codes_email ON email_codes(email);
CREATE TABLE invites(
    code_hash TEXT PRIMARY KEY,
    created INTEGER NOT NULL,
    used_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
    used_at INTEGER
);
CREATE TABLE social_tickets(
    ticket_hash TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    created INTEGER NOT NULL,
    expires INTEGER NOT NULL
);
CREATE TABLE web_sessions(
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    csrf TEXT NOT NULL,
    created INTEGER NOT NULL,
    expires INTEGER NOT NULL
);
CREATE TABLE asks(
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id INTEGER,
    created INTEGER NOT NULL,
    day TEXT NOT NULL,
    request TEXT NOT NULL,
    app TEXT,
    answer TEXT NOT NULL DEFAULT '',
    route TEXT NOT NULL DEFAULT '',
    duration_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX asks_user_day ON asks(user_id, day);
CREATE INDEX asks_user_created ON asks(user_id, created);
)sql",
     R"sql(
CREATE TABLE users(
    id BIGSERIAL PRIMARY KEY,
    email TEXT NOT NULL,
    password_hash TEXT,
    plan TEXT NOT NULL DEFAULT 'free',
    role TEXT NOT NULL DEFAULT 'user',
    created BIGINT NOT NULL
);
CREATE UNIQUE INDEX users_email ON users(lower(email));
CREATE TABLE devices(
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    client TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    created BIGINT NOT NULL,
    last_seen BIGINT NOT NULL
);
CREATE INDEX devices_user ON devices(user_id);
CREATE TABLE pairing_codes(
    code_hash TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created BIGINT NOT NULL,
    expires BIGINT NOT NULL,
    used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE email_codes(
    id BIGSERIAL PRIMARY KEY,
    email TEXT NOT NULL,
    purpose TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    created BIGINT NOT NULL,
    expires BIGINT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    used INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX email_codes_email ON email_codes(lower(email));
CREATE TABLE invites(
    code_hash TEXT PRIMARY KEY,
    created BIGINT NOT NULL,
    used_by BIGINT REFERENCES users(id) ON DELETE SET NULL,
    used_at BIGINT
);
CREATE TABLE social_tickets(
    ticket_hash TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    created BIGINT NOT NULL,
    expires BIGINT NOT NULL
);
CREATE TABLE web_sessions(
    token_hash TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    csrf TEXT NOT NULL,
    created BIGINT NOT NULL,
    expires BIGINT NOT NULL
);
CREATE TABLE asks(
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id BIGINT,
    created BIGINT NOT NULL,
    day TEXT NOT NULL,
    request TEXT NOT NULL,
    app TEXT,
    answer TEXT NOT NULL DEFAULT '',
    route TEXT NOT NULL DEFAULT '',
    duration_ms BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX asks_user_day ON asks(user_id, day);
CREATE INDEX asks_user_created ON asks(user_id, created);
)sql"},
    // History search through an index instead of a scan of the account's asks.
    {R"sql(
CREATE VIRTUAL TABLE asks_search USING fts5(request, answer, content='asks', content_rowid='id',
                                            tokenize='trigram');
INSERT INTO asks_search(asks_search) VALUES('rebuild');
CREATE TRIGGER asks_search_insert AFTER INSERT ON asks BEGIN
    INSERT INTO asks_search(rowid, request, answer) VALUES(new.id, new.request, new.answer);
END;
CREATE TRIGGER asks_search_delete AFTER DELETE ON asks BEGIN
    INSERT INTO asks_search(asks_search, rowid, request, answer) VALUES('delete', old.id, old.request, old.answer);
END;
CREATE TRIGGER asks_search_update AFTER UPDATE OF request, answer ON asks BEGIN
    INSERT INTO asks_search(asks_search, rowid, request, answer) VALUES('delete', old.id, old.request, old.answer);
    INSERT INTO asks_search(rowid, request, answer) VALUES(new.id, new.request, new.answer);
END;
)sql",
     R"sql(
CREATE INDEX asks_search ON asks USING GIN (to_tsvector('simple', request || ' ' || answer));
)sql"},
    // Throttles (failed sign-ins, code e-mails, guesses) shared by every instance.
    {R"sql(
CREATE TABLE throttle_events(
    bucket TEXT NOT NULL,
    at INTEGER NOT NULL,
    expires INTEGER NOT NULL
);
CREATE INDEX throttle_events_bucket ON throttle_events(bucket, at);
CREATE INDEX throttle_events_expires ON throttle_events(expires);
)sql",
     R"sql(
CREATE TABLE throttle_events(
    bucket TEXT NOT NULL,
    at BIGINT NOT NULL,
    expires BIGINT NOT NULL
);
CREATE INDEX throttle_events_bucket ON throttle_events(bucket, at);
CREATE INDEX throttle_events_expires ON throttle_events(expires);
)sql"},
    // History rows reach the search index in batches, off the ask's path: one FTS5 insert
    // per ask and commit halved the asks per second. An answered ask waits in search_pending
    // until the store's indexer moves it into the index (an ask is answered once); searches
    // read the waiting rows directly. PostgreSQL's GIN index batches its own updates.
    {R"sql(
DROP TRIGGER asks_search_insert;
DROP TRIGGER asks_search_update;
DROP TRIGGER asks_search_delete;
CREATE TABLE search_pending(ask_id INTEGER PRIMARY KEY);
CREATE TRIGGER asks_search_pending AFTER UPDATE OF answer ON asks BEGIN
    INSERT OR IGNORE INTO search_pending(ask_id) VALUES(new.id);
END;
CREATE TRIGGER asks_search_delete AFTER DELETE ON asks
WHEN old.id NOT IN (SELECT ask_id FROM search_pending) BEGIN
    INSERT INTO asks_search(asks_search, rowid, request, answer) VALUES('delete', old.id, old.request, old.answer);
END;
CREATE TRIGGER asks_search_pending_delete AFTER DELETE ON asks BEGIN
    DELETE FROM search_pending WHERE ask_id = old.id;
END;
)sql",
     "SELECT 1"},
    // Asks wait for the index from the start, so one whose answer never came (a server
    // stopped mid-answer) is still found; the indexer takes answered ones at once and
    // unanswered ones once they are old.
    {R"sql(
ALTER TABLE search_pending ADD COLUMN ready INTEGER NOT NULL DEFAULT 1;
DROP TRIGGER asks_search_pending;
CREATE TRIGGER asks_search_begun AFTER INSERT ON asks BEGIN
    INSERT OR IGNORE INTO search_pending(ask_id, ready) VALUES(new.id, 0);
END;
CREATE TRIGGER asks_search_answered AFTER UPDATE OF answer ON asks BEGIN
    INSERT INTO search_pending(ask_id, ready) VALUES(new.id, 1) ON CONFLICT(ask_id) DO UPDATE SET ready = 1;
END;
)sql",
     "SELECT 1"},
    // An attempt takes its throttle events before it is checked and gives them back by
    // ticket when it succeeds, so attempts sent at once cannot pass a limit together.
    {R"sql(
ALTER TABLE throttle_events ADD COLUMN ticket TEXT;
CREATE INDEX throttle_events_ticket ON throttle_events(ticket) WHERE ticket IS NOT NULL;
)sql",
     R"sql(
ALTER TABLE throttle_events ADD COLUMN ticket TEXT;
CREATE INDEX throttle_events_ticket ON throttle_events(ticket) WHERE ticket IS NOT NULL;
)sql"},
    // Keys every instance on the store signs with (the sign-in form's token).
    {R"sql(
CREATE TABLE server_keys(name TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql",
     R"sql(
CREATE TABLE server_keys(name TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql"},
};

// Serialises instances that start at the same moment on one PostgreSQL database.
constexpr std::int64_t kMigrationLockKey = 0x746f6c76616e65; // "tolvane"
constexpr int kSqliteBusyMs = 5000;

class SqliteConnection final : public Connection {
public:
    SqliteConnection(const std::string& path, bool readOnly) : m_path(path)
    {
        const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
            SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            std::string message =
                "cannot open database " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
            sqlite3_close(m_db);
            throw DatabaseError(message);
        }
        try {
            sqlite3_busy_timeout(m_db, kSqliteBusyMs);
            if (!readOnly) {
                if (sqlite3_db_readonly(m_db, "main") == 1)
                    throw DatabaseError("cannot write the database " + path + ": " + whyNotWritable(path));
                try {
                    exec("PRAGMA journal_mode=WAL");
                    exec("PRAGMA synchronous=FULL");
                } catch (const DatabaseError& e) {
                    throw DatabaseError("cannot write the database " + path + ": " + whyNotWritable(path) +
                                        " (" + e.what() + ")");
                }
            }
            exec("PRAGMA foreign_keys=ON");
        } catch (...) {
            close();
            throw;
        }
    }
    ~SqliteConnection() override { close(); }

    Backend backend() const override { return Backend::Sqlite; }
    bool broken() const override { return false; }

    Result run(std::string_view sql, const std::vector<SqlValue>& params) override
    {
        sqlite3_stmt* st = statement(sql);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string name = "$" + std::to_string(i + 1);
            const int index = sqlite3_bind_parameter_index(st, name.c_str());
            if (index == 0)
                continue;
            int rc = SQLITE_OK;
            if (const auto* n = std::get_if<std::int64_t>(&params[i]))
                rc = sqlite3_bind_int64(st, index, *n);
            else if (const auto* s = std::get_if<std::string>(&params[i]))
                rc = sqlite3_bind_text64(st, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else
                rc = sqlite3_bind_null(st, index);
            if (rc != SQLITE_OK)
                fail("bind", rc);
        }
        Result result;
        const int columns = sqlite3_column_count(st);
        for (;;) {
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                sqlite3_reset(st);
                if (rc == SQLITE_INTERRUPT && m_partialOnInterrupt)
                    return result;
                fail("step", rc);
            }
            std::vector<std::optional<std::string>> row(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_NULL)
                    continue;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                row[static_cast<std::size_t>(c)] =
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
            }
            result.rows.add(std::move(row));
        }
        result.changes = sqlite3_changes(m_db);
        sqlite3_reset(st);
        return result;
    }

    void exec(std::string_view script) override
    {
        char* error = nullptr;
        const std::string text(script);
        const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &error);
        if (rc != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errmsg(m_db);
            sqlite3_free(error);
            throwFor(rc, message);
        }
    }

    // Statements that run longer than `budget` stop and return the rows found so far.
    void limitStatements(std::chrono::milliseconds budget)
    {
        m_budget = budget;
        m_partialOnInterrupt = true;
        sqlite3_progress_handler(m_db, 1000, &SqliteConnection::progress, this);
    }

private:
    static int progress(void* self)
    {
        auto* c = static_cast<SqliteConnection*>(self);
        return std::chrono::steady_clock::now() - c->m_started > c->m_budget ? 1 : 0;
    }

    sqlite3_stmt* statement(std::string_view sql)
    {
        m_started = std::chrono::steady_clock::now();
        const std::string key(sql);
        if (auto it = m_statements.find(key); it != m_statements.end())
            return it->second;
        sqlite3_stmt* st = nullptr;
        const int rc = sqlite3_prepare_v2(m_db, key.data(), static_cast<int>(key.size()), &st, nullptr);
        if (rc != SQLITE_OK)
            fail("prepare", rc);
        m_statements.emplace(key, st);
        return st;
    }

    // Thrown as its own class: returned by value, a DatabaseUnavailable would be cut down
    // to the DatabaseError it is declared as.
    [[noreturn]] static void throwFor(int rc, const std::string& message)
    {
        const int primary = rc & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            throw DatabaseUnavailable("database is busy: " + message);
        if (primary == SQLITE_FULL)
            throw StorageFull("no room to write: " + message);
        throw DatabaseError(message);
    }

    [[noreturn]] void fail(const char* what, int rc) const
    {
        throwFor(rc, std::string(what) + ": " + sqlite3_errmsg(m_db));
    }

    static std::string whyNotWritable(const std::string& path)
    {
        if (::access(path.c_str(), W_OK) != 0)
            return std::string("the file is not writable (") + std::strerror(errno) + ")";
        const std::string folder = std::filesystem::path(path).parent_path().string();
        const std::string dir = folder.empty() ? "." : folder;
        if (::access(dir.c_str(), W_OK) != 0)
            return "its folder " + dir + " is not writable (" + std::strerror(errno) +
                "); the server keeps its -wal and -shm files there";
        return "SQLite cannot write it";
    }

    void close()
    {
        for (auto& [sql, st] : m_statements)
            sqlite3_finalize(st);
        m_statements.clear();
        sqlite3_close(m_db);
        m_db = nullptr;
    }

    std::string m_path;
    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::milliseconds m_budget{0};
    bool m_partialOnInterrupt = false;
};

std::string folderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

} // namespace

std::int64_t Rows::integer(std::size_t row, int column) const
{
    const auto& v = m_rows.at(row).at(static_cast<std::size_t>(column));
    if (!v || v->empty())
        return 0;
    if (*v == "t")
        return 1;
    if (*v == "f")
        return 0;
    return std::stoll(*v);
}

std::string Rows::text(std::size_t row, int column) const
{
    const auto& v = m_rows.at(row).at(static_cast<std::size_t>(column));
    return v ? *v : std::string();
}

bool Rows::isNull(std::size_t row, int column) const
{
    return !m_rows.at(row).at(static_cast<std::size_t>(column)).has_value();
}

DatabaseLocation DatabaseLocation::parse(const std::string& spec)
{
    if (spec.rfind("postgresql://", 0) == 0 || spec.rfind("postgres://", 0) == 0)
        return {Backend::Postgres, spec};
    return {Backend::Sqlite, spec};
}

std::string DatabaseLocation::display() const
{
    if (backend == Backend::Sqlite)
        return target;
    std::string out = target;
    // postgresql://user:secret@host/... -> postgresql://user:***@host/...
    const auto scheme = out.find("://");
    const auto at = out.find('@', scheme + 3);
    const auto slash = out.find('/', scheme + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const auto colon = out.find(':', scheme + 3);
        if (colon != std::string::npos && colon < at)
            out.replace(colon + 1, at - colon - 1, "***");
    }
    // ...?password=secret&... -> ...?password=***&...
    for (std::size_t pos = out.find("password="); pos != std::string::npos;
         pos = out.find("password=", pos + 1)) {
        const auto start = pos + 9;
        const auto end = out.find('&', start);
        out.replace(start, (end == std::string::npos ? out.size() : end) - start, "***");
    }
    return out;
}

std::string prepareSqliteFile(const std::string& path)
{
    std::string warning;
    const std::string folder = folderOf(path);
    struct stat folderStat{};
    // A missing last folder is made, private (mkdir's mode is cut by the umask: set it again).
    if (::mkdir(folder.c_str(), 0700) == 0)
        ::chmod(folder.c_str(), 0700);
    if (::stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
        throw DatabaseError("cannot open database " + path + ": the folder " + folder + " does not exist");
    if ((folderStat.st_mode & (S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH)) != 0)
        warning = "the folder " + folder +
            " is open to other users; keep the database in a folder only its owner can enter (chmod 700 " +
            folder + ")";
    // Made 0600 before SQLite sees it; SQLite gives the -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0 &&
            st.st_uid == ::geteuid())
            ::fchmod(fd, 0600);
        ::close(fd);
    } else if (errno != EACCES && errno != EROFS && errno != EPERM) {
        throw DatabaseError("cannot open database " + path + ": " + std::strerror(errno));
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        struct stat st{};
        if (::stat(side.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == ::geteuid())
            ::chmod(side.c_str(), 0600);
    }
    return warning;
}

std::unique_ptr<Connection> openSqlite(const std::string& path, bool readOnly)
{
    return std::make_unique<SqliteConnection>(path, readOnly);
}

// Used by the store for its history-search connections.
void limitSqliteStatements(Connection& conn, std::chrono::milliseconds budget)
{
    if (auto* c = dynamic_cast<SqliteConnection*>(&conn))
        c->limitStatements(budget);
}

Pool::Pool(Factory factory, int size, std::chrono::milliseconds wait)
    : m_factory(std::move(factory)), m_size(size), m_wait(wait)
{
}

Pool::~Pool() = default;

Pool::Lease::~Lease()
{
    if (m_conn)
        m_pool->giveBack(std::move(m_conn));
}

Pool::Lease Pool::lease()
{
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + m_wait;
    while (m_idle.empty() && m_out >= m_size) {
        if (m_returned.wait_until(lock, deadline) == std::cv_status::timeout && m_idle.empty() &&
            m_out >= m_size)
            throw DatabaseUnavailable("no free database connection in time");
    }
    while (!m_idle.empty()) {
        auto conn = std::move(m_idle.back());
        m_idle.pop_back();
        if (!conn->stillUsable())
            continue;
        ++m_out;
        return Lease(*this, std::move(conn));
    }
    ++m_out;
    lock.unlock();
    try {
        return Lease(*this, m_factory());
    } catch (...) {
        lock.lock();
        --m_out;
        m_returned.notify_one();
        throw;
    }
}

void Pool::giveBack(std::unique_ptr<Connection> connection)
{
    const bool keep = !connection->broken();
    if (!keep)
        connection.reset(); // closed outside the lock
    std::lock_guard lock(m_mutex);
    --m_out;
    if (keep)
        m_idle.push_back(std::move(connection));
    m_returned.notify_one();
}

Transaction::Transaction(Connection& conn) : m_conn(conn)
{
    m_conn.exec(conn.backend() == Backend::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction()
{
    if (!m_done && !m_conn.broken()) {
        try {
            m_conn.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit()
{
    m_conn.exec("COMMIT");
    m_done = true;
}

const std::vector<Migration>& migrations()
{
    return kMigrations;
}

int latestSchemaVersion()
{
    return static_cast<int>(kMigrations.size());
}

int schemaVersion(Connection& conn)
{
    const bool sqlite = conn.backend() == Backend::Sqlite;
    const Result table = conn.query(
        sqlite ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"
               : "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() "
                 "AND tablename = 'schema_version'");
    if (table.rows.integer(0, 0) > 0) {
        const Result v = conn.query("SELECT MAX(version) FROM schema_version");
        if (!v.rows.empty() && !v.rows.isNull(0, 0))
            return static_cast<int>(v.rows.integer(0, 0));
    }
    // Files from before the version table kept their version in the SQLite header.
    if (sqlite)
        return static_cast<int>(conn.query("PRAGMA user_version").rows.integer(0, 0));
    return 0;
}

void migrate(Connection& conn)
{
    const bool sqlite = conn.backend() == Backend::Sqlite;
    auto tooNew = [](int current) {
        return DatabaseError("database schema version " + std::to_string(current) +
                             " is newer than this server understands (" +
                             std::to_string(latestSchemaVersion()) + "); upgrade tolvane-server");
    };
    if (const int current = schemaVersion(conn); current > latestSchemaVersion())
        throw tooNew(current);
    else if (current == latestSchemaVersion())
        return;
    Transaction tx(conn);
    if (!sqlite)
        conn.query("SELECT pg_advisory_xact_lock($1)", kMigrationLockKey);
    // Read again under the lock: another instance may have just migrated.
    const int current = schemaVersion(conn);
    if (current > latestSchemaVersion())
        throw tooNew(current);
    conn.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
    for (int version = current; version < latestSchemaVersion(); ++version) {
        const Migration& m = kMigrations[static_cast<std::size_t>(version)];
        conn.exec(sqlite ? m.sqlite : m.postgres);
    }
    conn.exec("DELETE FROM schema_version");
    conn.query("INSERT INTO schema_version(version) VALUES($1)", latestSchemaVersion());
    if (sqlite)
        conn.exec("PRAGMA user_version=" + std::to_string(latestSchemaVersion()));
    tx.commit();
}

} // namespace tolvane::server
