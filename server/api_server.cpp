// SPDX-License-Identifier: MIT
#include "server/api_server.h"

#include "server/crypto.h"
#include "server/http_server.h"
#include "server/json.h"
#include "server/web_pages.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <sys/resource.h>
#include <thread>

namespace tolvane::server {

namespace net = boost::asio;
using http::awaitable;
using Response = http::Response;
using Request = http::Request;

namespace {

constexpr const char* kUnauthorized = "unauthorized";
constexpr const char* kAnswerNotStored = "The server could not save this answer. Try again in a moment.";
constexpr const char* kAnswerNoRoom = "The server has no room left to save this answer. Try again later.";
constexpr const char* kNoRoom = "The server has no room left to save anything. Try again later.";
constexpr const char* kCookieName = "tolvane_session";
// The double-submit token of the sign-in form: the same random value in this cookie and in
// the form's hidden field. A page of another site can send neither.
constexpr const char* kLoginCookieName = "tolvane_login";
constexpr std::size_t kMaxNameLength = 100;
constexpr int kHistoryRows = 200;
// File descriptors kept free for the database, the log and upstream connections; each
// connection may need two (its socket and one to the language model).
constexpr int kReservedFiles = 256;
constexpr int kFilesPerConnection = 2;
constexpr unsigned kMaxIoThreads = 8;
// Browsers that once reached this server over TLS keep to TLS for a year.
constexpr const char* kHsts = "max-age=31536000";
constexpr std::int64_t kMegabyte = 1024 * 1024;

QJsonObject userJson(const User& user)
{
    return QJsonObject{
        {"email", json::q(user.email)}, {"plan", json::q(user.plan)}, {"role", json::q(user.role)}};
}

std::string trim(const std::string& s)
{
    const auto start = s.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(start, end - start + 1);
}

// A label sent by the client, cut to a sane length on a character boundary and stripped of
// control characters so it can be shown in a page.
std::string label(const std::optional<std::string>& value, const std::string& fallback)
{
    std::string out;
    for (unsigned char c : value.value_or(std::string())) {
        if (c < 0x20 || c == 0x7f)
            continue;
        out.push_back(static_cast<char>(c));
    }
    out = trim(out);
    if (out.size() > kMaxNameLength) {
        std::size_t cut = kMaxNameLength;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out.empty() ? fallback : out;
}

std::string minutesText(int seconds)
{
    const int minutes = (seconds + 59) / 60;
    return minutes <= 1 ? "a minute" : std::to_string(minutes) + " minutes";
}

std::string cookieValue(const Request& req, const std::string& name)
{
    const std::string header = req.header("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        auto end = header.find(';', pos);
        if (end == std::string::npos)
            end = header.size();
        const std::string part = trim(header.substr(pos, end - pos));
        const auto eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == name)
            return part.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

// "https://host:8443/path" -> "host:8443"; empty when it is not such a URL ("null" included).
std::string authorityOf(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isToken(const std::string& s)
{
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The soft limit on open files raised to the hard one, so the connection limit can be high.
int fileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur > 1 << 30 ? 1 << 30 : static_cast<int>(limit.rlim_cur);
}

} // namespace

ApiServer::ApiServer(Store& store, Responder& responder, ServerOptions options)
    : m_store(store), m_responder(responder), m_options(std::move(options))
{
    if (!m_options.outboxDir.empty())
        m_outbox.emplace(m_options.outboxDir);
    http::Limits limits;
    limits.maxBodyBytes = kMaxBodyBytes;
    const int byFiles = std::max(16, (fileLimit() - kReservedFiles) / kFilesPerConnection);
    limits.maxConnections =
        m_options.maxConnections > 0 ? m_options.maxConnections : std::min(kMaxConnections, byFiles);
    limits.maxPerAddress = m_options.maxConnectionsPerAddress;
    limits.trustedProxies = m_options.trustedProxies;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxIoThreads);
    m_http = std::make_unique<http::Server>(threads, [this](Request& req) { return respond(req); }, limits);
    routes();
    std::vector<std::string> hosts = m_options.allowedHosts;
    hosts.push_back(m_options.host);
    if (!m_options.publicUrl.empty())
        hosts.push_back(authorityOf(m_options.publicUrl));
    m_allowedHosts = AllowedHosts(hosts);
    m_loginKey = m_store.serverKey("login-form");
}

ApiServer::~ApiServer() = default;

int ApiServer::maxConnections() const
{
    return m_http->limits().maxConnections;
}

Outcome<int, std::string> ApiServer::bind()
{
    using Failure = Outcome<int, std::string>;
    if (!m_options.certPath.empty()) {
        if (auto tls = m_http->useTls(m_options.certPath, m_options.keyPath); !tls)
            return Failure::failure(tls.reason());
    }
    if (m_outbox) {
        std::string error;
        if (!m_outbox->prepare(error))
            return Failure::failure(error);
    }
    auto bound = m_http->listen(m_options.host, m_options.port, kListenBacklog);
    if (bound)
        m_port = *bound;
    return bound;
}

std::string ApiServer::publicUrl() const
{
    if (!m_options.publicUrl.empty()) {
        std::string url = m_options.publicUrl;
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        return url;
    }
    const std::string host =
        m_options.host.find(':') != std::string::npos ? "[" + m_options.host + "]" : m_options.host;
    return (m_options.certPath.empty() ? "http://" : "https://") + host + ":" + std::to_string(m_port);
}

void ApiServer::run()
{
    m_http->run();
}

void ApiServer::stop()
{
    m_http->stop();
}

void ApiServer::route(const char* method, const std::string& path, Handler handler)
{
    m_routes.push_back(Route{method, path, std::nullopt, {}, std::move(handler)});
}

void ApiServer::routePattern(const char* method, const std::string& pattern, Handler handler)
{
    const std::string prefix = pattern.substr(0, pattern.find_first_of("\\([.*+?{|^$"));
    m_routes.push_back(Route{method, {}, std::regex(pattern), prefix, std::move(handler)});
}

void ApiServer::routes()
{
    auto to = [this](awaitable<Response> (ApiServer::*handler)(Request&)) {
        return [this, handler](Request& req) { return (this->*handler)(req); };
    };
    route("GET", "/auth/config", to(&ApiServer::handleConfig));
    route("POST", "/auth/login", to(&ApiServer::handleLogin));
    route("POST", "/auth/pair", to(&ApiServer::handlePair));
    route("POST", "/auth/code", to(&ApiServer::handleSendCode));
    route("POST", "/auth/code/verify", [this](Request& req) { return handleVerifyCode(req, "login"); });
    route("POST", "/auth/verify", [this](Request& req) { return handleVerifyCode(req, "verify"); });
    route("POST", "/auth/social/complete", to(&ApiServer::handleSocialComplete));
    route("GET", "/auth/google/start", [](Request&) -> awaitable<Response> {
        co_return Response::error(404, "Google sign-in is not configured on this server.");
    });
    route("GET", "/v1/me", to(&ApiServer::handleMe));
    route("POST", "/v1/pairing", to(&ApiServer::handleNewPairing));
    route("GET", "/v1/devices", to(&ApiServer::handleDevices));
    routePattern("DELETE", R"(/v1/devices/(\d{1,18}))", to(&ApiServer::handleRevoke));
    route("POST", "/v1/ask", to(&ApiServer::handleAsk));

    route("GET", "/", [](Request&) -> awaitable<Response> { co_return Response::redirect("app"); });
    route("GET", "/login", to(&ApiServer::handleWebLoginForm));
    route("POST", "/login", to(&ApiServer::handleWebLogin));
    route("POST", "/logout", to(&ApiServer::handleWebLogout));
    route("GET", "/app", to(&ApiServer::handleWebApp));
    routePattern("POST", R"(/app/devices/(\d{1,18})/revoke)", to(&ApiServer::handleWebRevoke));
    route("GET", "/pair", to(&ApiServer::handlePairPage));
    route("GET", "/health",
          [](Request&) -> awaitable<Response> { co_return Response::json(200, QJsonObject{{"ok", true}}); });
}

awaitable<Response> ApiServer::respond(Request& req)
{
    const bool tls = !m_options.certPath.empty();
    if (!m_allowedHosts.allows(req.header("Host"))) {
        Response refused = Response::error(
            421,
            "This server does not answer to the name " + AllowedHosts::hostName(req.header("Host")) +
                ". Its administrator can allow the name with --allowed-hosts.");
        if (tls)
            refused.header("Strict-Transport-Security", kHsts);
        co_return refused;
    }
    Response res = co_await dispatch(req);
    if (tls)
        res.header("Strict-Transport-Security", kHsts);
    co_return res;
}

std::string ApiServer::newLoginToken() const
{
    const std::string random = newToken();
    return random + "." + hmacHex(m_loginKey, random);
}

bool ApiServer::isOwnLoginToken(const std::string& token) const
{
    const auto dot = token.find('.');
    if (dot != 64 || !isToken(token.substr(0, dot)))
        return false;
    return constantTimeEquals(token.substr(dot + 1), hmacHex(m_loginKey, token.substr(0, dot)));
}

awaitable<Response> ApiServer::dispatch(Request& req)
{
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    std::string allowed;
    for (const Route& r : m_routes) {
        std::smatch match;
        const bool matches = r.pattern ? req.path.compare(0, r.prefix.size(), r.prefix) == 0 &&
                std::regex_match(req.path, match, *r.pattern)
                                       : req.path == r.literal;
        if (!matches)
            continue;
        if (r.method != method) {
            if (allowed.find(r.method) == std::string::npos)
                allowed += (allowed.empty() ? "" : ", ") + r.method;
            continue;
        }
        if (method != "GET" && !fromOwnSite(req)) {
            if (req.path == "/login" || req.path == "/logout" || req.path.rfind("/app/", 0) == 0)
                co_return Response::html(
                    403,
                    web::messagePage("Not allowed",
                                     "This form was sent from another site. Open the page of this "
                                     "server and try again."));
            co_return Response::error(403, "This request was sent from a page of another site.");
        }
        req.matches.assign(match.begin(), match.end());
        std::optional<Response> unavailable;
        try {
            co_return co_await r.handler(req);
        } catch (const StorageFull& e) {
            std::fprintf(stderr, "no room in the database while handling %s %s: %s\n", req.method.c_str(),
                         http::logEscape(req.path).c_str(), e.what());
            unavailable.emplace(Response::error(503, kNoRoom));
            unavailable->header("Retry-After", "5");
        } catch (const DatabaseUnavailable& e) {
            std::fprintf(stderr, "database unavailable while handling %s %s: %s\n", req.method.c_str(),
                         http::logEscape(req.path).c_str(), e.what());
            unavailable.emplace(
                Response::error(503, "The service is unavailable for a moment. Try again shortly."));
            unavailable->header("Retry-After", "5");
        }
        co_return std::move(*unavailable);
    }
    if (allowed.empty())
        co_return Response::standardError(404);
    Response res = Response::standardError(405);
    res.header("Allow", allowed);
    co_return res;
}

bool ApiServer::fromOwnSite(const Request& req) const
{
    std::string origin = req.header("Origin");
    if (origin.empty())
        origin = req.header("Referer");
    if (!origin.empty()) {
        const std::string authority = authorityOf(origin);
        if (authority.empty())
            return false; // "null": a sandboxed or privacy-redirected page
        return sameText(authority, req.header("Host")) || sameText(authority, authorityOf(publicUrl()));
    }
    // No origin at all: a program rather than a page, unless the browser says otherwise.
    const std::string site = req.header("Sec-Fetch-Site");
    return site.empty() || site == "same-origin" || site == "none";
}

std::string ApiServer::bearerToken(const Request& req)
{
    const std::string header = req.header("Authorization");
    if (header.size() > 7 && (header.compare(0, 7, "Bearer ") == 0 || header.compare(0, 7, "bearer ") == 0))
        return trim(header.substr(7));
    return {};
}

Response ApiServer::unauthorized()
{
    Response denied = Response::error(401, kUnauthorized);
    denied.header("WWW-Authenticate", "Bearer");
    return denied;
}

awaitable<ApiServer::Checked<ApiServer::Authed>> ApiServer::bearer(const Request& req)
{
    const std::string token = bearerToken(req);
    auto found = co_await blocking([&] { return m_store.authenticate(token); });
    if (!found)
        co_return Checked<Authed>::failure(unauthorized());
    co_return Authed{found->first, found->second};
}

std::string ApiServer::clientAddress(const Request& req) const
{
    return tolvane::server::clientAddress(req.remoteAddr, req.header("X-Forwarded-For"),
                                          m_options.trustedProxies);
}

ApiServer::Checked<QJsonObject> ApiServer::body(const Request& req)
{
    auto object = json::parseObject(req.body);
    if (!object && json::hasDuplicateKey(req.body))
        return Checked<QJsonObject>::failure(Response::error(400, "The request body names a field twice."));
    if (!object)
        return Checked<QJsonObject>::failure(Response::error(400, "The request body must be a JSON object."));
    return *object;
}

Response ApiServer::tooManyAttempts(int wait)
{
    Response res = Response::error(429, "Too many attempts. Try again in " + minutesText(wait) + ".");
    res.header("Retry-After", std::to_string(wait));
    return res;
}

awaitable<ThrottleReservation> ApiServer::reserve(std::vector<ThrottleLimit> limits)
{
    co_return co_await blocking([&] { return m_store.reserveThrottle(limits); });
}

awaitable<ThrottleReservation> ApiServer::reserve(RateLimiter& limiter, const std::string& key)
{
    std::vector<ThrottleLimit> limits{limiter.limit(key)};
    co_return co_await reserve(std::move(limits));
}

awaitable<Response> ApiServer::sendSession(const User& user, const QJsonObject& body)
{
    const std::string name = label(json::string(body, "name"), "Unnamed device");
    const std::string platform = label(json::string(body, "platform"), "unknown");
    const std::string client = label(json::string(body, "client"), "app");
    const std::string token =
        co_await blocking([&] { return m_store.addDevice(user.id, name, platform, client); });
    co_return Response::json(200, QJsonObject{{"token", json::q(token)}, {"user", userJson(user)}});
}

// ---- sign-in ---------------------------------------------------------------------------

awaitable<Response> ApiServer::handleConfig(Request&)
{
    co_return Response::json(200,
                             QJsonObject{{"google", false},
                                         {"apple_web", false},
                                         {"email", m_outbox.has_value()},
                                         {"invite_only", !m_options.openSignup}});
}

awaitable<Response> ApiServer::handleLogin(Request& req)
{
    auto b = body(req);
    if (!b)
        co_return b.reason();
    const auto email = json::string(*b, "email");
    const auto password = json::string(*b, "password");
    if (!email || !password)
        co_return Response::error(400, "E-mail and password are required.");
    const std::string address = trim(*email);
    const std::string account = normalizeCode(address);
    const std::string from = clientAddress(req);
    const ThrottleReservation attempt = co_await blocking([&] { return m_login.begin(from, account); });
    if (!attempt.granted())
        co_return tooManyAttempts(attempt.wait);
    const auto user = co_await blocking([&] {
        auto found = m_store.checkPassword(address, *password);
        if (found)
            m_login.succeeded(from, account, attempt);
        return found;
    });
    if (!user)
        co_return Response::error(401, "Wrong e-mail or password.");
    co_return co_await sendSession(*user, *b);
}

awaitable<Response> ApiServer::handlePair(Request& req)
{
    auto b = body(req);
    if (!b)
        co_return b.reason();
    const auto code = json::string(*b, "code");
    if (!code || trim(*code).empty())
        co_return Response::error(400, "A pairing code is required.");
    const std::string byAddress = "ip:" + clientAddress(req);
    const auto guess = co_await reserve(m_guessByAddress, byAddress);
    if (!guess.granted())
        co_return tooManyAttempts(guess.wait);
    const auto user = co_await blocking([&]() -> std::optional<User> {
        const auto userId = m_store.consumePairingCode(*code);
        if (!userId)
            return std::nullopt;
        m_store.giveBackThrottle(guess.ticket);
        return m_store.userById(*userId);
    });
    if (!user)
        co_return Response::error(400, "This pairing code is not valid, has expired or was already used.");
    co_return co_await sendSession(*user, *b);
}

bool ApiServer::sendCodeMail(const std::string& email, const std::string& code, const std::string& purpose,
                             std::string& error)
{
    const std::string what =
        purpose == "verify" ? "finish creating your Tolvane account" : "sign in to Tolvane";
    const std::string text = "Your code to " + what + " is:\n\n    " + code +
        "\n\nIt works once and expires in 10 minutes. If you did not ask for it, you can "
        "ignore this message.\n";
    return m_outbox->send(email, "Your Tolvane code: " + code, text, error);
}

awaitable<Response> ApiServer::handleSendCode(Request& req)
{
    if (!m_outbox)
        co_return Response::error(404, "Sign-in by e-mailed code is not enabled on this server.");
    auto b = body(req);
    if (!b)
        co_return b.reason();
    const std::string email = trim(json::string(*b, "email").value_or(std::string()));
    if (!isValidEmail(email))
        co_return Response::error(400, "Enter a valid e-mail address.");
    const std::string byAddress = "ip:" + clientAddress(req);
    const std::string byAccount = "user:" + normalizeCode(email);
    // A refusal tells whether an account exists, so it counts like a code sent: the
    // attempt is taken before the account is looked up, and kept whatever the answer.
    std::vector<ThrottleLimit> mailLimits{m_mailByAddress.limit(byAddress), m_mailByAccount.limit(byAccount)};
    const auto sending = co_await reserve(std::move(mailLimits));
    if (!sending.granted())
        co_return tooManyAttempts(sending.wait);
    const bool known = co_await blocking([&] { return m_store.userByEmail(email).has_value(); });
    std::string purpose = "login";
    if (!known) {
        if (!m_options.openSignup)
            co_return Response::error(
                403,
                "There is no account for this e-mail address, and this server does not allow sign-up. "
                "Ask its administrator for an account.");
        purpose = "verify";
    }
    std::string error;
    const bool sent = co_await blocking([&] {
        const std::string code = m_store.addEmailCode(email, purpose);
        return sendCodeMail(email, code, purpose, error);
    });
    if (!sent) {
        std::fprintf(stderr, "could not deliver a code e-mail: %s\n", error.c_str());
        co_return Response::error(500, "The code could not be sent. Try again later.");
    }
    co_return Response::json(200, QJsonObject{{"purpose", json::q(purpose)}});
}

awaitable<Response> ApiServer::handleVerifyCode(Request& req, std::string purpose)
{
    if (!m_outbox)
        co_return Response::error(404, "Sign-in by e-mailed code is not enabled on this server.");
    auto b = body(req);
    if (!b)
        co_return b.reason();
    const std::string email = trim(json::string(*b, "email").value_or(std::string()));
    const auto code = json::string(*b, "code");
    if (email.empty() || !code)
        co_return Response::error(400, "E-mail and code are required.");
    const std::string byAddress = "ip:" + clientAddress(req);
    const auto guess = co_await reserve(m_guessByAddress, byAddress);
    if (!guess.granted())
        co_return tooManyAttempts(guess.wait);
    const CodeCheck check = co_await blocking([&] {
        const CodeCheck c = m_store.checkEmailCode(email, purpose, *code);
        // Only wrong, missing and expired codes count as guesses of this address.
        if (c == CodeCheck::Ok || c == CodeCheck::TooManyAttempts)
            m_store.giveBackThrottle(guess.ticket);
        return c;
    });
    switch (check) {
    case CodeCheck::Ok: break;
    case CodeCheck::Wrong:
        co_return Response::error(401, "That code is not right. Check the e-mail and try again.");
    case CodeCheck::Missing:
    case CodeCheck::Expired:
        co_return Response::error(400, "This code has expired or was never sent. Ask for a new one.");
    case CodeCheck::TooManyAttempts:
        co_return Response::error(429, "Too many wrong codes. Ask for a new one.");
    }
    const auto user = co_await blocking([&] {
        auto found = m_store.userByEmail(email);
        if (!found && purpose == "verify") {
            found = m_store.addUser(email, std::nullopt, "free", "user");
            if (!found)
                found = m_store.userByEmail(email);
        }
        return found;
    });
    if (!user)
        co_return Response::error(401, "There is no account for this e-mail address.");
    co_return co_await sendSession(*user, *b);
}

awaitable<Response> ApiServer::handleSocialComplete(Request& req)
{
    auto b = body(req);
    if (!b)
        co_return b.reason();
    const auto ticket = json::string(*b, "ticket");
    const auto invite = json::string(*b, "invite");
    if (!ticket || !invite)
        co_return Response::error(400, "Ticket and invite code are required.");
    const std::string byAddress = "ip:" + clientAddress(req);
    const auto guess = co_await reserve(m_guessByAddress, byAddress);
    if (!guess.granted())
        co_return tooManyAttempts(guess.wait);
    const auto email = co_await blocking([&] { return m_store.socialTicketEmail(*ticket); });
    if (!email)
        co_return Response::error(400, "This sign-in has expired. Sign in with Google again.");
    const auto user = co_await blocking([&] {
        auto found = m_store.userByEmail(*email);
        return found ? found : m_store.signUpWithInvite(*invite, *email);
    });
    if (!user)
        co_return Response::error(400, "This invite code is not valid or was already used.");
    co_await blocking([&] {
        m_store.giveBackThrottle(guess.ticket);
        m_store.removeSocialTicket(*ticket);
    });
    co_return co_await sendSession(*user, *b);
}

// ---- signed-in API ---------------------------------------------------------------------

awaitable<Response> ApiServer::handleMe(Request& req)
{
    auto a = co_await bearer(req);
    if (!a)
        co_return a.reason();
    co_return Response::json(200, QJsonObject{{"user", userJson(a->user)}});
}

awaitable<Response> ApiServer::handleNewPairing(Request& req)
{
    auto a = co_await bearer(req);
    if (!a)
        co_return a.reason();
    const std::int64_t userId = a->user.id;
    const std::string code = co_await blocking([&] { return m_store.addPairingCode(userId); });
    co_return Response::json(200,
                             QJsonObject{{"code", json::q(code)},
                                         {"deep_link", json::q(publicUrl() + "/pair?code=" + code)},
                                         {"expires_in", Store::kPairingSeconds}});
}

awaitable<Response> ApiServer::handleDevices(Request& req)
{
    auto a = co_await bearer(req);
    if (!a)
        co_return a.reason();
    const std::int64_t userId = a->user.id;
    const auto devices = co_await blocking([&] { return m_store.devices(userId); });
    QJsonArray list;
    for (const Device& d : devices) {
        list.append(QJsonObject{{"id", static_cast<qint64>(d.id)},
                                {"name", json::q(d.name)},
                                {"platform", json::q(d.platform)},
                                {"created", static_cast<qint64>(d.created)},
                                {"last_seen", static_cast<qint64>(d.lastSeen)}});
    }
    co_return Response::json(200,
                             QJsonObject{{"current", static_cast<qint64>(a->device.id)}, {"devices", list}});
}

awaitable<Response> ApiServer::handleRevoke(Request& req)
{
    auto a = co_await bearer(req);
    if (!a)
        co_return a.reason();
    const std::int64_t id = std::stoll(req.matches.at(1));
    const std::int64_t userId = a->user.id;
    // Another account's device id looks exactly like one that does not exist.
    const bool revoked = co_await blocking([&] { return m_store.revokeDevice(userId, id); });
    if (!revoked)
        co_return Response::error(404, "No such device.");
    co_return Response::json(200, QJsonObject{{"revoked", static_cast<qint64>(id)}});
}

// Starts a store write that reports back on the store's thread and resumes the caller on
// its own executor with the outcome.
template<typename Start> awaitable<std::exception_ptr> ApiServer::stored(Start start)
{
    auto token = net::as_tuple(net::use_awaitable);
    auto [failure] = co_await net::async_initiate<decltype(token), void(std::exception_ptr)>(
        [&start](auto handler) {
            using Handler = decltype(handler);
            struct Pending {
                Handler handler;
                net::executor_work_guard<net::associated_executor_t<Handler>> work;
            };
            auto executor = net::get_associated_executor(handler);
            auto pending =
                std::make_shared<Pending>(Pending{std::move(handler), net::make_work_guard(executor)});
            start([pending](std::exception_ptr e) {
                auto ex = pending->work.get_executor();
                net::post(ex, [pending, e]() mutable {
                    pending->work.reset();
                    std::move(pending->handler)(e);
                });
            });
        },
        token);
    co_return failure;
}

awaitable<Response> ApiServer::handleAsk(Request& req)
{
    // The body is read first but its faults are told only to a signed-in caller; the token
    // check and the history row then take one trip to the store.
    std::optional<Response> bad;
    AskInput input;
    auto b = body(req);
    if (!b) {
        bad = b.reason();
    } else if (const QJsonValue text = b->value("text"); !text.isString()) {
        bad = Response::error(400, "The ask needs a text.");
    } else {
        input.text = text.toString().toStdString();
        const std::pair<const char*, std::optional<std::string>*> optional[] = {
            {"selection", &input.selection}, {"before", &input.before},
            {"after", &input.after},         {"app", &input.app},
            {"copied", &input.copied},       {"draft", &input.draft},
            {"adjust", &input.adjust},       {"device", &input.device}};
        for (const auto& [key, field] : optional) {
            const QJsonValue v = b->value(QLatin1String(key));
            if (v.isUndefined() || v.isNull())
                continue;
            if (!v.isString()) {
                bad = Response::error(400, std::string("The field ") + key + " must be a string.");
                break;
            }
            *field = v.toString().toStdString();
        }
    }
    // Read: neither the body's text nor its parsed form is kept while the answer streams.
    b = Checked<QJsonObject>(QJsonObject());
    std::string().swap(req.body);

    const std::string token = bearerToken(req);
    const int limit = m_options.dailyLimit;
    // On SQLite the token is looked up right here: handing it to another thread and back
    // would cost more than the lookup.
    std::optional<std::pair<User, Device>> who;
    if (m_store.readsInline())
        who = m_store.authenticate(token, true);
    else
        who = co_await blocking([&] { return m_store.authenticate(token); });
    if (!who)
        co_return unauthorized();
    if (bad)
        co_return *bad;
    // After a write found no room, a small one tells whether there is room again before an
    // answer is streamed that could not be kept.
    if (m_store.storageFull()) {
        const std::exception_ptr full =
            co_await stored([this](Store::WriteDone done) { m_store.probeRoom(std::move(done)); });
        if (full)
            std::rethrow_exception(full);
    }
    // Awaited into a variable: GCC 12 loses the argument of a co_await inside a condition.
    const bool overQuota = co_await overStorageQuota(who->first.id);
    if (overQuota)
        co_return Response::error(507,
                                  "Your account has used all the room this server keeps for its history (" +
                                      std::to_string(m_options.storageQuota / kMegabyte) +
                                      " MB). Ask the server's administrator for more.");
    AnsweredAsk ask;
    ask.userId = who->first.id;
    ask.deviceId = who->second.id;
    ask.created = Store::now();
    ask.app = input.app;
    if (limit > 0) {
        // Today's slot is taken before the answer, so concurrent asks cannot pass the limit.
        ask.reservedId = co_await blocking(
            [&] { return m_store.beginAsk(ask.userId, ask.deviceId, input.text, input.app, limit); });
        if (!ask.reservedId)
            co_return Response::error(402,
                                      "You have reached today's limit of " + std::to_string(limit) +
                                          " asks. It resets at midnight.");
    }

    Response res = Response::stream(
        "text/event-stream",
        [this, input = std::move(input),
         ask = std::move(ask)](http::ChunkWriter& out) mutable -> awaitable<void> {
            AskStream stream([&out](const std::string& bytes) { return out.write(bytes); });
            co_await m_responder.answer(input, stream);
            co_await stream.flush();
            ask.request = std::move(input.text);
            ask.answer = stream.answer();
            ask.route = stream.routeName();
            ask.durationMs = stream.elapsedMs();
            const std::int64_t userId = ask.userId;
            const auto storedBytes = static_cast<std::int64_t>(ask.request.size() + ask.answer.size());
            // The answer is stored (and synced) before the client is told it is complete.
            const std::exception_ptr failure = co_await stored(
                [&](Store::WriteDone done) { m_store.saveAsk(std::move(ask), std::move(done)); });
            if (!failure) {
                noteStored(userId, storedBytes);
                if (!stream.clientGone())
                    co_await stream.done();
                co_return;
            }
            std::string message = kAnswerNotStored;
            try {
                std::rethrow_exception(failure);
            } catch (const StorageFull& e) {
                message = kAnswerNoRoom;
                std::fprintf(stderr, "could not store an answer: %s\n", e.what());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "could not store an answer: %s\n", e.what());
            }
            co_await stream.error(message);
        });
    res.header("Cache-Control", "no-cache");
    res.header("X-Accel-Buffering", "no");
    co_return res;
}

awaitable<bool> ApiServer::overStorageQuota(std::int64_t userId)
{
    if (m_options.storageQuota <= 0)
        co_return false;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_storageMutex);
        const auto it = m_storageUse.find(userId);
        if (it != m_storageUse.end() && now - it->second.read < kStorageRecheck)
            co_return it->second.bytes >= m_options.storageQuota;
    }
    const std::int64_t bytes = co_await blocking([&] { return m_store.storedBytes(userId); });
    std::lock_guard lock(m_storageMutex);
    m_storageUse[userId] = StorageUse{bytes, now};
    co_return bytes >= m_options.storageQuota;
}

void ApiServer::noteStored(std::int64_t userId, std::int64_t bytes)
{
    if (m_options.storageQuota <= 0)
        return;
    std::lock_guard lock(m_storageMutex);
    if (const auto it = m_storageUse.find(userId); it != m_storageUse.end())
        it->second.bytes += bytes;
}

// ---- web pages -------------------------------------------------------------------------

awaitable<std::optional<Store::WebSession>> ApiServer::webSession(const Request& req)
{
    const std::string token = cookieValue(req, kCookieName);
    co_return co_await blocking([&] { return m_store.webSession(token); });
}

Response ApiServer::loginForm(int status, const Request& req, const std::string& error,
                              const std::string& email)
{
    std::string token = cookieValue(req, kLoginCookieName);
    if (!isOwnLoginToken(token))
        token = newLoginToken();
    Response res = Response::html(status, web::loginPage(error, email, token));
    std::string cookie = std::string(kLoginCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    if (!m_options.certPath.empty())
        cookie += "; Secure";
    res.header("Set-Cookie", cookie);
    return res;
}

awaitable<Response> ApiServer::handleWebLoginForm(Request& req)
{
    // Awaited into a variable: GCC 12 loses the argument of a co_await inside a condition.
    const auto session = co_await webSession(req);
    if (session)
        co_return Response::redirect("app");
    co_return loginForm(200, req, {}, {});
}

awaitable<Response> ApiServer::handleWebLogin(Request& req)
{
    const std::string email = trim(req.param("email"));
    const std::string password = req.param("password");
    // A browser sends the form with its token; a program that posts the fields itself (and
    // says nothing of a page it came from) is not exposed to a forged form.
    const bool fromBrowser = req.hasHeader("Origin") || req.hasHeader("Referer") ||
        req.hasHeader("Sec-Fetch-Site") || req.hasParam("csrf") ||
        !cookieValue(req, kLoginCookieName).empty();
    if (fromBrowser) {
        const std::string cookie = cookieValue(req, kLoginCookieName);
        if (!isOwnLoginToken(cookie) || !constantTimeEquals(req.param("csrf"), cookie))
            co_return loginForm(403, req, "This form has expired. Reload the page and try again.", email);
    }
    const std::string account = normalizeCode(email);
    const std::string from = clientAddress(req);
    const ThrottleReservation attempt = co_await blocking([&] { return m_login.begin(from, account); });
    if (!attempt.granted())
        co_return loginForm(429, req, "Too many attempts. Try again in " + minutesText(attempt.wait) + ".",
                            email);
    // No conditional around a co_await here: GCC 12 miscompiles it.
    const auto user = co_await blocking([&]() -> std::optional<User> {
        auto found = email.empty() ? std::nullopt : m_store.checkPassword(email, password);
        if (found)
            m_login.succeeded(from, account, attempt);
        return found;
    });
    if (!user)
        co_return loginForm(401, req, "Wrong e-mail or password.", email);
    const std::int64_t userId = user->id;
    const auto session = co_await blocking([&] { return m_store.addWebSession(userId); });
    std::string cookie = std::string(kCookieName) + "=" + session.first +
        "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(Store::kWebSessionSeconds);
    if (!m_options.certPath.empty())
        cookie += "; Secure";
    Response res = Response::redirect("app");
    res.header("Set-Cookie", cookie);
    co_return res;
}

awaitable<Response> ApiServer::handleWebLogout(Request& req)
{
    const std::string token = cookieValue(req, kCookieName);
    const std::string csrf = req.param("csrf");
    co_await blocking([&] {
        const auto session = m_store.webSession(token);
        if (session && constantTimeEquals(csrf, session->csrf))
            m_store.removeWebSession(token);
    });
    Response res = Response::redirect("login");
    res.header("Set-Cookie", std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    co_return res;
}

awaitable<Response> ApiServer::handleWebApp(Request& req)
{
    const auto session = co_await webSession(req);
    if (!session)
        co_return Response::redirect("login");
    web::AccountView view;
    view.user = session->user;
    view.csrf = session->csrf;
    view.search = req.param("q");
    view.dailyLimit = m_options.dailyLimit;
    const std::int64_t userId = session->user.id;
    co_await blocking([&] {
        view.devices = m_store.devices(userId);
        view.asksToday = m_store.asksToday(userId);
    });
    view.history =
        co_await m_searchPool.run([&] { return m_store.history(userId, view.search, kHistoryRows); });
    if (req.hasParam("revoked"))
        view.notice = "The device was signed out.";
    co_return Response::html(200, web::accountPage(view));
}

awaitable<Response> ApiServer::handleWebRevoke(Request& req)
{
    const auto session = co_await webSession(req);
    if (!session)
        co_return Response::redirect("../../../login");
    if (!constantTimeEquals(req.param("csrf"), session->csrf))
        co_return Response::html(
            403, web::messagePage("Not allowed", "This form has expired. Reload the page and try again."));
    const std::int64_t userId = session->user.id;
    const std::int64_t deviceId = std::stoll(req.matches.at(1));
    const bool revoked = co_await blocking([&] { return m_store.revokeDevice(userId, deviceId); });
    if (!revoked)
        co_return Response::html(
            404, web::messagePage("No such device", "This device is not part of your account."));
    co_return Response::redirect("../../../app?revoked=1");
}

awaitable<Response> ApiServer::handlePairPage(Request& req)
{
    co_return Response::html(200, web::pairPage(normalizeCode(req.param("code")).substr(0, 16)));
}

} // namespace tolvane::server
