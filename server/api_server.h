// SPDX-License-Identifier: MIT
#pragma once

#include "server/blocking_pool.h"
#include "server/http_message.h"
#include "server/json.h"
#include "server/net_address.h"
#include "server/outbox.h"
#include "server/outcome.h"
#include "server/rate_limiter.h"
#include "server/responder.h"
#include "server/store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::server {

namespace http {
class Server;
}

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string certPath;
    std::string keyPath;
    std::string outboxDir;         // empty: sign-in by e-mailed code is off
    std::string publicUrl;         // empty: derived from the listening address
    int dailyLimit = 0;            // asks per account and day; 0: unlimited
    std::int64_t storageQuota = 0; // bytes of history per account; 0: unlimited
    bool openSignup = false;
    // Proxies whose X-Forwarded-For names the client (see clientAddress in rate_limiter.h).
    std::vector<std::string> trustedProxies;
    int maxConnections = 0; // 0: as many as the process's file limit allows, at most kMaxConnections
    int maxConnectionsPerAddress = 0; // 0: half of maxConnections
    // Host names requests may name besides the public URL's and the listening one (see
    // AllowedHosts in net_address.h).
    std::vector<std::string> allowedHosts;
};

// The HTTP(S) front of the service: the JSON account API, the ask stream and the
// account web pages, all on one listener. Connections run as coroutines on a few I/O
// threads; every store call runs on a small pool of its own.
class ApiServer {
public:
    using Request = http::Request;
    using Response = http::Response;
    template<typename T> using Checked = Outcome<T, Response>;

    static constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
    static constexpr int kListenBacklog = 4096;
    static constexpr int kMaxConnections = 10000;
    static constexpr int kStoreThreads = 16;
    // History searches get threads of their own, so however many run, the store calls of
    // other requests never queue behind them.
    static constexpr int kSearchThreads = 4;
    // An account's storage use is read from the store again after this long; in between
    // this instance adds what it stores itself.
    static constexpr std::chrono::seconds kStorageRecheck{60};

    ApiServer(Store& store, Responder& responder, ServerOptions options);
    ~ApiServer();

    // Loads the certificate and binds the listener; the port (port 0 picks a free one), or why not.
    Outcome<int, std::string> bind();
    int port() const { return m_port; }
    int maxConnections() const;
    std::string publicUrl() const;
    // Serves until stop() is called.
    void run();
    // Stops accepting; requests in progress finish. Safe from any thread.
    void stop();

private:
    using Handler = std::function<http::awaitable<Response>(Request&)>;
    struct Authed {
        User user;
        Device device;
    };
    struct Route {
        std::string method;
        std::string literal;               // the whole path, or empty when `pattern` is used
        std::optional<std::regex> pattern; // with captures for the handler
        std::string prefix;                // of every path the pattern matches: skips the regex
        Handler handler;
    };

    void routes();
    void route(const char* method, const std::string& path, Handler handler);
    void routePattern(const char* method, const std::string& pattern, Handler handler);
    // Every request: refuses a Host this server does not answer to, then dispatches it and
    // adds the headers every response carries.
    http::awaitable<Response> respond(Request& req);
    http::awaitable<Response> dispatch(Request& req);
    // The sign-in form's double-submit token: random, with this server's signature, so a
    // value the client chose (a cookie planted by a neighbouring site) is never adopted.
    std::string newLoginToken() const;
    bool isOwnLoginToken(const std::string& token) const;

    template<typename F> auto blocking(F work) { return m_pool.run(std::move(work)); }
    template<typename Start> http::awaitable<std::exception_ptr> stored(Start start);

    static std::string bearerToken(const Request& req);
    static Response unauthorized();
    http::awaitable<Checked<Authed>> bearer(const Request& req);
    // The client's address for throttling: the peer, or what a trusted proxy forwards.
    std::string clientAddress(const Request& req) const;
    static Checked<QJsonObject> body(const Request& req);
    static Response tooManyAttempts(int waitSeconds);
    // Takes an attempt in every limit before it is checked (see Store::reserveThrottle).
    http::awaitable<ThrottleReservation> reserve(std::vector<ThrottleLimit> limits);
    http::awaitable<ThrottleReservation> reserve(RateLimiter& limiter, const std::string& key);
    http::awaitable<Response> sendSession(const User& user, const QJsonObject& body);
    bool sendCodeMail(const std::string& email, const std::string& code, const std::string& purpose,
                      std::string& error);
    // True unless a browser says the request comes from a page of another site.
    bool fromOwnSite(const Request& req) const;

    http::awaitable<Response> handleConfig(Request&);
    http::awaitable<Response> handleLogin(Request&);
    http::awaitable<Response> handlePair(Request&);
    http::awaitable<Response> handleSendCode(Request&);
    http::awaitable<Response> handleVerifyCode(Request&, std::string purpose);
    http::awaitable<Response> handleSocialComplete(Request&);
    http::awaitable<Response> handleMe(Request&);
    http::awaitable<Response> handleNewPairing(Request&);
    http::awaitable<Response> handleDevices(Request&);
    http::awaitable<Response> handleRevoke(Request&);
    http::awaitable<Response> handleAsk(Request&);
    // True when the account's history has reached the storage quota (never without one).
    http::awaitable<bool> overStorageQuota(std::int64_t userId);
    void noteStored(std::int64_t userId, std::int64_t bytes);

    http::awaitable<std::optional<Store::WebSession>> webSession(const Request& req);
    Response loginForm(int status, const Request& req, const std::string& error, const std::string& email);
    http::awaitable<Response> handleWebLoginForm(Request&);
    http::awaitable<Response> handleWebLogin(Request&);
    http::awaitable<Response> handleWebLogout(Request&);
    http::awaitable<Response> handleWebApp(Request&);
    http::awaitable<Response> handleWebRevoke(Request&);
    http::awaitable<Response> handlePairPage(Request&);

    Store& m_store;
    Responder& m_responder;
    ServerOptions m_options;
    std::optional<Outbox> m_outbox;
    BlockingPool m_pool{kStoreThreads};
    BlockingPool m_searchPool{kSearchThreads};
    std::unique_ptr<http::Server> m_http;
    int m_port = 0;
    AllowedHosts m_allowedHosts{{}};
    struct StorageUse {
        std::int64_t bytes = 0;
        std::chrono::steady_clock::time_point read;
    };
    std::mutex m_storageMutex;
    std::unordered_map<std::int64_t, StorageUse> m_storageUse;
    std::string m_loginKey;

    // Failed guesses; successes are not counted. Kept in the store, shared by every instance.
    LoginThrottle m_login{m_store};
    RateLimiter m_guessByAddress{m_store, "guess", 20, std::chrono::minutes(15)};
    // Code e-mails sent, per address and per recipient.
    RateLimiter m_mailByAddress{m_store, "mail-ip", 20, std::chrono::minutes(60)};
    RateLimiter m_mailByAccount{m_store, "mail-to", 5, std::chrono::minutes(15)};

    std::vector<Route> m_routes;
};

} // namespace tolvane::server
