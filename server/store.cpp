// SPDX-License-Identifier: MIT
#include "server/store.h"

#include "server/crypto.h"

#include <cctype>

namespace tolvane::server {

namespace {

constexpr const char* kUserColumns = "SELECT id, email, plan, role, password_hash IS NOT NULL FROM users ";

User readUser(const Statement& st)
{
    return User{st.columnInt(0), st.columnText(1), st.columnText(2), st.columnText(3), st.columnInt(4) != 0};
}

// Account data is synced to disk on every commit. History rows are written twice per ask,
// on its hot path, so they skip the sync: after a power cut the last few asks may be missing
// from the history, never an account, device or code. The next synced commit covers them.
class HistoryDurability {
public:
    explicit HistoryDurability(Database& db) : m_db(db) { m_db.exec("PRAGMA synchronous=NORMAL"); }
    ~HistoryDurability()
    {
        try {
            m_db.exec("PRAGMA synchronous=FULL");
        } catch (...) {
        }
    }

private:
    Database& m_db;
};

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

Store::Store(const std::string& path) : m_db(path)
{
    // Checked against when an e-mail is unknown, so a wrong address costs as much as a wrong password.
    m_dummyHash = hashPassword(newToken());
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

int Store::schemaVersion()
{
    std::lock_guard lock(m_mutex);
    return m_db.schemaVersion();
}

std::optional<User> Store::userWhere(const char* where, const std::string& key, std::int64_t id)
{
    auto st = m_db.prepare(std::string(kUserColumns) + where);
    if (key.empty())
        st.bind(1, id);
    else
        st.bind(1, key);
    if (!st.step())
        return std::nullopt;
    return readUser(st);
}

std::optional<User> Store::userByEmail(const std::string& email)
{
    std::lock_guard lock(m_mutex);
    if (email.empty())
        return std::nullopt;
    return userWhere("WHERE email = ?", email, 0);
}

std::optional<User> Store::userById(std::int64_t id)
{
    std::lock_guard lock(m_mutex);
    return userWhere("WHERE id = ?", {}, id);
}

std::optional<User> Store::checkPassword(const std::string& email, const std::string& password)
{
    std::optional<User> user;
    std::string hash;
    {
        std::lock_guard lock(m_mutex);
        auto st =
            m_db.prepare("SELECT id, email, plan, role, password_hash IS NOT NULL, password_hash FROM users "
                         "WHERE email = ?");
        st.bind(1, email);
        if (st.step()) {
            user = readUser(st);
            hash = st.columnText(5);
        }
    }
    // The hash runs outside the lock: it takes tens of milliseconds by design.
    const bool ok = verifyPassword(password, hash.empty() ? m_dummyHash : hash);
    if (!user || hash.empty() || !ok)
        return std::nullopt;
    return user;
}

std::optional<User> Store::addUser(const std::string& email, const std::optional<std::string>& passwordHash,
                                   const std::string& plan, const std::string& role)
{
    std::lock_guard lock(m_mutex);
    auto st =
        m_db.prepare("INSERT INTO users(email, password_hash, plan, role, created) VALUES(?, ?, ?, ?, ?) "
                     "ON CONFLICT(email) DO NOTHING");
    st.bindAll(email, passwordHash, plan, role, now()).run();
    if (m_db.changes() == 0)
        return std::nullopt;
    return User{m_db.lastInsertId(), email, plan, role, passwordHash.has_value()};
}

void Store::setPassword(std::int64_t userId, const std::string& passwordHash)
{
    std::lock_guard lock(m_mutex);
    m_db.prepare("UPDATE users SET password_hash = ? WHERE id = ?").bindAll(passwordHash, userId).run();
}

std::string Store::addDevice(std::int64_t userId, const std::string& name, const std::string& platform,
                             const std::string& client, std::int64_t* deviceId)
{
    const std::string token = newToken();
    std::lock_guard lock(m_mutex);
    m_db.prepare("INSERT INTO devices(user_id, name, platform, client, token_hash, created, last_seen) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?)")
        .bindAll(userId, name, platform, client, sha256Hex(token), now(), now())
        .run();
    if (deviceId)
        *deviceId = m_db.lastInsertId();
    return token;
}

std::optional<std::pair<User, Device>> Store::authenticate(const std::string& token)
{
    if (token.empty())
        return std::nullopt;
    const std::string hash = sha256Hex(token);
    std::lock_guard lock(m_mutex);
    auto st = m_db.prepare("SELECT u.id, u.email, u.plan, u.role, u.password_hash IS NOT NULL, "
                           "d.id, d.name, d.platform, d.client, d.created, d.last_seen, d.token_hash "
                           "FROM devices d JOIN users u ON u.id = d.user_id WHERE d.token_hash = ?");
    st.bind(1, hash);
    if (!st.step())
        return std::nullopt;
    // The index lookup found the row; compare the stored hash in constant time all the same.
    if (!constantTimeEquals(st.columnText(11), hash))
        return std::nullopt;
    User user = readUser(st);
    Device device{st.columnInt(5),  user.id,         st.columnText(6), st.columnText(7),
                  st.columnText(8), st.columnInt(9), st.columnInt(10)};
    // "Last seen" is shown to the minute; writing it on every request would only cost time.
    const std::int64_t t = now();
    if (t - device.lastSeen >= kLastSeenResolution) {
        m_db.prepare("UPDATE devices SET last_seen = ? WHERE id = ?").bindAll(t, device.id).run();
        device.lastSeen = t;
    }
    return std::make_pair(user, device);
}

std::vector<Device> Store::devices(std::int64_t userId)
{
    std::lock_guard lock(m_mutex);
    auto st = m_db.prepare("SELECT id, user_id, name, platform, client, created, last_seen FROM devices "
                           "WHERE user_id = ? ORDER BY id");
    st.bind(1, userId);
    std::vector<Device> out;
    while (st.step())
        out.push_back(Device{st.columnInt(0), st.columnInt(1), st.columnText(2), st.columnText(3),
                             st.columnText(4), st.columnInt(5), st.columnInt(6)});
    return out;
}

bool Store::revokeDevice(std::int64_t userId, std::int64_t deviceId)
{
    std::lock_guard lock(m_mutex);
    m_db.prepare("DELETE FROM devices WHERE id = ? AND user_id = ?").bindAll(deviceId, userId).run();
    return m_db.changes() > 0;
}

std::string Store::addPairingCode(std::int64_t userId)
{
    std::lock_guard lock(m_mutex);
    m_db.prepare("DELETE FROM pairing_codes WHERE expires < ?").bind(1, now()).run();
    for (;;) {
        const std::string code = newPairingCode();
        auto st =
            m_db.prepare("INSERT INTO pairing_codes(code_hash, user_id, created, expires) VALUES(?, ?, ?, ?) "
                         "ON CONFLICT(code_hash) DO NOTHING");
        st.bindAll(sha256Hex(code), userId, now(), now() + kPairingSeconds).run();
        if (m_db.changes() > 0)
            return code;
    }
}

std::optional<std::int64_t> Store::consumePairingCode(const std::string& code)
{
    const std::string normalized = normalizeCode(code);
    if (normalized.empty())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    // One statement marks the code used, so two devices racing for it cannot both win.
    auto st =
        m_db.prepare("UPDATE pairing_codes SET used = 1 WHERE code_hash = ? AND used = 0 AND expires >= ? "
                     "RETURNING user_id");
    st.bindAll(sha256Hex(normalized), now());
    if (!st.step())
        return std::nullopt;
    return st.columnInt(0);
}

std::string Store::addEmailCode(const std::string& email, const std::string& purpose)
{
    const std::string code = newEmailCode();
    std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    m_db.prepare("DELETE FROM email_codes WHERE email = ? OR expires < ?").bindAll(email, now()).run();
    m_db.prepare("INSERT INTO email_codes(email, purpose, code_hash, created, expires) VALUES(?, ?, ?, ?, ?)")
        .bindAll(email, purpose, sha256Hex(code), now(), now() + kEmailCodeSeconds)
        .run();
    tx.commit();
    return code;
}

CodeCheck Store::checkEmailCode(const std::string& email, const std::string& purpose, const std::string& code)
{
    std::lock_guard lock(m_mutex);
    auto st = m_db.prepare("SELECT id, code_hash, expires, attempts FROM email_codes "
                           "WHERE email = ? AND purpose = ? AND used = 0 ORDER BY id DESC LIMIT 1");
    st.bindAll(email, purpose);
    if (!st.step())
        return CodeCheck::Missing;
    const std::int64_t id = st.columnInt(0);
    const std::string hash = st.columnText(1);
    if (st.columnInt(2) < now())
        return CodeCheck::Expired;
    if (st.columnInt(3) >= kEmailCodeAttempts)
        return CodeCheck::TooManyAttempts;
    std::string trimmed;
    for (char c : code)
        if (c != ' ' && c != '-')
            trimmed.push_back(c);
    if (!constantTimeEquals(sha256Hex(trimmed), hash)) {
        m_db.prepare("UPDATE email_codes SET attempts = attempts + 1 WHERE id = ?").bind(1, id).run();
        return CodeCheck::Wrong;
    }
    m_db.prepare("UPDATE email_codes SET used = 1 WHERE id = ?").bind(1, id).run();
    return CodeCheck::Ok;
}

std::string Store::addInvite()
{
    std::lock_guard lock(m_mutex);
    for (;;) {
        const std::string code = newInviteCode();
        m_db.prepare("INSERT INTO invites(code_hash, created) VALUES(?, ?) ON CONFLICT(code_hash) DO NOTHING")
            .bindAll(sha256Hex(normalizeCode(code)), now())
            .run();
        if (m_db.changes() > 0)
            return code;
    }
}

std::optional<User> Store::signUpWithInvite(const std::string& invite, const std::string& email)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    const std::string hash = sha256Hex(normalizeCode(invite));
    m_db.prepare("UPDATE invites SET used_at = ? WHERE code_hash = ? AND used_at IS NULL")
        .bindAll(now(), hash)
        .run();
    if (m_db.changes() == 0)
        return std::nullopt;
    m_db.prepare("INSERT INTO users(email, plan, role, created) VALUES(?, 'free', 'user', ?) "
                 "ON CONFLICT(email) DO NOTHING")
        .bindAll(email, now())
        .run();
    if (m_db.changes() == 0)
        return std::nullopt;
    const std::int64_t id = m_db.lastInsertId();
    m_db.prepare("UPDATE invites SET used_by = ? WHERE code_hash = ?").bindAll(id, hash).run();
    tx.commit();
    return User{id, email, "free", "user", false};
}

std::string Store::addSocialTicket(const std::string& email)
{
    const std::string ticket = newToken();
    std::lock_guard lock(m_mutex);
    m_db.prepare("INSERT INTO social_tickets(ticket_hash, email, created, expires) VALUES(?, ?, ?, ?)")
        .bindAll(sha256Hex(ticket), email, now(), now() + kSocialTicketSeconds)
        .run();
    return ticket;
}

std::optional<std::string> Store::socialTicketEmail(const std::string& ticket)
{
    std::lock_guard lock(m_mutex);
    auto st = m_db.prepare("SELECT email FROM social_tickets WHERE ticket_hash = ? AND expires >= ?");
    st.bindAll(sha256Hex(ticket), now());
    if (!st.step())
        return std::nullopt;
    return st.columnText(0);
}

void Store::removeSocialTicket(const std::string& ticket)
{
    std::lock_guard lock(m_mutex);
    m_db.prepare("DELETE FROM social_tickets WHERE ticket_hash = ? OR expires < ?")
        .bindAll(sha256Hex(ticket), now())
        .run();
}

std::pair<std::string, std::string> Store::addWebSession(std::int64_t userId)
{
    const std::string token = newToken();
    const std::string csrf = newToken();
    std::lock_guard lock(m_mutex);
    m_db.prepare("DELETE FROM web_sessions WHERE expires < ?").bind(1, now()).run();
    m_db.prepare(
            "INSERT INTO web_sessions(token_hash, user_id, csrf, created, expires) VALUES(?, ?, ?, ?, ?)")
        .bindAll(sha256Hex(token), userId, csrf, now(), now() + kWebSessionSeconds)
        .run();
    return {token, csrf};
}

std::optional<Store::WebSession> Store::webSession(const std::string& token)
{
    if (token.empty())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    auto st = m_db.prepare("SELECT u.id, u.email, u.plan, u.role, u.password_hash IS NOT NULL, s.csrf "
                           "FROM web_sessions s JOIN users u ON u.id = s.user_id "
                           "WHERE s.token_hash = ? AND s.expires >= ?");
    st.bindAll(sha256Hex(token), now());
    if (!st.step())
        return std::nullopt;
    return WebSession{readUser(st), st.columnText(5)};
}

void Store::removeWebSession(const std::string& token)
{
    std::lock_guard lock(m_mutex);
    m_db.prepare("DELETE FROM web_sessions WHERE token_hash = ?").bind(1, sha256Hex(token)).run();
}

std::optional<std::int64_t> Store::beginAsk(std::int64_t userId, std::int64_t deviceId,
                                            const std::string& request, const std::optional<std::string>& app,
                                            int dailyLimit)
{
    const std::string day = today();
    std::lock_guard lock(m_mutex);
    HistoryDurability relaxed(m_db);
    Transaction tx(m_db);
    if (dailyLimit > 0) {
        auto count = m_db.prepare("SELECT COUNT(*) FROM asks WHERE user_id = ? AND day = ?");
        count.bindAll(userId, day);
        if (count.step() && count.columnInt(0) >= dailyLimit)
            return std::nullopt;
    }
    m_db.prepare("INSERT INTO asks(user_id, device_id, created, day, request, app) VALUES(?, ?, ?, ?, ?, ?)")
        .bindAll(userId, deviceId, now(), day, request, app)
        .run();
    const std::int64_t id = m_db.lastInsertId();
    tx.commit();
    return id;
}

void Store::finishAsk(std::int64_t askId, const std::string& answer, const std::string& route,
                      std::int64_t durationMs)
{
    std::lock_guard lock(m_mutex);
    HistoryDurability relaxed(m_db);
    m_db.prepare("UPDATE asks SET answer = ?, route = ?, duration_ms = ? WHERE id = ?")
        .bindAll(answer, route, durationMs, askId)
        .run();
}

std::vector<AskRecord> Store::history(std::int64_t userId, const std::string& search, int limit)
{
    std::lock_guard lock(m_mutex);
    // The search text is a LIKE pattern argument; its own % and _ are escaped so they match literally.
    std::string pattern = "%";
    for (char c : search) {
        if (c == '%' || c == '_' || c == '\\')
            pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern.push_back('%');
    auto st =
        m_db.prepare("SELECT id, created, request, COALESCE(app, ''), answer, route, duration_ms FROM asks "
                     "WHERE user_id = ? AND (request LIKE ?2 ESCAPE '\\' OR answer LIKE ?2 ESCAPE '\\') "
                     "ORDER BY created DESC, id DESC LIMIT ?3");
    st.bind(1, userId).bind(2, pattern).bind(3, limit);
    std::vector<AskRecord> out;
    while (st.step())
        out.push_back(AskRecord{st.columnInt(0), st.columnInt(1), st.columnText(2), st.columnText(3),
                                st.columnText(4), st.columnText(5), st.columnInt(6)});
    return out;
}

int Store::asksToday(std::int64_t userId)
{
    std::lock_guard lock(m_mutex);
    auto st = m_db.prepare("SELECT COUNT(*) FROM asks WHERE user_id = ? AND day = ?");
    st.bindAll(userId, today());
    return st.step() ? static_cast<int>(st.columnInt(0)) : 0;
}

} // namespace tolvane::server
