// SPDX-License-Identifier: MIT
#include "server/store.h"

#include "server/crypto.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tolvane::server {

namespace {

constexpr const char* kUserColumns =
    "SELECT id, email, plan, role, CASE WHEN password_hash IS NULL THEN 0 ELSE 1 END FROM users ";
constexpr const char* kAskColumns = "a.id, a.created, a.request, COALESCE(a.app, ''), a.answer, a.route, "
                                    "a.duration_ms";

// As many as the HTTP layer has threads for store calls, so no read waits for a connection.
constexpr int kSqliteReaders = 16;
constexpr int kPostgresConnections = 16;
constexpr int kSearchConnections = 2;
// At least one for each thread that serves connections.
constexpr int kEventLoopReaders = 16;
// Asks committed together at the most; more wait for the next transaction.
constexpr std::size_t kMaxBatch = 512;
// Answered asks moved into the search index per transaction.
constexpr int kIndexBatch = 100;
constexpr auto kSqliteLeaseWait = std::chrono::seconds(15);
constexpr auto kPostgresLeaseWait = std::chrono::seconds(5);
// One throttle write in this many also sweeps every expired event.
constexpr unsigned kThrottleSweepEvery = 200;

User readUser(const Rows& rows, std::size_t r = 0, int first = 0)
{
    return User{rows.integer(r, first), rows.text(r, first + 1), rows.text(r, first + 2),
                rows.text(r, first + 3), rows.integer(r, first + 4) != 0};
}

AskRecord readAsk(const Rows& rows, std::size_t r)
{
    return AskRecord{rows.integer(r, 0), rows.integer(r, 1), rows.text(r, 2),   rows.text(r, 3),
                     rows.text(r, 4),    rows.text(r, 5),    rows.integer(r, 6)};
}

// Account data is synced to disk on every commit. History rows are written twice per ask,
// on its hot path, so on SQLite they skip the sync: after a power cut the last few asks may
// be missing from the history, never an account, device or code. The next synced commit
// covers them.
class HistoryDurability {
public:
    explicit HistoryDurability(Connection& conn) : m_conn(conn), m_on(conn.backend() == Backend::Sqlite)
    {
        if (m_on)
            m_conn.exec("PRAGMA synchronous=NORMAL");
    }
    ~HistoryDurability()
    {
        if (!m_on)
            return;
        try {
            m_conn.exec("PRAGMA synchronous=FULL");
        } catch (...) {
        }
    }

private:
    Connection& m_conn;
    bool m_on;
};

std::size_t utf8Length(const std::string& s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// A LIKE pattern that matches `search` literally anywhere (escape character: backslash).
std::string likePattern(const std::string& search)
{
    std::string pattern = "%";
    for (char c : search) {
        if (c == '%' || c == '_' || c == '\\')
            pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern.push_back('%');
    return pattern;
}

// The words of `search` as a PostgreSQL tsquery where each word may be the start of a
// longer one ("need" finds "needle"); empty when the search has no word characters.
std::string prefixQuery(const std::string& search)
{
    std::string query;
    std::string word;
    auto flush = [&] {
        if (word.empty())
            return;
        query += (query.empty() ? "'" : " & '") + word + "':*";
        word.clear();
    };
    for (unsigned char c : search) {
        if (std::isalnum(c) || c >= 0x80)
            word.push_back(static_cast<char>(c));
        else
            flush();
    }
    flush();
    return query;
}

} // namespace

std::string normalizeCode(const std::string& code)
{
    std::string out;
    for (unsigned char c : code) {
        if (c == ' ' || c == '-' || c == '\t')
            continue;
        out.push_back(static_cast<char>(std::toupper(c)));
    }
    return out;
}

namespace {

// Asks still streaming wait; one never answered goes in once it is old.
constexpr const char* kIndexDue = "p.ready = 1 OR (SELECT a.created FROM asks a WHERE a.id = p.ask_id) < $1";

} // namespace

Store::Store(const std::string& location) : m_location(DatabaseLocation::parse(location))
{
    if (m_location.backend == Backend::Sqlite) {
        const std::string path = m_location.target;
        m_warning = prepareSqliteFile(path);
        m_write = std::make_unique<Pool>([path] { return openSqlite(path, false); }, 1, kSqliteLeaseWait);
        {
            try {
                auto conn = m_write->lease();
                migrate(*conn);
                // Opening can succeed on a file that no write reaches (a full disk, a lock
                // held elsewhere): try one before serving.
                Transaction probe(*conn);
                // A row in and out again: an update to the same value writes no page.
                conn->exec("INSERT INTO schema_version(version) VALUES(-1); "
                           "DELETE FROM schema_version WHERE version = -1");
                probe.commit();
            } catch (const DatabaseError& e) {
                const std::string what = e.what();
                if (what.find(path) != std::string::npos)
                    throw;
                throw DatabaseError("cannot write the database " + path + ": " + what);
            }
        }
        m_read = std::make_unique<Pool>([path] { return openSqlite(path, true); }, kSqliteReaders,
                                        kSqliteLeaseWait);
        m_search = std::make_unique<Pool>(
            [path] {
                auto conn = openSqlite(path, true);
                limitSqliteStatements(*conn, kSearchBudget);
                return conn;
            },
            kSearchConnections, kSqliteLeaseWait);
        m_loopRead = std::make_unique<Pool>([path] { return openSqlite(path, true); }, kEventLoopReaders,
                                            kSqliteLeaseWait);
    } else {
        const std::string uri = m_location.target;
        m_write = std::make_unique<Pool>([uri] { return openPostgres(uri); }, kPostgresConnections,
                                         kPostgresLeaseWait);
        {
            auto conn = m_write->lease();
            migrate(*conn);
        }
        m_search = std::make_unique<Pool>(
            [uri] {
                auto conn = openPostgres(uri);
                limitPostgresStatements(*conn, kSearchBudget);
                return conn;
            },
            kSearchConnections, kPostgresLeaseWait);
    }
    m_writer = std::thread([this] { writerLoop(); });
    // Checked against when an e-mail is unknown, so a wrong address costs as much as a wrong password.
    m_dummyHash = hashPassword(newToken());
    if (m_location.backend == Backend::Sqlite)
        m_indexer = std::thread([this] {
            std::unique_lock lock(m_indexerMutex);
            while (!m_stopping) {
                m_indexerWake.wait_for(lock, kIndexInterval, [this] { return m_stopping; });
                lock.unlock();
                // The writer indexes between groups of asks, a batch at a time, so an ask
                // waits for one batch at the most; it is not held up when nothing is due.
                if (searchIndexDue() && !m_indexQueued.exchange(true))
                    queue(WriteJob{WriteJob::Kind::Index, {}, 0, 0, {}});
                lock.lock();
            }
        });
}

Store::~Store()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_writerStopping = true;
    }
    m_queueWake.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    if (m_indexer.joinable()) {
        {
            std::lock_guard lock(m_indexerMutex);
            m_stopping = true;
        }
        m_indexerWake.notify_all();
        m_indexer.join();
    }
}

bool Store::searchIndexDue()
{
    try {
        auto reader = m_read->lease();
        return reader
                   ->query(std::string("SELECT EXISTS(SELECT 1 FROM search_pending p WHERE ") + kIndexDue +
                               ")",
                           now() - kUnansweredIndexSeconds)
                   .rows.integer(0, 0) != 0;
    } catch (const DatabaseError&) {
        return true; // the writer tries, and says what failed
    }
}

void Store::indexPendingSearches()
{
    if (m_location.backend != Backend::Sqlite)
        return;
    for (;;) {
        auto conn = m_write->lease();
        if (indexBatch(*conn) < kIndexBatch)
            return;
    }
}

// One transaction of at most kIndexBatch answered asks into the search index; how many
// were due (kIndexBatch: perhaps more are).
std::int64_t Store::indexBatch(Connection& conn)
{
    const std::int64_t stale = now() - kUnansweredIndexSeconds;
    const std::string batch = std::string("SELECT p.ask_id FROM search_pending p WHERE ") + kIndexDue +
        " ORDER BY p.ask_id LIMIT " + std::to_string(kIndexBatch);
    HistoryDurability relaxed(conn);
    Transaction tx(conn);
    conn.query("INSERT INTO asks_search(rowid, request, answer) SELECT a.id, a.request, a.answer "
               "FROM asks a WHERE a.id IN (" +
                   batch + ")",
               stale);
    const std::int64_t due =
        conn.query("DELETE FROM search_pending WHERE ask_id IN (" + batch + ")", stale).changes;
    tx.commit();
    return due;
}

std::string Store::today()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

std::string Store::serverKey(const std::string& name)
{
    auto conn = m_write->lease();
    conn->query("INSERT INTO server_keys(name, value) VALUES($1, $2) ON CONFLICT DO NOTHING", name,
                newToken());
    return conn->query("SELECT value FROM server_keys WHERE name = $1", name).rows.text(0, 0);
}

int Store::schemaVersion()
{
    auto conn = m_write->lease();
    return tolvane::server::schemaVersion(*conn);
}

std::string Store::emailIs(int parameter) const
{
    const std::string p = "$" + std::to_string(parameter);
    // SQLite's column is NOCASE; PostgreSQL's unique index is on lower(email).
    return m_location.backend == Backend::Sqlite ? "email = " + p
                                                 : "lower(email) = lower(CAST(" + p + " AS TEXT))";
}

std::optional<User> Store::userWhere(Connection& conn, const std::string& where, const SqlValue& key)
{
    const Result r = conn.run(std::string(kUserColumns) + where, {key});
    if (r.rows.empty())
        return std::nullopt;
    return readUser(r.rows);
}

std::optional<User> Store::userByEmail(const std::string& email)
{
    if (email.empty())
        return std::nullopt;
    auto conn = (m_read ? m_read : m_write)->lease();
    return userWhere(*conn, "WHERE " + emailIs(1), email);
}

std::optional<User> Store::userById(std::int64_t id)
{
    auto conn = (m_read ? m_read : m_write)->lease();
    return userWhere(*conn, "WHERE id = $1", id);
}

std::optional<User> Store::checkPassword(const std::string& email, const std::string& password)
{
    std::optional<User> user;
    std::string hash;
    {
        auto conn = (m_read ? m_read : m_write)->lease();
        const Result r =
            conn->query("SELECT id, email, plan, role, CASE WHEN password_hash IS NULL THEN 0 ELSE 1 "
                        "END, password_hash FROM users WHERE " +
                            emailIs(1),
                        email);
        if (!r.rows.empty()) {
            user = readUser(r.rows);
            hash = r.rows.text(0, 5);
        }
    }
    // The hash runs with no connection held: it takes tens of milliseconds by design.
    const bool ok = verifyPassword(password, hash.empty() ? m_dummyHash : hash);
    if (!user || hash.empty() || !ok)
        return std::nullopt;
    return user;
}

std::optional<User> Store::addUser(const std::string& email, const std::optional<std::string>& passwordHash,
                                   const std::string& plan, const std::string& role)
{
    auto conn = m_write->lease();
    const Result r = conn->query("INSERT INTO users(email, password_hash, plan, role, created) "
                                 "VALUES($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING RETURNING id",
                                 email, passwordHash, plan, role, now());
    if (r.rows.empty())
        return std::nullopt;
    return User{r.rows.integer(0, 0), email, plan, role, passwordHash.has_value()};
}

void Store::setPassword(std::int64_t userId, const std::string& passwordHash)
{
    auto conn = m_write->lease();
    conn->query("UPDATE users SET password_hash = $1 WHERE id = $2", passwordHash, userId);
}

std::string Store::addDevice(std::int64_t userId, const std::string& name, const std::string& platform,
                             const std::string& client, std::int64_t* deviceId)
{
    const std::string token = newToken();
    auto conn = m_write->lease();
    const Result r = conn->query("INSERT INTO devices(user_id, name, platform, client, token_hash, created, "
                                 "last_seen) VALUES($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                                 userId, name, platform, client, sha256Hex(token), now(), now());
    if (deviceId)
        *deviceId = r.rows.integer(0, 0);
    return token;
}

std::optional<std::pair<User, Device>> Store::authenticate(const std::string& token, bool onEventLoop)
{
    if (token.empty())
        return std::nullopt;
    const std::string hash = sha256Hex(token);
    std::optional<std::pair<User, Device>> found;
    {
        auto& pool = onEventLoop && m_loopRead ? m_loopRead : m_read ? m_read : m_write;
        auto conn = pool->lease();
        const Result r = conn->query(
            "SELECT u.id, u.email, u.plan, u.role, CASE WHEN u.password_hash IS NULL THEN 0 ELSE 1 END, "
            "d.id, d.name, d.platform, d.client, d.created, d.last_seen, d.token_hash "
            "FROM devices d JOIN users u ON u.id = d.user_id WHERE d.token_hash = $1",
            hash);
        if (r.rows.empty())
            return std::nullopt;
        // The index lookup found the row; compare the stored hash in constant time all the same.
        if (!constantTimeEquals(r.rows.text(0, 11), hash))
            return std::nullopt;
        const User user = readUser(r.rows);
        found.emplace(user,
                      Device{r.rows.integer(0, 5), user.id, r.rows.text(0, 6), r.rows.text(0, 7),
                             r.rows.text(0, 8), r.rows.integer(0, 9), r.rows.integer(0, 10)});
    }
    // "Last seen" is shown to the minute; writing it on every request would only cost time.
    Device& device = found->second;
    const std::int64_t t = now();
    if (t - device.lastSeen >= kLastSeenResolution) {
        // Written by the writer in its next transaction; nobody waits for it.
        WriteJob touch{WriteJob::Kind::Touch, {}, device.id, t, {}};
        queue(std::move(touch));
        device.lastSeen = t;
    }
    return found;
}

std::vector<Device> Store::devices(std::int64_t userId)
{
    auto conn = (m_read ? m_read : m_write)->lease();
    const Result r =
        conn->query("SELECT id, user_id, name, platform, client, created, last_seen FROM devices "
                    "WHERE user_id = $1 ORDER BY id",
                    userId);
    std::vector<Device> out;
    for (std::size_t i = 0; i < r.rows.size(); ++i)
        out.push_back(Device{r.rows.integer(i, 0), r.rows.integer(i, 1), r.rows.text(i, 2), r.rows.text(i, 3),
                             r.rows.text(i, 4), r.rows.integer(i, 5), r.rows.integer(i, 6)});
    return out;
}

bool Store::revokeDevice(std::int64_t userId, std::int64_t deviceId)
{
    auto conn = m_write->lease();
    return conn->query("DELETE FROM devices WHERE id = $1 AND user_id = $2", deviceId, userId).changes > 0;
}

std::string Store::addPairingCode(std::int64_t userId)
{
    auto conn = m_write->lease();
    conn->query("DELETE FROM pairing_codes WHERE expires < $1", now());
    for (;;) {
        const std::string code = newPairingCode();
        const Result r = conn->query("INSERT INTO pairing_codes(code_hash, user_id, created, expires) "
                                     "VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING",
                                     sha256Hex(code), userId, now(), now() + kPairingSeconds);
        if (r.changes > 0)
            return code;
    }
}

std::optional<std::int64_t> Store::consumePairingCode(const std::string& code)
{
    const std::string normalized = normalizeCode(code);
    if (normalized.empty())
        return std::nullopt;
    auto conn = m_write->lease();
    // One conditional statement marks the code used, so two devices racing for it cannot
    // both win, on one instance or on several.
    const Result r =
        conn->query("UPDATE pairing_codes SET used = 1 WHERE code_hash = $1 AND used = 0 AND expires >= $2 "
                    "RETURNING user_id",
                    sha256Hex(normalized), now());
    if (r.rows.empty())
        return std::nullopt;
    return r.rows.integer(0, 0);
}

std::string Store::addEmailCode(const std::string& email, const std::string& purpose)
{
    const std::string code = newEmailCode();
    auto conn = m_write->lease();
    Transaction tx(*conn);
    conn->query("DELETE FROM email_codes WHERE " + emailIs(1) + " OR expires < $2", email, now());
    conn->query(
        "INSERT INTO email_codes(email, purpose, code_hash, created, expires) VALUES($1, $2, $3, $4, $5)",
        email, purpose, sha256Hex(code), now(), now() + kEmailCodeSeconds);
    tx.commit();
    return code;
}

CodeCheck Store::checkEmailCode(const std::string& email, const std::string& purpose, const std::string& code)
{
    auto conn = m_write->lease();
    const Result found = conn->query("SELECT id, code_hash, expires FROM email_codes WHERE " + emailIs(1) +
                                         " AND purpose = $2 AND used = 0 ORDER BY id DESC LIMIT 1",
                                     email, purpose);
    if (found.rows.empty())
        return CodeCheck::Missing;
    const std::int64_t id = found.rows.integer(0, 0);
    const std::string hash = found.rows.text(0, 1);
    if (found.rows.integer(0, 2) < now())
        return CodeCheck::Expired;
    // Every comparison first takes one of the code's attempts in a conditional update, so
    // guesses sent at once, to one instance or several, get no more than the attempts.
    const Result taken = conn->query("UPDATE email_codes SET attempts = attempts + 1 "
                                     "WHERE id = $1 AND used = 0 AND attempts < $2",
                                     id, kEmailCodeAttempts);
    if (taken.changes == 0) {
        const Result again = conn->query("SELECT used FROM email_codes WHERE id = $1", id);
        return !again.rows.empty() && again.rows.integer(0, 0) == 0 ? CodeCheck::TooManyAttempts
                                                                    : CodeCheck::Missing;
    }
    std::string trimmed;
    for (char c : code)
        if (c != ' ' && c != '-')
            trimmed.push_back(c);
    if (!constantTimeEquals(sha256Hex(trimmed), hash))
        return CodeCheck::Wrong;
    // The right code gives its attempt back; only one caller can mark it used.
    const Result used = conn->query(
        "UPDATE email_codes SET used = 1, attempts = attempts - 1 WHERE id = $1 AND used = 0", id);
    return used.changes > 0 ? CodeCheck::Ok : CodeCheck::Missing;
}

std::string Store::addInvite()
{
    auto conn = m_write->lease();
    for (;;) {
        const std::string code = newInviteCode();
        const Result r =
            conn->query("INSERT INTO invites(code_hash, created) VALUES($1, $2) ON CONFLICT DO NOTHING",
                        sha256Hex(normalizeCode(code)), now());
        if (r.changes > 0)
            return code;
    }
}

std::optional<User> Store::signUpWithInvite(const std::string& invite, const std::string& email)
{
    auto conn = m_write->lease();
    Transaction tx(*conn);
    const std::string hash = sha256Hex(normalizeCode(invite));
    if (conn->query("UPDATE invites SET used_at = $1 WHERE code_hash = $2 AND used_at IS NULL", now(), hash)
            .changes == 0)
        return std::nullopt;
    const Result added =
        conn->query("INSERT INTO users(email, plan, role, created) VALUES($1, 'free', 'user', $2) "
                    "ON CONFLICT DO NOTHING RETURNING id",
                    email, now());
    if (added.rows.empty())
        return std::nullopt;
    const std::int64_t id = added.rows.integer(0, 0);
    conn->query("UPDATE invites SET used_by = $1 WHERE code_hash = $2", id, hash);
    tx.commit();
    return User{id, email, "free", "user", false};
}

std::string Store::addSocialTicket(const std::string& email)
{
    const std::string ticket = newToken();
    auto conn = m_write->lease();
    conn->query("INSERT INTO social_tickets(ticket_hash, email, created, expires) VALUES($1, $2, $3, $4)",
                sha256Hex(ticket), email, now(), now() + kSocialTicketSeconds);
    return ticket;
}

std::optional<std::string> Store::socialTicketEmail(const std::string& ticket)
{
    auto conn = (m_read ? m_read : m_write)->lease();
    const Result r = conn->query("SELECT email FROM social_tickets WHERE ticket_hash = $1 AND expires >= $2",
                                 sha256Hex(ticket), now());
    if (r.rows.empty())
        return std::nullopt;
    return r.rows.text(0, 0);
}

void Store::removeSocialTicket(const std::string& ticket)
{
    auto conn = m_write->lease();
    conn->query("DELETE FROM social_tickets WHERE ticket_hash = $1 OR expires < $2", sha256Hex(ticket),
                now());
}

std::pair<std::string, std::string> Store::addWebSession(std::int64_t userId)
{
    const std::string token = newToken();
    const std::string csrf = newToken();
    auto conn = m_write->lease();
    conn->query("DELETE FROM web_sessions WHERE expires < $1", now());
    conn->query(
        "INSERT INTO web_sessions(token_hash, user_id, csrf, created, expires) VALUES($1, $2, $3, $4, $5)",
        sha256Hex(token), userId, csrf, now(), now() + kWebSessionSeconds);
    return {token, csrf};
}

std::optional<Store::WebSession> Store::webSession(const std::string& token)
{
    if (token.empty())
        return std::nullopt;
    auto conn = (m_read ? m_read : m_write)->lease();
    const Result r = conn->query(
        "SELECT u.id, u.email, u.plan, u.role, CASE WHEN u.password_hash IS NULL THEN 0 ELSE 1 END, "
        "s.csrf FROM web_sessions s JOIN users u ON u.id = s.user_id "
        "WHERE s.token_hash = $1 AND s.expires >= $2",
        sha256Hex(token), now());
    if (r.rows.empty())
        return std::nullopt;
    return WebSession{readUser(r.rows), r.rows.text(0, 5)};
}

void Store::removeWebSession(const std::string& token)
{
    auto conn = m_write->lease();
    conn->query("DELETE FROM web_sessions WHERE token_hash = $1", sha256Hex(token));
}

std::optional<std::int64_t> Store::beginAsk(std::int64_t userId, std::int64_t deviceId,
                                            const std::string& request, const std::optional<std::string>& app,
                                            int dailyLimit)
{
    const std::string day = today();
    auto conn = m_write->lease();
    HistoryDurability relaxed(*conn);
    constexpr const char* insert = "INSERT INTO asks(user_id, device_id, created, day, request, app) "
                                   "VALUES($1, $2, $3, $4, $5, $6) RETURNING id";
    if (dailyLimit <= 0)
        return conn->query(insert, userId, deviceId, now(), day, request, app).rows.integer(0, 0);
    // Count and insert under one lock per account (SQLite's write lock; PostgreSQL's row
    // lock on the account), so concurrent asks on any instance cannot pass the limit.
    Transaction tx(*conn);
    if (conn->backend() == Backend::Postgres)
        conn->query("SELECT id FROM users WHERE id = $1 FOR UPDATE", userId);
    const Result count =
        conn->query("SELECT COUNT(*) FROM asks WHERE user_id = $1 AND day = $2", userId, day);
    if (count.rows.integer(0, 0) >= dailyLimit)
        return std::nullopt;
    const std::int64_t id =
        conn->query(insert, userId, deviceId, now(), day, request, app).rows.integer(0, 0);
    tx.commit();
    return id;
}

void Store::finishAsk(std::int64_t askId, const std::string& answer, const std::string& route,
                      std::int64_t durationMs)
{
    auto conn = m_write->lease();
    HistoryDurability relaxed(*conn);
    conn->query("UPDATE asks SET answer = $1, route = $2, duration_ms = $3 WHERE id = $4", answer, route,
                durationMs, askId);
}

void Store::saveAsk(AnsweredAsk ask, WriteDone done)
{
    queue(WriteJob{WriteJob::Kind::Ask, std::move(ask), 0, 0, std::move(done)});
}

void Store::probeRoom(WriteDone done)
{
    queue(WriteJob{WriteJob::Kind::Probe, {}, 0, 0, std::move(done)});
}

void Store::queue(WriteJob job)
{
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(std::move(job));
    }
    m_queueWake.notify_one();
}

// Group commit: whatever queued while the last transaction was being written goes into the
// next one, so under load one sync to disk covers many asks, and each is durable before
// its caller hears of it.
void Store::writerLoop()
{
    std::vector<WriteJob> batch;
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueWake.wait(lock, [this] { return m_writerStopping || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        if (m_queue.size() <= kMaxBatch) {
            batch.swap(m_queue);
        } else {
            batch.assign(std::make_move_iterator(m_queue.begin()),
                         std::make_move_iterator(m_queue.begin() + kMaxBatch));
            m_queue.erase(m_queue.begin(), m_queue.begin() + kMaxBatch);
        }
        lock.unlock();
        const auto index = std::find_if(batch.begin(), batch.end(),
                                        [](const WriteJob& j) { return j.kind == WriteJob::Kind::Index; });
        const bool indexing = index != batch.end();
        if (indexing)
            batch.erase(index);
        if (!batch.empty())
            writeBatch(batch);
        batch.clear();
        bool more = false;
        if (indexing) {
            try {
                auto conn = m_write->lease();
                more = indexBatch(*conn) >= kIndexBatch;
            } catch (const DatabaseError& e) {
                std::fprintf(stderr, "tolvane-server: history search index not updated: %s\n", e.what());
            }
        }
        lock.lock();
        if (more && !m_writerStopping)
            m_queue.push_back(WriteJob{WriteJob::Kind::Index, {}, 0, 0, {}});
        else if (indexing)
            m_indexQueued = false;
    }
}

void Store::writeBatch(std::vector<WriteJob>& batch)
{
    std::exception_ptr failure;
    std::string why;
    bool ownFault = false;
    try {
        auto conn = m_write->lease();
        Transaction tx(*conn);
        for (const WriteJob& job : batch)
            runJob(*conn, job);
        tx.commit();
        m_storageFull = false;
    } catch (const StorageFull& e) {
        failure = std::current_exception();
        why = e.what();
        m_storageFull = true;
    } catch (const DatabaseUnavailable& e) {
        failure = std::current_exception();
        why = e.what();
    } catch (const std::exception& e) {
        failure = std::current_exception();
        why = e.what();
        ownFault = true;
    }
    if (ownFault && batch.size() > 1) {
        // A fault of one job's own: the others are written without it.
        for (WriteJob& job : batch) {
            std::vector<WriteJob> one;
            one.push_back(std::move(job));
            writeBatch(one);
        }
        return;
    }
    for (WriteJob& job : batch) {
        if (job.done)
            job.done(failure);
        else if (failure)
            std::fprintf(stderr, "tolvane-server: a device's last-seen time was not stored: %s\n",
                         why.c_str());
    }
}

void Store::runJob(Connection& conn, const WriteJob& job)
{
    switch (job.kind) {
    case WriteJob::Kind::Touch:
        conn.query("UPDATE devices SET last_seen = $1 WHERE id = $2", job.at, job.deviceId);
        return;
    case WriteJob::Kind::Probe:
        // A row in and out again: an update to the same value would write no page at all.
        conn.query("INSERT INTO schema_version(version) VALUES(-1)");
        conn.query("DELETE FROM schema_version WHERE version = -1");
        return;
    case WriteJob::Kind::Index:
    case WriteJob::Kind::Ask: break;
    }
    const AnsweredAsk& a = job.ask;
    if (a.reservedId) {
        conn.query("UPDATE asks SET answer = $1, route = $2, duration_ms = $3 WHERE id = $4", a.answer,
                   a.route, a.durationMs, *a.reservedId);
        return;
    }
    const std::int64_t id = conn.query("INSERT INTO asks(user_id, device_id, created, day, request, app, "
                                       "answer, route, duration_ms) "
                                       "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
                                       a.userId, a.deviceId, a.created, today(), a.request, a.app, a.answer,
                                       a.route, a.durationMs)
                                .rows.integer(0, 0);
    // Answered already: the search index takes it on its next round.
    if (conn.backend() == Backend::Sqlite)
        conn.query("INSERT INTO search_pending(ask_id, ready) VALUES($1, 1) "
                   "ON CONFLICT(ask_id) DO UPDATE SET ready = 1",
                   id);
}

std::vector<AskRecord> Store::history(std::int64_t userId, const std::string& search, int limit)
{
    std::vector<AskRecord> out;
    auto collect = [&](const Result& r) {
        for (std::size_t i = 0; i < r.rows.size(); ++i)
            out.push_back(readAsk(r.rows, i));
        return out;
    };
    if (search.empty()) {
        auto conn = (m_read ? m_read : m_write)->lease();
        return collect(
            conn->query(std::string("SELECT ") + kAskColumns +
                            " FROM asks a WHERE a.user_id = $1 ORDER BY a.created DESC, a.id DESC LIMIT $2",
                        userId, limit));
    }
    auto conn = m_search->lease();
    const std::string pattern = likePattern(search);
    const bool sqlite = conn->backend() == Backend::Sqlite;
    if (sqlite && utf8Length(search) >= 3) {
        // The trigram index finds the text anywhere, case-blind, as LIKE would; newest first.
        std::string phrase = "\"";
        for (char c : search)
            phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
        phrase += "\"";
        // The index and the answered asks still waiting for it, read in one snapshot. CROSS
        // JOIN keeps the short waiting list the outer loop; left to itself the planner walks
        // every ask of the account.
        conn->exec("BEGIN");
        try {
            collect(conn->query(
                std::string("SELECT ") + kAskColumns +
                    " FROM asks_search s JOIN asks a ON a.id = s.rowid "
                    "WHERE asks_search MATCH $2 AND a.user_id = $1 ORDER BY s.rowid DESC LIMIT $3",
                userId, phrase, limit));
            collect(conn->query(
                std::string("SELECT ") + kAskColumns +
                    " FROM search_pending p CROSS JOIN asks a ON a.id = p.ask_id WHERE a.user_id = $1 "
                    "AND (a.request LIKE $2 ESCAPE '\\' OR a.answer LIKE $2 ESCAPE '\\') "
                    "ORDER BY a.id DESC LIMIT $3",
                userId, pattern, limit));
        } catch (...) {
            conn->exec("COMMIT");
            throw;
        }
        conn->exec("COMMIT");
        std::sort(out.begin(), out.end(), [](const AskRecord& x, const AskRecord& y) { return x.id > y.id; });
        if (out.size() > static_cast<std::size_t>(limit))
            out.resize(static_cast<std::size_t>(limit));
        return out;
    }
    const std::string words = sqlite ? std::string() : prefixQuery(search);
    try {
        if (!words.empty())
            // Full-text index for the words, then the literal text, so both stores agree on
            // what "100%" finds.
            return collect(conn->query(
                std::string("SELECT ") + kAskColumns +
                    " FROM asks a WHERE a.user_id = $1 "
                    "AND to_tsvector('simple', a.request || ' ' || a.answer) @@ to_tsquery('simple', $2) "
                    "AND (a.request ILIKE $3 ESCAPE '\\' OR a.answer ILIKE $3 ESCAPE '\\') "
                    "ORDER BY a.created DESC, a.id DESC LIMIT $4",
                userId, words, pattern, limit));
        // Too short for the index, or no words: look through the newest asks only.
        const char* like = sqlite ? "LIKE" : "ILIKE";
        return collect(conn->query(std::string("SELECT ") + kAskColumns +
                                       " FROM (SELECT * FROM asks WHERE user_id = $1 " +
                                       "ORDER BY created DESC, id DESC LIMIT $4) a WHERE a.request " + like +
                                       " $2 ESCAPE '\\' OR a.answer " + like +
                                       " $2 ESCAPE '\\' ORDER BY a.created DESC, a.id DESC LIMIT $3",
                                   userId, pattern, limit, kShortSearchScan));
    } catch (const DatabaseUnavailable&) {
        if (!conn->broken())
            return out; // the search ran out of its time: what it found is the answer
        throw;
    }
}

int Store::asksToday(std::int64_t userId)
{
    auto conn = (m_read ? m_read : m_write)->lease();
    const Result r =
        conn->query("SELECT COUNT(*) FROM asks WHERE user_id = $1 AND day = $2", userId, today());
    return static_cast<int>(r.rows.integer(0, 0));
}

namespace {

ThrottleWindow windowOn(Connection& conn, const std::string& bucket, int windowSeconds)
{
    const Result r =
        conn.query("SELECT COUNT(*), MIN(at), MAX(at) FROM throttle_events WHERE bucket = $1 AND at > $2",
                   bucket, Store::now() - windowSeconds);
    ThrottleWindow w;
    w.count = static_cast<int>(r.rows.integer(0, 0));
    w.oldest = r.rows.integer(0, 1);
    w.newest = r.rows.integer(0, 2);
    return w;
}

std::int64_t freeAtOn(Connection& conn, const std::string& bucket, int windowSeconds, int maxEvents)
{
    // Events beyond the limit (kept by an older server that let races through) must expire too.
    const Result r = conn.query("SELECT at FROM throttle_events WHERE bucket = $1 AND at > $2 "
                                "ORDER BY at DESC LIMIT 1 OFFSET $3",
                                bucket, Store::now() - windowSeconds, maxEvents - 1);
    return r.rows.empty() ? 0 : r.rows.integer(0, 0) + windowSeconds;
}

// The advisory lock of a bucket on PostgreSQL: the first eight bytes of its SHA-256.
std::int64_t bucketLockKey(const std::string& bucket)
{
    const std::string hex = sha256Hex("throttle:" + bucket).substr(0, 16);
    return static_cast<std::int64_t>(std::stoull(hex, nullptr, 16));
}

class ConnectionThrottleView final : public ThrottleView {
public:
    explicit ConnectionThrottleView(Connection& conn) : m_conn(conn) {}
    ThrottleWindow window(const std::string& bucket, int windowSeconds) override
    {
        return windowOn(m_conn, bucket, windowSeconds);
    }

private:
    Connection& m_conn;
};

} // namespace

std::int64_t Store::storedBytes(std::int64_t userId)
{
    auto conn = (m_read ? m_read : m_write)->lease();
    const char* sql = m_location.backend == Backend::Sqlite
        ? "SELECT COALESCE(SUM(LENGTH(CAST(request AS BLOB)) + LENGTH(CAST(answer AS BLOB))), 0) FROM asks "
          "WHERE user_id = $1"
        : "SELECT COALESCE(SUM(octet_length(request) + octet_length(answer)), 0) FROM asks WHERE user_id = "
          "$1";
    return conn->query(sql, userId).rows.integer(0, 0);
}

ThrottleWindow Store::throttleWindow(const std::string& bucket, int windowSeconds)
{
    auto conn = (m_read ? m_read : m_write)->lease();
    return windowOn(*conn, bucket, windowSeconds);
}

std::int64_t Store::throttleFreeAt(const std::string& bucket, int windowSeconds, int maxEvents)
{
    auto conn = (m_read ? m_read : m_write)->lease();
    return freeAtOn(*conn, bucket, windowSeconds, maxEvents);
}

void Store::recordThrottle(const std::string& bucket, int windowSeconds)
{
    const std::int64_t t = now();
    auto conn = m_write->lease();
    conn->query("INSERT INTO throttle_events(bucket, at, expires) VALUES($1, $2, $3)", bucket, t,
                t + windowSeconds);
    sweepThrottle(*conn, bucket, t);
}

void Store::sweepThrottle(Connection& conn, const std::string& bucket, std::int64_t t)
{
    if (++m_throttleWrites % kThrottleSweepEvery == 0)
        conn.query("DELETE FROM throttle_events WHERE expires < $1", t);
    else
        conn.query("DELETE FROM throttle_events WHERE bucket = $1 AND expires < $2", bucket, t);
}

ThrottleReservation Store::reserveThrottle(const std::vector<ThrottleLimit>& limits,
                                           const ExtraWait& extraWait)
{
    const std::int64_t t = now();
    auto conn = m_write->lease();
    Transaction tx(*conn);
    // SQLite's BEGIN IMMEDIATE already serialises every writer; PostgreSQL instances take
    // the buckets' locks, in one order so two reservations never wait for each other.
    if (conn->backend() == Backend::Postgres) {
        std::vector<std::int64_t> keys;
        for (const ThrottleLimit& limit : limits)
            keys.push_back(bucketLockKey(limit.bucket));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (const std::int64_t key : keys)
            conn->query("SELECT pg_advisory_xact_lock($1)", key);
    }
    ThrottleReservation out;
    for (const ThrottleLimit& limit : limits) {
        if (limit.maxEvents <= 0)
            continue;
        if (const std::int64_t freeAt = freeAtOn(*conn, limit.bucket, limit.windowSeconds, limit.maxEvents))
            out.wait = std::max(out.wait, std::max<int>(1, static_cast<int>(freeAt - t)));
    }
    if (out.wait == 0 && extraWait) {
        ConnectionThrottleView view(*conn);
        out.wait = std::max(0, extraWait(view));
    }
    if (out.wait > 0)
        return out; // nothing was written: the transaction rolls back
    out.ticket = newToken();
    for (const ThrottleLimit& limit : limits) {
        conn->query("INSERT INTO throttle_events(bucket, at, expires, ticket) VALUES($1, $2, $3, $4)",
                    limit.bucket, t, t + limit.windowSeconds, out.ticket);
        sweepThrottle(*conn, limit.bucket, t);
    }
    tx.commit();
    return out;
}

void Store::giveBackThrottle(const std::string& ticket)
{
    if (ticket.empty())
        return;
    auto conn = m_write->lease();
    conn->query("DELETE FROM throttle_events WHERE ticket = $1", ticket);
}

void Store::clearThrottle(const std::string& bucket)
{
    auto conn = m_write->lease();
    conn->query("DELETE FROM throttle_events WHERE bucket = $1", bucket);
}

} // namespace tolvane::server
