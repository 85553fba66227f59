// SPDX-License-Identifier: MIT
#pragma once

#include "server/database.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A finished ask for the history: a new row, or the one beginAsk reserved.
struct AnsweredAsk {
    std::optional<std::int64_t> reservedId;
    std::int64_t userId = 0;
    std::int64_t deviceId = 0;
    std::int64_t created = 0;
    std::string request;
    std::optional<std::string> app;
    std::string answer;
    std::string route;
    std::int64_t durationMs = 0;
};

enum class CodeCheck { Ok, Wrong, Missing, Expired, TooManyAttempts };

// Events of one throttle bucket inside its window.
struct ThrottleWindow {
    int count = 0;
    std::int64_t oldest = 0; // Unix seconds; 0 when count is 0
    std::int64_t newest = 0;
};

// One limit an attempt must pass: fewer than `maxEvents` events in `bucket` within the last
// `windowSeconds`. A limit with maxEvents 0 only counts: its event is taken but never refuses.
struct ThrottleLimit {
    std::string bucket;
    int windowSeconds = 0;
    int maxEvents = 0;
};

// Reads throttle buckets inside a reservation's transaction, for rules other than a plain
// count (a delay that grows with the failures).
class ThrottleView {
public:
    virtual ~ThrottleView() = default;
    virtual ThrottleWindow window(const std::string& bucket, int windowSeconds) = 0;
};

// The outcome of Store::reserveThrottle: a ticket for the events taken, or how long to wait.
struct ThrottleReservation {
    int wait = 0;       // seconds; 0 when the attempt may go ahead
    std::string ticket; // names the events taken; empty when refused
    bool granted() const { return wait == 0; }
};

// All persistent state of the server, in one SQLite file or one PostgreSQL database that
// several instances share. Every method is safe to call from any thread. Writes go through
// the writer pool (one connection on SQLite, which serialises writers anyway); reads such
// as `me` and device lists use their own connections, and history searches a small pool of
// their own, so a slow search never holds up another account's requests. Methods throw
// DatabaseUnavailable while the database cannot be reached.
class Store {
public:
    static constexpr int kPairingSeconds = 600;
    static constexpr int kEmailCodeSeconds = 600;
    static constexpr int kEmailCodeAttempts = 5;
    static constexpr int kWebSessionSeconds = 7 * 24 * 3600;
    static constexpr int kSocialTicketSeconds = 900;
    static constexpr int kLastSeenResolution = 60;

    // A file path (SQLite) or a postgresql:// URI. Throws DatabaseError, with the location
    // and the reason, when the store cannot be opened, migrated or written.
    explicit Store(const std::string& location);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Backend backend() const { return m_location.backend; }
    // A warning to print at start-up (a database folder others can read), or empty.
    const std::string& warning() const { return m_warning; }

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
    // `onEventLoop`: called from a thread that serves connections, which must not wait for a
    // connection another call holds; SQLite reads then use connections of their own.
    std::optional<std::pair<User, Device>> authenticate(const std::string& token, bool onEventLoop = false);
    // True when reads are local and quick enough to run on an event-loop thread (SQLite).
    bool readsInline() const { return m_loopRead != nullptr; }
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
    // Stores an answered ask through the writer, which commits the asks that came in together
    // in one transaction, synced to disk, and then calls `done` (on its own thread) with
    // nothing or the failure; StorageFull when there was no room.
    using WriteDone = std::function<void(std::exception_ptr)>;
    void saveAsk(AnsweredAsk ask, WriteDone done);
    // Whether the last write found no room; cleared by the next write that succeeds.
    bool storageFull() const { return m_storageFull; }
    // A small write through the writer, to learn whether there is room again.
    void probeRoom(WriteDone done);
    std::vector<AskRecord> history(std::int64_t userId, const std::string& search, int limit);
    int asksToday(std::int64_t userId);
    // Bytes of request and answer text the account's history holds (its storage use).
    std::int64_t storedBytes(std::int64_t userId);
    // Moves answered asks into the SQLite search index now (the store does it every
    // kIndexInterval by itself); nothing to do on PostgreSQL.
    void indexPendingSearches();
    // Whether answered asks wait for the search index (asked of a reader, not the writer).
    bool searchIndexDue();

    // Throttle buckets ("login-ip:127.0.0.1", ...), shared by every instance on the store.
    ThrottleWindow throttleWindow(const std::string& bucket, int windowSeconds);
    void recordThrottle(const std::string& bucket, int windowSeconds);
    // When the bucket will hold fewer than `maxEvents` events again (Unix seconds), or 0
    // when it already does.
    std::int64_t throttleFreeAt(const std::string& bucket, int windowSeconds, int maxEvents);
    void clearThrottle(const std::string& bucket);
    // Checks every limit and, when all pass and `extraWait` (if set) says 0, takes one event
    // in each bucket, in one transaction that holds the buckets' locks: attempts sent at
    // once, to one instance or several, see each other's events, so no more of them pass
    // than the limits allow. The caller gives the events back with giveBackThrottle when
    // the attempt turns out not to count (a right password); a failed attempt keeps them.
    using ExtraWait = std::function<int(ThrottleView&)>;
    ThrottleReservation reserveThrottle(const std::vector<ThrottleLimit>& limits,
                                        const ExtraWait& extraWait = {});
    void giveBackThrottle(const std::string& ticket);

    // The random key named `name`, made by whichever instance asks first and the same for
    // every instance on the store.
    std::string serverKey(const std::string& name);

    int schemaVersion();

    static std::string today();
    static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

    // History searches stop after this long and return what they found.
    static constexpr std::chrono::milliseconds kSearchBudget{1500};
    // Searches shorter than the index's three characters scan only this many newest asks.
    static constexpr int kShortSearchScan = 5000;
    static constexpr std::chrono::milliseconds kIndexInterval{500};
    // An ask without an answer this long after it began is indexed as it is.
    static constexpr int kUnansweredIndexSeconds = 3600;

private:
    std::optional<User> userWhere(Connection& conn, const std::string& where, const SqlValue& key);

    struct WriteJob {
        enum class Kind { Ask, Touch, Probe, Index } kind;
        AnsweredAsk ask;
        std::int64_t deviceId = 0; // Touch
        std::int64_t at = 0;
        WriteDone done;
    };
    void queue(WriteJob job);
    void writerLoop();
    void writeBatch(std::vector<WriteJob>& batch);
    void runJob(Connection& conn, const WriteJob& job);
    std::int64_t indexBatch(Connection& conn);
    std::string emailIs(int parameter) const;
    void sweepThrottle(Connection& conn, const std::string& bucket, std::int64_t t);

    DatabaseLocation m_location;
    std::string m_warning;
    std::unique_ptr<Pool> m_write;
    std::unique_ptr<Pool> m_read; // SQLite only; PostgreSQL reads from the writer pool
    std::unique_ptr<Pool> m_search;
    std::unique_ptr<Pool> m_loopRead; // SQLite only: reads made on event-loop threads
    std::string m_dummyHash;
    std::atomic<unsigned> m_throttleWrites{0};

    std::mutex m_indexerMutex;
    std::condition_variable m_indexerWake;
    bool m_stopping = false;
    std::thread m_indexer;

    std::mutex m_queueMutex;
    std::condition_variable m_queueWake;
    std::vector<WriteJob> m_queue;
    bool m_writerStopping = false;
    std::atomic<bool> m_storageFull{false};
    std::atomic<bool> m_indexQueued{false};
    std::thread m_writer;
};

// Canonical form of a typed pairing or invite code: upper case, spaces and dashes removed.
std::string normalizeCode(const std::string& code);

} // namespace tolvane::server
