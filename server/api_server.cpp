// SPDX-License-Identifier: MIT
#include "server/api_server.h"

#include "server/crypto.h"
#include "server/json.h"
#include "server/web_pages.h"

#include <httplib.h>

#include <cstdio>
#include <sys/socket.h>

namespace tolvane::server {

namespace {

constexpr const char* kUnauthorized = "unauthorized";
constexpr const char* kCookieName = "tolvane_session";
constexpr std::size_t kMaxNameLength = 100;
constexpr int kHistoryRows = 200;

void sendJson(httplib::Response& res, int status, const QJsonObject& object)
{
    res.status = status;
    res.set_content(json::dump(object), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& message)
{
    res.status = status;
    res.set_content(json::error(message), "application/json");
}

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

std::string cookieValue(const httplib::Request& req, const std::string& name)
{
    const std::string header = req.get_header_value("Cookie");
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

void setHtml(httplib::Response& res, int status, const std::string& html)
{
    res.status = status;
    res.set_header(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

void redirect(httplib::Response& res, const std::string& location)
{
    res.status = 303;
    res.set_header("Location", location);
}

const char* statusMessage(int status)
{
    switch (status) {
    case 400: return "bad request";
    case 401: return kUnauthorized;
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    case 416: return "range not satisfiable";
    default: return status >= 500 ? "internal server error" : "request failed";
    }
}

} // namespace

ApiServer::ApiServer(Store& store, Responder& responder, ServerOptions options)
    : m_store(store), m_responder(responder), m_options(std::move(options))
{
    if (!m_options.outboxDir.empty())
        m_outbox.emplace(m_options.outboxDir);
    if (!m_options.certPath.empty())
        m_http = std::make_unique<httplib::SSLServer>(m_options.certPath.c_str(), m_options.keyPath.c_str());
    else
        m_http = std::make_unique<httplib::Server>();
    routes();
}

ApiServer::~ApiServer() = default;

bool ApiServer::bind(std::string& error)
{
    if (!m_http->is_valid()) {
        error = "cannot load the TLS certificate " + m_options.certPath + " or key " + m_options.keyPath;
        return false;
    }
    if (m_outbox && !m_outbox->prepare(error))
        return false;
    if (m_options.port == 0) {
        m_port = m_http->bind_to_any_port(m_options.host);
        if (m_port <= 0) {
            error = "cannot listen on " + m_options.host;
            return false;
        }
    } else {
        if (!m_http->bind_to_port(m_options.host, m_options.port)) {
            error = "cannot listen on " + m_options.host + ":" + std::to_string(m_options.port) +
                " (address in use or not available)";
            return false;
        }
        m_port = m_options.port;
    }
    if (m_listenSocket >= 0)
        ::listen(m_listenSocket, kListenBacklog);
    return true;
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

bool ApiServer::run()
{
    return m_http->listen_after_bind();
}

void ApiServer::stop()
{
    m_http->stop();
}

void ApiServer::route(const char* method, const std::string& pattern,
                      std::function<void(const Req&, Res&)> handler)
{
    m_routes.push_back(Route{method, std::regex(pattern)});
    const std::string m = method;
    if (m == "GET")
        m_http->Get(pattern, std::move(handler));
    else if (m == "POST")
        m_http->Post(pattern, std::move(handler));
    else if (m == "DELETE")
        m_http->Delete(pattern, std::move(handler));
}

void ApiServer::routes()
{
    httplib::Server& http = *m_http;
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    http.set_tcp_nodelay(true);
    http.set_payload_max_length(kMaxBodyBytes);
    http.set_read_timeout(std::chrono::seconds(30));
    http.set_keep_alive_max_count(100);
    // The library listens with a backlog of 5, which drops connections when tens of clients
    // connect at once; remember the socket so bind() can widen the queue.
    http.set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        m_listenSocket = sock;
    });
    http.set_write_timeout(std::chrono::seconds(30));

    // Method and path only: queries and bodies may carry codes or passwords.
    http.set_logger([](const Req& req, const Res& res) {
        std::fprintf(stderr, "%s %s %d %s\n", req.method.c_str(), req.path.c_str(), res.status,
                     req.remote_addr.c_str());
    });
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Req&, Res& res) {
        if (res.body.empty() && res.status != 303)
            fail(res, res.status, statusMessage(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    // HTTP/1.1 gives a POST without Content-Length or Transfer-Encoding an empty body, but this
    // version of cpp-httplib answers it with 400; "v1/pairing" is sent exactly like that. The
    // request object is a mutable one inside the library, so the header can be filled in.
    http.set_pre_routing_handler([](const Req& req, Res&) {
        if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
            !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            const_cast<Req&>(req).set_header("Content-Length", "0");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_exception_handler([](const Req& req, Res& res, std::exception_ptr ep) {
        try {
            if (ep)
                std::rethrow_exception(ep);
        } catch (const DatabaseUnavailable& e) {
            std::fprintf(stderr, "database unavailable while handling %s %s: %s\n", req.method.c_str(),
                         req.path.c_str(), e.what());
            res.set_header("Retry-After", "5");
            return fail(res, 503, "The service is unavailable for a moment. Try again shortly.");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error while handling %s %s: %s\n", req.method.c_str(), req.path.c_str(),
                         e.what());
        } catch (...) {
        }
        fail(res, 500, "internal server error");
    });

    route("GET", "/auth/config", [this](const Req& q, Res& r) { handleConfig(q, r); });
    route("POST", "/auth/login", [this](const Req& q, Res& r) { handleLogin(q, r); });
    route("POST", "/auth/pair", [this](const Req& q, Res& r) { handlePair(q, r); });
    route("POST", "/auth/code", [this](const Req& q, Res& r) { handleSendCode(q, r); });
    route("POST", "/auth/code/verify", [this](const Req& q, Res& r) { handleVerifyCode(q, r, "login"); });
    route("POST", "/auth/verify", [this](const Req& q, Res& r) { handleVerifyCode(q, r, "verify"); });
    route("POST", "/auth/social/complete", [this](const Req& q, Res& r) { handleSocialComplete(q, r); });
    route("GET", "/auth/google/start",
          [](const Req&, Res& r) { fail(r, 404, "Google sign-in is not configured on this server."); });
    route("GET", "/v1/me", [this](const Req& q, Res& r) { handleMe(q, r); });
    route("POST", "/v1/pairing", [this](const Req& q, Res& r) { handleNewPairing(q, r); });
    route("GET", "/v1/devices", [this](const Req& q, Res& r) { handleDevices(q, r); });
    route("DELETE", R"(/v1/devices/(\d{1,18}))", [this](const Req& q, Res& r) { handleRevoke(q, r); });
    route("POST", "/v1/ask", [this](const Req& q, Res& r) { handleAsk(q, r); });

    route("GET", "/", [](const Req&, Res& r) { redirect(r, "app"); });
    route("GET", "/login", [this](const Req& q, Res& r) { handleWebLoginForm(q, r); });
    route("POST", "/login", [this](const Req& q, Res& r) { handleWebLogin(q, r); });
    route("POST", "/logout", [this](const Req& q, Res& r) { handleWebLogout(q, r); });
    route("GET", "/app", [this](const Req& q, Res& r) { handleWebApp(q, r); });
    route("POST", R"(/app/devices/(\d{1,18})/revoke)",
          [this](const Req& q, Res& r) { handleWebRevoke(q, r); });
    route("GET", "/pair", [this](const Req& q, Res& r) { handlePairPage(q, r); });
    route("GET", "/health", [](const Req&, Res& r) { sendJson(r, 200, QJsonObject{{"ok", true}}); });

    // Anything else: 405 for a known path with another method, 404 for an unknown path.
    auto fallback = [this](const Req& req, Res& res) {
        std::string allowed;
        for (const Route& r : m_routes) {
            if (std::regex_match(req.path, r.pattern) && allowed.find(r.method) == std::string::npos)
                allowed += (allowed.empty() ? "" : ", ") + r.method;
        }
        if (allowed.empty()) {
            fail(res, 404, "not found");
        } else {
            res.set_header("Allow", allowed);
            fail(res, 405, "method not allowed");
        }
    };
    http.Get(".*", fallback);
    http.Post(".*", fallback);
    http.Put(".*", fallback);
    http.Patch(".*", fallback);
    http.Delete(".*", fallback);
    http.Options(".*", fallback);
}

std::optional<ApiServer::Authed> ApiServer::bearer(const Req& req, Res& res)
{
    const std::string header = req.get_header_value("Authorization");
    std::string token;
    if (header.size() > 7 && (header.compare(0, 7, "Bearer ") == 0 || header.compare(0, 7, "bearer ") == 0))
        token = trim(header.substr(7));
    auto found = m_store.authenticate(token);
    if (!found) {
        res.set_header("WWW-Authenticate", "Bearer");
        fail(res, 401, kUnauthorized);
        return std::nullopt;
    }
    return Authed{found->first, found->second};
}

std::optional<QJsonObject> ApiServer::body(const Req& req, Res& res)
{
    auto object = json::parseObject(req.body);
    if (!object)
        fail(res, 400, "The request body must be a JSON object.");
    return object;
}

bool ApiServer::throttled(RateLimiter& limiter, const std::vector<std::string>& keys, Res& res)
{
    for (const std::string& key : keys) {
        if (limiter.blocked(key)) {
            const int wait = limiter.retryAfter(key);
            res.set_header("Retry-After", std::to_string(wait));
            fail(res, 429, "Too many attempts. Try again in " + minutesText(wait) + ".");
            return true;
        }
    }
    return false;
}

std::string ApiServer::clientAddress(const Req& req) const
{
    return tolvane::server::clientAddress(req.remote_addr, req.get_header_value("X-Forwarded-For"),
                                          m_options.trustedProxies);
}

void ApiServer::sendSession(Res& res, const User& user, const QJsonObject& body)
{
    const std::string token = m_store.addDevice(user.id, label(json::string(body, "name"), "Unnamed device"),
                                                label(json::string(body, "platform"), "unknown"),
                                                label(json::string(body, "client"), "app"));
    sendJson(res, 200, QJsonObject{{"token", json::q(token)}, {"user", userJson(user)}});
}

// ---- sign-in ---------------------------------------------------------------------------

void ApiServer::handleConfig(const Req&, Res& res)
{
    sendJson(res, 200,
             QJsonObject{{"google", false},
                         {"apple_web", false},
                         {"email", m_outbox.has_value()},
                         {"invite_only", !m_options.openSignup}});
}

void ApiServer::handleLogin(const Req& req, Res& res)
{
    auto b = body(req, res);
    if (!b)
        return;
    const auto email = json::string(*b, "email");
    const auto password = json::string(*b, "password");
    if (!email || !password)
        return fail(res, 400, "E-mail and password are required.");
    const std::string address = trim(*email);
    const std::string account = normalizeCode(address);
    if (const int wait = m_login.wait(clientAddress(req), account)) {
        res.set_header("Retry-After", std::to_string(wait));
        return fail(res, 429, "Too many attempts. Try again in " + minutesText(wait) + ".");
    }
    const auto user = m_store.checkPassword(address, *password);
    if (!user) {
        m_login.failed(clientAddress(req), account);
        return fail(res, 401, "Wrong e-mail or password.");
    }
    m_login.succeeded(clientAddress(req), account);
    sendSession(res, *user, *b);
}

void ApiServer::handlePair(const Req& req, Res& res)
{
    auto b = body(req, res);
    if (!b)
        return;
    const auto code = json::string(*b, "code");
    if (!code || trim(*code).empty())
        return fail(res, 400, "A pairing code is required.");
    const std::string byAddress = "ip:" + clientAddress(req);
    if (throttled(m_guessByAddress, {byAddress}, res))
        return;
    const auto userId = m_store.consumePairingCode(*code);
    const auto user = userId ? m_store.userById(*userId) : std::nullopt;
    if (!user) {
        m_guessByAddress.record(byAddress);
        return fail(res, 400, "This pairing code is not valid, has expired or was already used.");
    }
    sendSession(res, *user, *b);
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

void ApiServer::handleSendCode(const Req& req, Res& res)
{
    if (!m_outbox)
        return fail(res, 404, "Sign-in by e-mailed code is not enabled on this server.");
    auto b = body(req, res);
    if (!b)
        return;
    const std::string email = trim(json::string(*b, "email").value_or(std::string()));
    if (!isValidEmail(email))
        return fail(res, 400, "Enter a valid e-mail address.");
    const std::string byAddress = "ip:" + clientAddress(req);
    const std::string byAccount = "user:" + normalizeCode(email);
    if (throttled(m_mailByAddress, {byAddress}, res) || throttled(m_mailByAccount, {byAccount}, res))
        return;
    std::string purpose = "login";
    if (!m_store.userByEmail(email)) {
        if (!m_options.openSignup)
            return fail(
                res, 403,
                "There is no account for this e-mail address, and this server does not allow sign-up. "
                "Ask its administrator for an account.");
        purpose = "verify";
    }
    m_mailByAddress.record(byAddress);
    m_mailByAccount.record(byAccount);
    const std::string code = m_store.addEmailCode(email, purpose);
    std::string error;
    if (!sendCodeMail(email, code, purpose, error)) {
        std::fprintf(stderr, "could not deliver a code e-mail: %s\n", error.c_str());
        return fail(res, 500, "The code could not be sent. Try again later.");
    }
    sendJson(res, 200, QJsonObject{{"purpose", json::q(purpose)}});
}

void ApiServer::handleVerifyCode(const Req& req, Res& res, const std::string& purpose)
{
    if (!m_outbox)
        return fail(res, 404, "Sign-in by e-mailed code is not enabled on this server.");
    auto b = body(req, res);
    if (!b)
        return;
    const std::string email = trim(json::string(*b, "email").value_or(std::string()));
    const auto code = json::string(*b, "code");
    if (email.empty() || !code)
        return fail(res, 400, "E-mail and code are required.");
    const std::string byAddress = "ip:" + clientAddress(req);
    if (throttled(m_guessByAddress, {byAddress}, res))
        return;
    switch (m_store.checkEmailCode(email, purpose, *code)) {
    case CodeCheck::Ok: break;
    case CodeCheck::Wrong:
        m_guessByAddress.record(byAddress);
        return fail(res, 401, "That code is not right. Check the e-mail and try again.");
    case CodeCheck::Missing:
    case CodeCheck::Expired:
        m_guessByAddress.record(byAddress);
        return fail(res, 400, "This code has expired or was never sent. Ask for a new one.");
    case CodeCheck::TooManyAttempts: return fail(res, 429, "Too many wrong codes. Ask for a new one.");
    }
    auto user = m_store.userByEmail(email);
    if (!user && purpose == "verify") {
        user = m_store.addUser(email, std::nullopt, "free", "user");
        if (!user)
            user = m_store.userByEmail(email);
    }
    if (!user)
        return fail(res, 401, "There is no account for this e-mail address.");
    sendSession(res, *user, *b);
}

void ApiServer::handleSocialComplete(const Req& req, Res& res)
{
    auto b = body(req, res);
    if (!b)
        return;
    const auto ticket = json::string(*b, "ticket");
    const auto invite = json::string(*b, "invite");
    if (!ticket || !invite)
        return fail(res, 400, "Ticket and invite code are required.");
    const std::string byAddress = "ip:" + clientAddress(req);
    if (throttled(m_guessByAddress, {byAddress}, res))
        return;
    const auto email = m_store.socialTicketEmail(*ticket);
    if (!email) {
        m_guessByAddress.record(byAddress);
        return fail(res, 400, "This sign-in has expired. Sign in with Google again.");
    }
    auto user = m_store.userByEmail(*email);
    if (!user) {
        user = m_store.signUpWithInvite(*invite, *email);
        if (!user) {
            m_guessByAddress.record(byAddress);
            return fail(res, 400, "This invite code is not valid or was already used.");
        }
    }
    m_store.removeSocialTicket(*ticket);
    sendSession(res, *user, *b);
}

// ---- signed-in API ---------------------------------------------------------------------

void ApiServer::handleMe(const Req& req, Res& res)
{
    if (auto a = bearer(req, res))
        sendJson(res, 200, QJsonObject{{"user", userJson(a->user)}});
}

void ApiServer::handleNewPairing(const Req& req, Res& res)
{
    auto a = bearer(req, res);
    if (!a)
        return;
    const std::string code = m_store.addPairingCode(a->user.id);
    sendJson(res, 200,
             QJsonObject{{"code", json::q(code)},
                         {"deep_link", json::q(publicUrl() + "/pair?code=" + code)},
                         {"expires_in", Store::kPairingSeconds}});
}

void ApiServer::handleDevices(const Req& req, Res& res)
{
    auto a = bearer(req, res);
    if (!a)
        return;
    QJsonArray list;
    for (const Device& d : m_store.devices(a->user.id)) {
        list.append(QJsonObject{{"id", static_cast<qint64>(d.id)},
                                {"name", json::q(d.name)},
                                {"platform", json::q(d.platform)},
                                {"created", static_cast<qint64>(d.created)},
                                {"last_seen", static_cast<qint64>(d.lastSeen)}});
    }
    sendJson(res, 200, QJsonObject{{"current", static_cast<qint64>(a->device.id)}, {"devices", list}});
}

void ApiServer::handleRevoke(const Req& req, Res& res)
{
    auto a = bearer(req, res);
    if (!a)
        return;
    const std::int64_t id = std::stoll(req.matches[1].str());
    // Another account's device id looks exactly like one that does not exist.
    if (!m_store.revokeDevice(a->user.id, id))
        return fail(res, 404, "No such device.");
    sendJson(res, 200, QJsonObject{{"revoked", static_cast<qint64>(id)}});
}

void ApiServer::handleAsk(const Req& req, Res& res)
{
    auto a = bearer(req, res);
    if (!a)
        return;
    auto b = body(req, res);
    if (!b)
        return;
    AskInput input;
    const QJsonValue text = b->value("text");
    if (!text.isString())
        return fail(res, 400, "The ask needs a text.");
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
        if (!v.isString())
            return fail(res, 400, std::string("The field ") + key + " must be a string.");
        *field = v.toString().toStdString();
    }

    const auto askId =
        m_store.beginAsk(a->user.id, a->device.id, input.text, input.app, m_options.dailyLimit);
    if (!askId)
        return fail(res, 402,
                    "You have reached today's limit of " + std::to_string(m_options.dailyLimit) +
                        " asks. It resets at midnight.");

    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream", [this, input, id = *askId](size_t, httplib::DataSink& sink) {
            AskStream stream([&sink](const std::string& bytes) {
                return sink.is_writable() && sink.write(bytes.data(), bytes.size());
            });
            m_responder.answer(input, stream);
            if (!stream.clientGone())
                stream.done();
            try {
                m_store.finishAsk(id, stream.answer(), stream.routeName(), stream.elapsedMs());
            } catch (const DatabaseError& e) {
                // The client has its answer; only the history misses it.
                std::fprintf(stderr, "could not store an answer in the history: %s\n", e.what());
            }
            if (stream.clientGone())
                return false;
            sink.done();
            return true;
        });
}

// ---- web pages -------------------------------------------------------------------------

std::optional<Store::WebSession> ApiServer::webSession(const Req& req)
{
    return m_store.webSession(cookieValue(req, kCookieName));
}

void ApiServer::handleWebLoginForm(const Req& req, Res& res)
{
    if (webSession(req))
        return redirect(res, "app");
    setHtml(res, 200, web::loginPage({}, {}));
}

void ApiServer::handleWebLogin(const Req& req, Res& res)
{
    const std::string email = trim(req.get_param_value("email"));
    const std::string password = req.get_param_value("password");
    const std::string account = normalizeCode(email);
    if (const int wait = m_login.wait(clientAddress(req), account))
        return setHtml(res, 429,
                       web::loginPage("Too many attempts. Try again in " + minutesText(wait) + ".", email));
    const auto user = email.empty() ? std::nullopt : m_store.checkPassword(email, password);
    if (!user) {
        m_login.failed(clientAddress(req), account);
        return setHtml(res, 401, web::loginPage("Wrong e-mail or password.", email));
    }
    m_login.succeeded(clientAddress(req), account);
    const auto [token, csrf] = m_store.addWebSession(user->id);
    std::string cookie = std::string(kCookieName) + "=" + token +
        "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(Store::kWebSessionSeconds);
    if (!m_options.certPath.empty())
        cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    redirect(res, "app");
}

void ApiServer::handleWebLogout(const Req& req, Res& res)
{
    const std::string token = cookieValue(req, kCookieName);
    const auto session = m_store.webSession(token);
    if (session && constantTimeEquals(req.get_param_value("csrf"), session->csrf))
        m_store.removeWebSession(token);
    res.set_header("Set-Cookie",
                   std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    redirect(res, "login");
}

void ApiServer::handleWebApp(const Req& req, Res& res)
{
    const auto session = webSession(req);
    if (!session)
        return redirect(res, "login");
    web::AccountView view;
    view.user = session->user;
    view.csrf = session->csrf;
    view.devices = m_store.devices(session->user.id);
    view.search = req.get_param_value("q");
    view.history = m_store.history(session->user.id, view.search, kHistoryRows);
    view.asksToday = m_store.asksToday(session->user.id);
    view.dailyLimit = m_options.dailyLimit;
    if (req.has_param("revoked"))
        view.notice = "The device was signed out.";
    setHtml(res, 200, web::accountPage(view));
}

void ApiServer::handleWebRevoke(const Req& req, Res& res)
{
    const auto session = webSession(req);
    if (!session)
        return redirect(res, "../../../login");
    if (!constantTimeEquals(req.get_param_value("csrf"), session->csrf))
        return setHtml(
            res, 403,
            web::messagePage("Not allowed", "This form has expired. Reload the page and try again."));
    if (!m_store.revokeDevice(session->user.id, std::stoll(req.matches[1].str())))
        return setHtml(res, 404,
                       web::messagePage("No such device", "This device is not part of your account."));
    redirect(res, "../../../app?revoked=1");
}

void ApiServer::handlePairPage(const Req& req, Res& res)
{
    setHtml(res, 200, web::pairPage(normalizeCode(req.get_param_value("code")).substr(0, 16)));
}

} // namespace tolvane::server
