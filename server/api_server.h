// SPDX-License-Identifier: MIT
#pragma once

#include "server/json.h"
#include "server/outbox.h"
#include "server/rate_limiter.h"
#include "server/responder.h"
#include "server/store.h"

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace tolvane::server {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string certPath;
    std::string keyPath;
    std::string outboxDir; // empty: sign-in by e-mailed code is off
    std::string publicUrl; // empty: derived from the listening address
    int dailyLimit = 0;    // asks per account and day; 0: unlimited
    bool openSignup = false;
    // Proxies whose X-Forwarded-For names the client (see clientAddress in rate_limiter.h).
    std::vector<std::string> trustedProxies;
};

// The HTTP(S) front of the service: the JSON account API, the ask stream and the
// account web pages, all on one listener.
class ApiServer {
public:
    static constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
    static constexpr int kWorkerThreads = 96;
    static constexpr int kListenBacklog = 512;

    ApiServer(Store& store, Responder& responder, ServerOptions options);
    ~ApiServer();

    // Binds the listener; on failure returns false with `error` set. Port 0 picks a free port.
    bool bind(std::string& error);
    int port() const { return m_port; }
    std::string publicUrl() const;
    // Serves until stop() is called.
    bool run();
    void stop();

private:
    using Req = httplib::Request;
    using Res = httplib::Response;
    struct Authed {
        User user;
        Device device;
    };

    void routes();
    void route(const char* method, const std::string& pattern, std::function<void(const Req&, Res&)> handler);
    std::optional<Authed> bearer(const Req& req, Res& res);
    std::optional<QJsonObject> body(const Req& req, Res& res);
    std::string clientAddress(const Req& req) const;
    bool throttled(RateLimiter& limiter, const std::vector<std::string>& keys, Res& res);
    void sendSession(Res& res, const User& user, const QJsonObject& body);
    bool sendCodeMail(const std::string& email, const std::string& code, const std::string& purpose,
                      std::string& error);

    void handleConfig(const Req&, Res&);
    void handleLogin(const Req&, Res&);
    void handlePair(const Req&, Res&);
    void handleSendCode(const Req&, Res&);
    void handleVerifyCode(const Req&, Res&, const std::string& purpose);
    void handleSocialComplete(const Req&, Res&);
    void handleMe(const Req&, Res&);
    void handleNewPairing(const Req&, Res&);
    void handleDevices(const Req&, Res&);
    void handleRevoke(const Req&, Res&);
    void handleAsk(const Req&, Res&);

    std::optional<Store::WebSession> webSession(const Req& req);
    void handleWebLoginForm(const Req&, Res&);
    void handleWebLogin(const Req&, Res&);
    void handleWebLogout(const Req&, Res&);
    void handleWebApp(const Req&, Res&);
    void handleWebRevoke(const Req&, Res&);
    void handlePairPage(const Req&, Res&);

    Store& m_store;
    Responder& m_responder;
    ServerOptions m_options;
    std::optional<Outbox> m_outbox;
    std::unique_ptr<httplib::Server> m_http;
    int m_port = 0;
    int m_listenSocket = -1;

    // Failed guesses; successes are not counted. Kept in the store, shared by every instance.
    LoginThrottle m_login{m_store};
    RateLimiter m_guessByAddress{m_store, "guess", 20, std::chrono::minutes(15)};
    // Code e-mails sent, per address and per recipient.
    RateLimiter m_mailByAddress{m_store, "mail-ip", 20, std::chrono::minutes(60)};
    RateLimiter m_mailByAccount{m_store, "mail-to", 5, std::chrono::minutes(15)};

    struct Route {
        std::string method;
        std::regex pattern;
    };
    std::vector<Route> m_routes;
};

} // namespace tolvane::server
