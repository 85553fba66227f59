// SPDX-License-Identifier: MIT
#include "service/auth_client.h"

#include "service/auth_exchange.h"
#include "service/service_url.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSysInfo>
#include <QThreadPool>
#include <QVariant>

#ifndef TOLVANE_DEFAULT_SERVER_URL
#define TOLVANE_DEFAULT_SERVER_URL "http://127.0.0.1:8787"
#endif

namespace AuthClient {

namespace {

using namespace std::chrono_literals;

constexpr auto kPostTimeout = 30s;
constexpr auto kSocialTimeout = 60s;
constexpr auto kAccountTimeout = 20s;
// "auth/config" has no time-out of its own; this is the usual default of an HTTP client,
// so a silent server still ends the request.
constexpr auto kConfigTimeout = 60s;

constexpr auto kMachineInfoPath = "/etc/machine-info";
constexpr auto kFallbackComputerName = "Mac";

Error decodingError(const QString& what)
{
    return Error{Error::Kind::Decoding,
                 QStringLiteral("The server's answer could not be read: %1.").arg(what)};
}

Error missingKey(const QString& key)
{
    return decodingError(QStringLiteral("“%1” is missing or has the wrong type").arg(key));
}

Error badURL(const QString& server)
{
    const QString shown = server.trimmed();
    if (shown.isEmpty()) {
        return Error{Error::Kind::BadURL, QStringLiteral("No server URL given.")};
    }
    return Error{Error::Kind::BadURL, QStringLiteral("Invalid server URL: %1").arg(shown)};
}

std::optional<QJsonObject> parseObject(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

// Field readers: a required key must be present with the right type; an optional key may
// also be missing or null. `prefix` names the enclosing key in error messages.
struct Reader {
    const QJsonObject& object;
    QString prefix;

    QString name(const char* key) const
    {
        return prefix.isEmpty() ? QString::fromLatin1(key) : prefix + QLatin1Char('.') + QLatin1String(key);
    }

    Result<QString> string(const char* key) const
    {
        const QJsonValue v = object.value(QLatin1String(key));
        if (!v.isString()) {
            return missingKey(name(key));
        }
        return v.toString();
    }

    Result<bool> boolean(const char* key) const
    {
        const QJsonValue v = object.value(QLatin1String(key));
        if (!v.isBool()) {
            return missingKey(name(key));
        }
        return v.toBool();
    }

    Result<std::optional<bool>> optionalBoolean(const char* key) const
    {
        const QJsonValue v = object.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            return std::optional<bool>{};
        }
        if (!v.isBool()) {
            return missingKey(name(key));
        }
        return std::optional<bool>{v.toBool()};
    }

    // JSON numbers that are integral and fit 64 bits; 5.5, "5" and 1e30 are refused.
    static std::optional<qint64> asInteger(const QJsonValue& v)
    {
        if (!v.isDouble()) {
            return std::nullopt;
        }
        const QVariant variant = v.toVariant();
        if (variant.typeId() != QMetaType::LongLong) {
            return std::nullopt;
        }
        return variant.toLongLong();
    }

    Result<qint64> integer(const char* key) const
    {
        if (auto n = asInteger(object.value(QLatin1String(key)))) {
            return *n;
        }
        return missingKey(name(key));
    }
};

Result<User> readUser(const QJsonObject& object, const QString& prefix)
{
    const Reader r{object, prefix};
    auto email = r.string("email");
    if (!email) {
        return email.error();
    }
    auto plan = r.string("plan");
    if (!plan) {
        return plan.error();
    }
    auto role = r.string("role");
    if (!role) {
        return role.error();
    }
    return User{email.value(), plan.value(), role.value()};
}

Result<User> readNestedUser(const QJsonObject& object)
{
    const QJsonValue v = object.value(QLatin1String("user"));
    if (!v.isObject()) {
        return missingKey(QStringLiteral("user"));
    }
    return readUser(v.toObject(), QStringLiteral("user"));
}

Error notAnObject()
{
    return decodingError(QStringLiteral("it is not a JSON object"));
}

QString bearer(const AgentConfig& config)
{
    return QStringLiteral("Bearer ") + config.token;
}

QByteArray encodeFlatObject(const QMap<QString, QString>& map)
{
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        object.insert(it.key(), it.value());
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void addCommonFields(QMap<QString, QString>& map)
{
    map.insert(QStringLiteral("client"), QStringLiteral("app"));
    map.insert(QStringLiteral("platform"), QStringLiteral("mac"));
    map.insert(QStringLiteral("name"), computerName());
}

Exchange::Request jsonPost(const QUrl& target, const QMap<QString, QString>& body,
                           std::chrono::milliseconds timeout)
{
    Exchange::Request request;
    request.method = QByteArrayLiteral("POST");
    request.url = target;
    request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    request.body = encodeFlatObject(body);
    request.timeout = timeout;
    return request;
}

Exchange::Request bearerRequest(const QByteArray& method, const QUrl& target, const AgentConfig& config)
{
    Exchange::Request request;
    request.method = method;
    request.url = target;
    request.headers.append({QByteArrayLiteral("Authorization"), bearer(config).toUtf8()});
    request.timeout = kAccountTimeout;
    return request;
}

// Sends the request and runs check() on the answer: the body of a 2xx answer, or the
// transport error, or the server's Failure.
Result<QByteArray> sendChecked(const Exchange::Request& request, detail::CallState* call)
{
    auto response = Exchange::send(request, call);
    if (!response) {
        return response.error();
    }
    if (auto failure = check(response->status, response->body)) {
        return Error::fromFailure(*failure);
    }
    return response->body;
}

template<class T> Result<T> decodeWith(Result<QByteArray> body, Result<T> (*decode)(const QByteArray&))
{
    if (!body) {
        return body.error();
    }
    return decode(body.value());
}

// One query item of a URL: absent when missing or written without "=".
std::optional<QString> firstQueryValue(const QUrl& url, const QString& name)
{
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty()) {
        return std::nullopt;
    }
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? item : item.left(eq);
        if (QUrl::fromPercentEncoding(key.toUtf8()) != name) {
            continue;
        }
        if (eq < 0) {
            return std::nullopt; // the first item of that name counts, and it has no value
        }
        return QUrl::fromPercentEncoding(item.mid(eq + 1).toUtf8());
    }
    return std::nullopt;
}

// Unquotes one value of an environment-style file such as /etc/machine-info.
QString unquoteShellValue(const QString& raw)
{
    QString out;
    QChar quote;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (quote.isNull()) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
                out += raw.at(++i);
            } else if (c == QLatin1Char('#') && (i == 0 || raw.at(i - 1).isSpace())) {
                break; // a comment after the value
            } else {
                out += c;
            }
        } else if (c == quote) {
            quote = QChar();
        } else if (quote == QLatin1Char('"') && c == QLatin1Char('\\') && i + 1 < raw.size()) {
            out += raw.at(++i);
        } else {
            out += c;
        }
    }
    return out.trimmed();
}

} // namespace

// --- Decoding ---------------------------------------------------------------------------

Result<ServerConfig> decodeServerConfig(const QByteArray& body)
{
    const auto object = parseObject(body);
    if (!object) {
        return notAnObject();
    }
    const Reader r{*object, {}};
    auto google = r.boolean("google");
    if (!google) {
        return google.error();
    }
    auto appleWeb = r.optionalBoolean("apple_web");
    if (!appleWeb) {
        return appleWeb.error();
    }
    auto email = r.boolean("email");
    if (!email) {
        return email.error();
    }
    auto inviteOnly = r.boolean("invite_only");
    if (!inviteOnly) {
        return inviteOnly.error();
    }
    return ServerConfig{google.value(), appleWeb.value(), email.value(), inviteOnly.value()};
}

Result<User> decodeUser(const QByteArray& body)
{
    const auto object = parseObject(body);
    if (!object) {
        return notAnObject();
    }
    return readUser(*object, {});
}

Result<Session> decodeSession(const QByteArray& body)
{
    const auto object = parseObject(body);
    if (!object) {
        return notAnObject();
    }
    auto token = Reader{*object, {}}.string("token");
    if (!token) {
        return token.error();
    }
    auto user = readNestedUser(*object);
    if (!user) {
        return user.error();
    }
    return Session{token.value(), user.value()};
}

Result<Pairing> decodePairing(const QByteArray& body)
{
    const auto object = parseObject(body);
    if (!object) {
        return notAnObject();
    }
    const Reader r{*object, {}};
    auto code = r.string("code");
    if (!code) {
        return code.error();
    }
    auto deepLink = r.string("deep_link");
    if (!deepLink) {
        return deepLink.error();
    }
    auto expiresIn = r.integer("expires_in");
    if (!expiresIn) {
        return expiresIn.error();
    }
    return Pairing{code.value(), deepLink.value(), expiresIn.value()};
}

Result<User> decodeMe(const QByteArray& body)
{
    const auto object = parseObject(body);
    if (!object) {
        return notAnObject();
    }
    return readNestedUser(*object);
}

std::optional<qint64> decodeCurrentDevice(const QByteArray& body)
{
    const auto object = parseObject(body);
    if (!object) {
        return std::nullopt;
    }
    return Reader::asInteger(object->value(QLatin1String("current")));
}

QString decodeCodePurpose(const QByteArray& body)
{
    if (const auto object = parseObject(body)) {
        const QJsonValue purpose = object->value(QLatin1String("purpose"));
        if (purpose.isString()) {
            return purpose.toString();
        }
    }
    return QStringLiteral("login");
}

// --- Pure helpers -----------------------------------------------------------------------

Result<QUrl> url(const QString& server, const QString& path)
{
    const QString trimmed = server.trimmed();
    const QUrl base(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !base.isValid() || base.scheme().isEmpty()) {
        return badURL(server);
    }
    return withServicePath(base, path);
}

std::optional<Failure> check(int httpStatus, const QByteArray& body)
{
    if (httpStatus == 0 || (httpStatus >= 200 && httpStatus <= 299)) {
        return std::nullopt;
    }
    if (const auto object = parseObject(body)) {
        const QJsonValue error = object->value(QLatin1String("error"));
        if (error.isString()) {
            return Failure{error.toString()};
        }
    }
    return Failure{QStringLiteral("Server returned HTTP %1").arg(httpStatus)};
}

Result<QUrl> googleStartURL(const QString& server)
{
    auto start = url(server, QStringLiteral("auth/google/start"));
    if (!start) {
        return start;
    }
    QUrl result = start.value();
    result.setQuery(QStringLiteral("client=app"));
    return result;
}

GoogleCallback readGoogleCallback(const QUrl& callback)
{
    const auto status = firstQueryValue(callback, QStringLiteral("status"));
    const auto code = firstQueryValue(callback, QStringLiteral("code"));
    if (status == QStringLiteral("ok") && code) {
        return GooglePairingCode{*code};
    }
    const auto need = firstQueryValue(callback, QStringLiteral("need"));
    const auto ticket = firstQueryValue(callback, QStringLiteral("ticket"));
    if (need == QStringLiteral("invite") && ticket) {
        return GoogleInviteNeeded{*ticket};
    }
    const auto error = firstQueryValue(callback, QStringLiteral("error"));
    return Failure{error.value_or(QStringLiteral("Google sign-in failed"))};
}

QString verificationPath(const QString& purpose)
{
    return purpose == QStringLiteral("verify") ? QStringLiteral("auth/verify")
                                               : QStringLiteral("auth/code/verify");
}

QString prettyHostname(const QByteArray& machineInfo)
{
    QString value;
    const QString text = QString::fromUtf8(machineInfo);
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME"))) {
            continue;
        }
        const QString rest = line.mid(15).trimmed();
        if (!rest.startsWith(QLatin1Char('='))) {
            continue;
        }
        value = unquoteShellValue(rest.mid(1).trimmed()); // a later line overrides
    }
    return value;
}

QString computerName()
{
    QFile info(QString::fromLatin1(kMachineInfoPath));
    if (info.open(QIODevice::ReadOnly)) {
        const QString pretty = prettyHostname(info.readAll());
        if (!pretty.isEmpty()) {
            return pretty;
        }
    }
    const QString host = QSysInfo::machineHostName().trimmed();
    if (!host.isEmpty()) {
        return host;
    }
    return QString::fromLatin1(kFallbackComputerName);
}

QString defaultServerURL()
{
    return QStringLiteral(TOLVANE_DEFAULT_SERVER_URL);
}

QMap<QString, QString> socialCompletionBody(const QString& ticket, const QString& invite)
{
    QMap<QString, QString> body{{QStringLiteral("ticket"), ticket}, {QStringLiteral("invite"), invite}};
    addCommonFields(body);
    return body;
}

// --- Blocking operations ----------------------------------------------------------------

namespace {

Result<QByteArray> postWith(const QString& server, const QString& path, QMap<QString, QString> body,
                            detail::CallState* call)
{
    addCommonFields(body);
    auto target = url(server, path);
    if (!target) {
        return target.error();
    }
    return sendChecked(jsonPost(target.value(), body, kPostTimeout), call);
}

Result<ServerConfig> configWith(const QString& server, detail::CallState* call)
{
    auto target = url(server, QStringLiteral("auth/config"));
    if (!target) {
        return target.error();
    }
    Exchange::Request request;
    request.method = QByteArrayLiteral("GET");
    request.url = target.value();
    request.timeout = kConfigTimeout;
    return decodeWith(sendChecked(request, call), &decodeServerConfig);
}

Result<Session> loginWith(const QString& server, const QString& email, const QString& password,
                          detail::CallState* call)
{
    return decodeWith(postWith(server, QStringLiteral("auth/login"),
                               {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}},
                               call),
                      &decodeSession);
}

Result<Session> pairWith(const QString& server, const QString& code, detail::CallState* call)
{
    return decodeWith(postWith(server, QStringLiteral("auth/pair"), {{QStringLiteral("code"), code}}, call),
                      &decodeSession);
}

Result<QString> sendCodeWith(const QString& server, const QString& email, detail::CallState* call)
{
    auto body = postWith(server, QStringLiteral("auth/code"), {{QStringLiteral("email"), email}}, call);
    if (!body) {
        return body.error();
    }
    return decodeCodePurpose(body.value());
}

Result<Session> verifyCodeWith(const QString& server, const QString& email, const QString& code,
                               const QString& purpose, detail::CallState* call)
{
    return decodeWith(postWith(server, verificationPath(purpose),
                               {{QStringLiteral("email"), email}, {QStringLiteral("code"), code}}, call),
                      &decodeSession);
}

Result<Session> completeSocialWith(const QString& server, const QString& ticket, const QString& invite,
                                   detail::CallState* call)
{
    // The server string is parsed as typed here, without the trimming of url().
    const QUrl base(server, QUrl::StrictMode);
    if (server.isEmpty() || !base.isValid() || base.scheme().isEmpty()) {
        return badURL(server);
    }
    const QUrl target = withServicePath(base, QStringLiteral("auth/social/complete"));
    return decodeWith(
        sendChecked(jsonPost(target, socialCompletionBody(ticket, invite), kSocialTimeout), call),
        &decodeSession);
}

Result<User> meWith(const AgentConfig& config, detail::CallState* call)
{
    auto target = url(config.serverURL, QStringLiteral("v1/me"));
    if (!target) {
        return target.error();
    }
    return decodeWith(sendChecked(bearerRequest("GET", target.value(), config), call), &decodeMe);
}

Result<Pairing> newPairingCodeWith(const AgentConfig& config, detail::CallState* call)
{
    auto target = url(config.serverURL, QStringLiteral("v1/pairing"));
    if (!target) {
        return target.error();
    }
    // No body and no Content-Type: the request is a bare POST.
    return decodeWith(sendChecked(bearerRequest("POST", target.value(), config), call), &decodePairing);
}

void signOutWith(const AgentConfig& config, detail::CallState* call)
{
    // Tell the server to forget this device when it can say which one it is; whatever
    // happens, the device is signed out locally at the end.
    if (auto list = url(config.serverURL, QStringLiteral("v1/devices"))) {
        // The device list is read whatever its status: some servers answer it with an
        // error status and still name the current device.
        if (auto response = Exchange::send(bearerRequest("GET", list.value(), config), call)) {
            if (auto current = decodeCurrentDevice(response->body)) {
                const QString path = QStringLiteral("v1/devices/%1").arg(*current);
                if (auto device = url(config.serverURL, path)) {
                    (void)Exchange::send(bearerRequest("DELETE", device.value(), config), call);
                }
            }
        }
    }
    AgentConfig::remove();
}

} // namespace

Result<QByteArray> post(const QString& server, const QString& path, const QMap<QString, QString>& body)
{
    return postWith(server, path, body, nullptr);
}

Result<ServerConfig> config(const QString& server)
{
    return configWith(server, nullptr);
}

Result<Session> login(const QString& server, const QString& email, const QString& password)
{
    return loginWith(server, email, password, nullptr);
}

Result<Session> pair(const QString& server, const QString& code)
{
    return pairWith(server, code, nullptr);
}

Result<QString> sendCode(const QString& server, const QString& email)
{
    return sendCodeWith(server, email, nullptr);
}

Result<Session> verifyCode(const QString& server, const QString& email, const QString& code,
                           const QString& purpose)
{
    return verifyCodeWith(server, email, code, purpose, nullptr);
}

Result<Session> completeSocial(const QString& server, const QString& ticket, const QString& invite)
{
    return completeSocialWith(server, ticket, invite, nullptr);
}

Result<User> me(const AgentConfig& config)
{
    return meWith(config, nullptr);
}

Result<Pairing> newPairingCode(const AgentConfig& config)
{
    return newPairingCodeWith(config, nullptr);
}

void signOut(const AgentConfig& config)
{
    signOutWith(config, nullptr);
}

// --- Asynchronous operations ------------------------------------------------------------

namespace {

// Worker threads for account calls, kept apart from the global pool so that slow account
// requests never hold up other work. Never destroyed: a request still running when the
// process ends must not make the exit wait for its time-out.
QThreadPool& callPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(8);
        p->setExpiryTimeout(30'000);
        return p;
    }();
    return *pool;
}

// Runs `work` on a pool thread and hands its result to `deliver` on the receiver's thread
// through a queued signal, which Qt drops safely if the receiver is destroyed meanwhile.
// `unconditional` work runs even when the call is cancelled before it starts (sign-out
// must always end with the configuration file removed).
template<class T, class Work>
Call startCall(QObject* receiver, std::function<void(T)> deliver, Work work, bool unconditional = false)
{
    auto state = std::make_shared<detail::CallState>();
    auto slot = std::make_shared<std::optional<T>>();
    Call handle(state);
    // Without a receiver the work still runs; there is nobody to tell the result.
    if (receiver) {
        // The connection holds the state; it is cut after delivery, on cancel() or when
        // the receiver goes, so the state does not keep itself alive.
        state->setConnection(QObject::connect(
            state->notifier.get(), &detail::CallNotifier::ready, receiver,
            [state, slot, deliver = std::move(deliver)]() {
                if (state->cancelled || state->finished.exchange(true) || !*slot) {
                    return;
                }
                state->disconnect();
                T value = std::move(**slot);
                slot->reset();
                deliver(std::move(value));
            },
            Qt::QueuedConnection));
    }
    const bool hasReceiver = receiver != nullptr;
    callPool().start([state, slot, unconditional, hasReceiver, work = std::move(work)]() mutable {
        if (state->cancelled && !unconditional) {
            return;
        }
        slot->emplace(work(state.get()));
        if (!state->cancelled) {
            emit state->notifier->ready();
        }
        if (!hasReceiver) {
            state->finished = true;
        }
    });
    return handle;
}

template<class T, class Work> Call startResultCall(QObject* receiver, Callback<T> done, Work work)
{
    return startCall<Result<T>>(receiver, std::move(done), std::move(work));
}

} // namespace

void Call::cancel()
{
    if (m_state) {
        m_state->cancel();
    }
}

bool Call::isRunning() const
{
    return m_state && !m_state->cancelled && !m_state->finished;
}

Call config(const QString& server, QObject* receiver, Callback<ServerConfig> done)
{
    return startResultCall<ServerConfig>(receiver, std::move(done),
                                         [server](auto* call) { return configWith(server, call); });
}

Call login(const QString& server, const QString& email, const QString& password, QObject* receiver,
           Callback<Session> done)
{
    return startResultCall<Session>(receiver, std::move(done), [server, email, password](auto* call) {
        return loginWith(server, email, password, call);
    });
}

Call pair(const QString& server, const QString& code, QObject* receiver, Callback<Session> done)
{
    return startResultCall<Session>(receiver, std::move(done),
                                    [server, code](auto* call) { return pairWith(server, code, call); });
}

Call sendCode(const QString& server, const QString& email, QObject* receiver, Callback<QString> done)
{
    return startResultCall<QString>(
        receiver, std::move(done), [server, email](auto* call) { return sendCodeWith(server, email, call); });
}

Call verifyCode(const QString& server, const QString& email, const QString& code, const QString& purpose,
                QObject* receiver, Callback<Session> done)
{
    return startResultCall<Session>(receiver, std::move(done), [server, email, code, purpose](auto* call) {
        return verifyCodeWith(server, email, code, purpose, call);
    });
}

Call completeSocial(const QString& server, const QString& ticket, const QString& invite, QObject* receiver,
                    Callback<Session> done)
{
    return startResultCall<Session>(receiver, std::move(done), [server, ticket, invite](auto* call) {
        return completeSocialWith(server, ticket, invite, call);
    });
}

Call me(const AgentConfig& config, QObject* receiver, Callback<User> done)
{
    return startResultCall<User>(receiver, std::move(done),
                                 [config](auto* call) { return meWith(config, call); });
}

Call newPairingCode(const AgentConfig& config, QObject* receiver, Callback<Pairing> done)
{
    return startResultCall<Pairing>(receiver, std::move(done),
                                    [config](auto* call) { return newPairingCodeWith(config, call); });
}

Call signOut(const AgentConfig& config, QObject* receiver, std::function<void()> done)
{
    struct Nothing {};
    return startCall<Nothing>(
        receiver,
        [done = std::move(done)](Nothing) {
            if (done)
                done();
        },
        [config](auto* call) {
            signOutWith(config, call);
            return Nothing{};
        },
        /*unconditional=*/true);
}

} // namespace AuthClient
