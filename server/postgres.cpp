// SPDX-License-Identifier: MIT
// The PostgreSQL connection: libpq with statements prepared once per connection and every
// value sent as a text parameter.
#include "server/database.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <poll.h>
#include <unordered_map>

namespace tolvane::server {

namespace {

constexpr const char* kConnectTimeoutSeconds = "5";

void ignoreNotice(void*, const char*)
{
}

class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(const std::string& uri)
    {
        // The URI comes last so that its own settings win over these defaults.
        const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {kConnectTimeoutSeconds, "tolvane-server", uri.c_str(), nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (!m_conn)
            throw DatabaseUnavailable("cannot connect to PostgreSQL: out of memory");
        if (PQstatus(m_conn) != CONNECTION_OK) {
            std::string message = "cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(m_conn));
            PQfinish(m_conn);
            m_conn = nullptr;
            throw DatabaseUnavailable(message);
        }
        PQsetNoticeProcessor(m_conn, ignoreNotice, nullptr);
    }
    ~PostgresConnection() override { PQfinish(m_conn); }

    Backend backend() const override { return Backend::Postgres; }
    bool broken() const override { return m_broken || PQstatus(m_conn) != CONNECTION_OK; }
    bool stillUsable() override
    {
        if (broken())
            return false;
        // An idle connection has nothing to read unless the server wrote on its own, and
        // the one thing it writes unasked here is why it closes the connection (a restart,
        // a shutdown, an administrator's pg_terminate_backend), followed by the end of the
        // stream. Reading that notice alone (PQconsumeInput) leaves the status good until
        // the next query fails, so any unasked input retires the connection.
        pollfd p{PQsocket(m_conn), POLLIN, 0};
        if (p.fd < 0 || ::poll(&p, 1, 0) != 0)
            m_broken = true;
        return !m_broken;
    }

    Result run(std::string_view sql, const std::vector<SqlValue>& params) override
    {
        const std::string& name = prepared(sql, static_cast<int>(params.size()));
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (const auto* n = std::get_if<std::int64_t>(&params[i]))
                texts[i] = std::to_string(*n);
            else if (const auto* s = std::get_if<std::string>(&params[i]))
                texts[i] = *s;
            else
                continue;
            values[i] = texts[i].c_str();
        }
        PGresult* res = PQexecPrepared(m_conn, name.c_str(), static_cast<int>(params.size()), values.data(),
                                       nullptr, nullptr, 0);
        return take(res);
    }

    void exec(std::string_view script) override
    {
        const std::string text(script);
        take(PQexec(m_conn, text.c_str()));
    }

private:
    static std::string trimmed(const char* message)
    {
        std::string s = message ? message : "";
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    const std::string& prepared(std::string_view sql, int parameters)
    {
        const std::string key(sql);
        if (auto it = m_prepared.find(key); it != m_prepared.end())
            return it->second;
        const std::string name = "s" + std::to_string(m_prepared.size() + 1);
        take(PQprepare(m_conn, name.c_str(), key.c_str(), parameters, nullptr));
        return m_prepared.emplace(key, name).first->second;
    }

    Result take(PGresult* res)
    {
        const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
            const std::string code = state ? state : "";
            std::string message = trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(m_conn));
            if (message.empty())
                message = trimmed(PQerrorMessage(m_conn));
            PQclear(res);
            // Class 08 is a lost connection; 57P01-57P03 a server shutting down or starting.
            const bool gone = PQstatus(m_conn) != CONNECTION_OK || code.rfind("08", 0) == 0 ||
                code == "57P01" || code == "57P02" || code == "57P03";
            if (gone) {
                m_broken = true;
                throw DatabaseUnavailable("PostgreSQL connection lost: " + message);
            }
            if (code == "57014")
                throw DatabaseUnavailable("statement timed out: " + message);
            // 53100 disk_full; 53200 out of memory, 53300 too many connections
            if (code == "53100")
                throw StorageFull("no room to write: " + message);
            throw DatabaseError(message);
        }
        Result result;
        const int rows = PQntuples(res);
        const int columns = PQnfields(res);
        for (int r = 0; r < rows; ++r) {
            std::vector<std::optional<std::string>> row(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                if (!PQgetisnull(res, r, c))
                    row[static_cast<std::size_t>(c)] =
                        std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
            result.rows.add(std::move(row));
        }
        const char* tuples = PQcmdTuples(res);
        result.changes = tuples && *tuples ? std::atoll(tuples) : 0;
        PQclear(res);
        return result;
    }

    PGconn* m_conn = nullptr;
    bool m_broken = false;
    std::unordered_map<std::string, std::string> m_prepared;
};

} // namespace

std::unique_ptr<Connection> openPostgres(const std::string& uri)
{
    return std::make_unique<PostgresConnection>(uri);
}

void limitPostgresStatements(Connection& conn, std::chrono::milliseconds budget)
{
    conn.exec("SET statement_timeout = " + std::to_string(budget.count()));
}

} // namespace tolvane::server
