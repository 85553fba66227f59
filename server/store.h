// SPDX-License-Identifier: MIT
#pragma once

#include "server/database.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::server {

struct User {
    std::int64_t id = 0;
    std::string email;
    std::string plan;
    std::string role;
    bool hasPassword = false;
};

struct Device {
    std::int64_t id = 0;
    std::int64_t userId = 0;
    std::string name;
    std::string platform;
    std::string client;
    std::int64_t created = 0;
    std::int64_t lastSeen = 0;
};

struct AskRecord {
    std::int64_t id = 0;
    std::int64_t created = 0;
    std::string request;
    std::string app;
    std::string answer;
    std::string route;
    std::int64_t durationMs = 0;
};

enum class CodeCheck { Ok, Wrong, Missing, Expired, TooManyAttempts };

// All persistent state of the server. Every method is safe to call from any thread;
// one connection is shared behind a mutex (SQLite serialises writers anyway).
class Store {
public:
    static constexpr int kPairingSeconds = 600;
    static constexpr int kEmailCodeSeconds = 600;
    static constexpr int kEmailCodeAttempts = 5;
    static constexpr int kWebSessionSeconds = 7 * 24 * 3600;
    static constexpr int kSocialTicketSeconds = 900;
    static constexpr int kLastSeenResolution = 60;

    explicit Store(const std::string& path);

    // Accounts.
    std::optional<User> userByEmail(const std::string& email);
    std::optional<User> userById(std::int64_t id);
    // Verifies the password in constant work whether or not the account exists.
    std::optional<User> checkPassword(const std::string& email, const std::string& password);
    // Fails (nullopt) when the e-mail is taken.
    std::optional<User> addUser(const std::string& email, const std::optional<std::string>& passwordHash,
                                const std::string& plan, const std::string& role);
    void setPassword(std::int64_t userId, const std::string& passwordHash);

    // Devices and their bearer tokens; the token is returned once and stored only hashed.
    std::string addDevice(std::int64_t userId, const std::string& name, const std::string& platform,
                          const std::string& client, std::int64_t* deviceId = nullptr);
    std::optional<std::pair<User, Device>> authenticate(const std::string& token);
    std::vector<Device> devices(std::int64_t userId);
    bool revokeDevice(std::int64_t userId, std::int64_t deviceId);

    // Pairing codes: single use, `kPairingSeconds` long.
    std::string addPairingCode(std::int64_t userId);
    std::optional<std::int64_t> consumePairingCode(const std::string& code);

    // E-mailed one-time codes; a new code replaces earlier unused ones for the same address.
    std::string addEmailCode(const std::string& email, const std::string& purpose);
    CodeCheck checkEmailCode(const std::string& email, const std::string& purpose, const std::string& code);

    // Invites (printed by the administrator, consumed by a social sign-up).
    std::string addInvite();
    // Consumes the invite and creates the account in one transaction; nullopt when the
    // invite is unknown or already used, or the e-mail is taken.
    std::optional<User> signUpWithInvite(const std::string& invite, const std::string& email);
    std::string addSocialTicket(const std::string& email);
    std::optional<std::string> socialTicketEmail(const std::string& ticket);
    void removeSocialTicket(const std::string& ticket);

    // Browser sessions for the account pages.
    struct WebSession {
        User user;
        std::string csrf;
    };
    std::pair<std::string, std::string> addWebSession(std::int64_t userId); // token, csrf token
    std::optional<WebSession> webSession(const std::string& token);
    void removeWebSession(const std::string& token);

    // Ask history. beginAsk reserves today's slot atomically, so concurrent asks cannot
    // exceed the daily limit (0 = no limit); nullopt means the limit is reached.
    std::optional<std::int64_t> beginAsk(std::int64_t userId, std::int64_t deviceId,
                                         const std::string& request, const std::optional<std::string>& app,
                                         int dailyLimit);
    void finishAsk(std::int64_t askId, const std::string& answer, const std::string& route,
                   std::int64_t durationMs);
    std::vector<AskRecord> history(std::int64_t userId, const std::string& search, int limit);
    int asksToday(std::int64_t userId);

    int schemaVersion();

    static std::string today();

private:
    static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
    std::optional<User> userWhere(const char* sql, const std::string& key, std::int64_t id);

    std::mutex m_mutex;
    Database m_db;
    std::string m_dummyHash;
};

// Canonical form of a typed pairing or invite code: upper case, spaces and dashes removed.
std::string normalizeCode(const std::string& code);

} // namespace tolvane::server
