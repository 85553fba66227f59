// SPDX-License-Identifier: MIT
#include "server/store_copy.h"

#include "server/database.h"

#include <sys/stat.h>

namespace tolvane::server {

namespace {

struct TableColumns {
    const char* table;
    const char* columns;
    int count;
    const char* serial; // the BIGSERIAL column whose sequence must continue after the copy
};

// Parents before children, so foreign keys hold at every row.
constexpr TableColumns kTables[] = {
    {"users", "id, email, password_hash, plan, role, created", 6, "id"},
    {"devices", "id, user_id, name, platform, client, token_hash, created, last_seen", 8, "id"},
    {"pairing_codes", "code_hash, user_id, created, expires, used", 5, nullptr},
    {"email_codes", "id, email, purpose, code_hash, created, expires, attempts, used", 8, "id"},
    {"invites", "code_hash, created, used_by, used_at", 4, nullptr},
    {"social_tickets", "ticket_hash, email, created, expires", 4, nullptr},
    {"web_sessions", "token_hash, user_id, csrf, created, expires", 5, nullptr},
    {"asks", "id, user_id, device_id, created, day, request, app, answer, route, duration_ms", 10, "id"},
    {"throttle_events", "bucket, at, expires", 3, nullptr},
};

constexpr int kBatchRows = 200;

std::int64_t countRows(Connection& conn, const char* table)
{
    return conn.query(std::string("SELECT COUNT(*) FROM ") + table).rows.integer(0, 0);
}

std::string insertSql(const TableColumns& t, std::size_t rows)
{
    std::string sql = std::string("INSERT INTO ") + t.table + "(" + t.columns + ") VALUES";
    int n = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (int c = 0; c < t.count; ++c)
            sql += (c == 0 ? "$" : ", $") + std::to_string(++n);
        sql += ")";
    }
    return sql;
}

} // namespace

CopyReport copyStore(const std::string& sqlitePath, const std::string& postgresUri,
                     const std::function<void(const std::string& table, std::int64_t rows)>& progress)
{
    struct stat st{};
    if (::stat(sqlitePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw DatabaseError("no SQLite store at " + sqlitePath);
    auto source = openSqlite(sqlitePath, false);
    migrate(*source);
    auto target = openPostgres(postgresUri);
    migrate(*target);
    for (const TableColumns& t : kTables) {
        if (const std::int64_t n = countRows(*target, t.table); n > 0)
            throw DatabaseError(std::string("the target database is not empty (") + t.table + " has " +
                                std::to_string(n) + " rows); migrate copies only into an empty database");
    }

    CopyReport report;
    {
        // The source is read in one snapshot, the target written in one transaction.
        source->exec("BEGIN");
        Transaction tx(*target);
        for (const TableColumns& t : kTables) {
            std::int64_t copied = 0;
            std::int64_t after = 0;
            const std::string select = std::string("SELECT rowid, ") + t.columns + " FROM " + t.table +
                " WHERE rowid > $1 ORDER BY rowid LIMIT " + std::to_string(kBatchRows);
            for (;;) {
                const Result batch = source->query(select, after);
                if (batch.rows.empty())
                    break;
                std::vector<SqlValue> values;
                for (std::size_t r = 0; r < batch.rows.size(); ++r) {
                    for (int c = 1; c <= t.count; ++c)
                        values.push_back(batch.rows.isNull(r, c) ? SqlValue(std::monostate{})
                                                                 : SqlValue(batch.rows.text(r, c)));
                }
                target->run(insertSql(t, batch.rows.size()), values);
                after = batch.rows.integer(batch.rows.size() - 1, 0);
                copied += static_cast<std::int64_t>(batch.rows.size());
            }
            if (t.serial)
                target->exec(std::string("SELECT setval(pg_get_serial_sequence('") + t.table + "', '" +
                             t.serial + "'), COALESCE(MAX(" + t.serial + "), 1), MAX(" + t.serial +
                             ") IS NOT NULL) FROM " + t.table);
            if (progress)
                progress(t.table, copied);
        }
        tx.commit();
        source->exec("COMMIT");
    }
    for (const TableColumns& t : kTables) {
        const std::int64_t from = countRows(*source, t.table);
        const std::int64_t to = countRows(*target, t.table);
        if (from != to)
            throw DatabaseError(std::string("row count of ") + t.table +
                                " differs after the copy: " + std::to_string(from) + " in the file, " +
                                std::to_string(to) + " in PostgreSQL");
        report.tables.push_back({t.table, to});
    }
    return report;
}

} // namespace tolvane::server
