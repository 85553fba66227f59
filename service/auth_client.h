// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"
#include "config/outcome.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

class QObject;

// Everything this device exchanges with the service apart from the ask: the sign-in
// options of a server, the four ways of signing in, the account, pairing codes for a
// phone and signing out. AuthClient keeps no state between calls.
//
// Every operation comes in two forms:
//  - blocking: returns a Result once the exchange is over. Call it from a worker thread
//    (the command line's background task); it runs its own event loop meanwhile.
//  - asynchronous: takes a receiver and a callback, runs on a pool thread and returns a
//    Call at once. The callback runs later on the receiver's thread, exactly once, unless
//    the call was cancelled or the receiver destroyed first.
namespace AuthClient {

// The service refused a request; message is the server's `error` text or
// "Server returned HTTP <status>". It is shown to the user unchanged.
struct Failure {
    QString message;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// Why an operation failed, with the text to show. For Kind::Failure the description is
// the Failure's message.
struct Error {
    enum class Kind {
        BadURL,    // the server string is empty, not a URL, or has no scheme
        Transport, // no connection, time-out, TLS, refused plain http, ...
        Cancelled, // the caller cancelled the call (asynchronous callers never see it)
        Failure,   // the server answered with a status outside 200..299
        Decoding,  // a 2xx answer that does not decode into the expected record
    };
    Kind kind = Kind::Transport;
    QString description;

    bool isFailure() const { return kind == Kind::Failure; }
    Failure failure() const { return Failure{description}; }

    static Error fromFailure(const Failure& f) { return Error{Kind::Failure, f.message}; }
};

// A value or the Error that prevented it.
template<class T> using Result = Outcome<T, Error>;

// --- Records as the service sends them -------------------------------------------------

// Sign-in options of a server ("auth/config").
struct ServerConfig {
    bool google = false;
    std::optional<bool> appleWeb;
    bool email = false;
    bool inviteOnly = false;
    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct User {
    QString email;
    QString plan;
    QString role;
    friend bool operator==(const User&, const User&) = default;
};

// The result of every sign-in.
struct Session {
    QString token;
    User user;
    friend bool operator==(const Session&, const Session&) = default;
};

// A pairing code for a phone ("v1/pairing").
struct Pairing {
    QString code;
    QString deepLink;
    qint64 expiresIn = 0; // seconds, counted from the response
    friend bool operator==(const Pairing&, const Pairing&) = default;
};

// Decoders for the response bodies. Keys are matched exactly, unknown keys are ignored,
// an optional key may be missing or null, integers must be integral JSON numbers.
Result<ServerConfig> decodeServerConfig(const QByteArray& body);
Result<User> decodeUser(const QByteArray& body);
Result<Session> decodeSession(const QByteArray& body);
Result<Pairing> decodePairing(const QByteArray& body);
Result<User> decodeMe(const QByteArray& body);                     // {"user": {...}}
std::optional<qint64> decodeCurrentDevice(const QByteArray& body); // {"current": n}
// The purpose of a sent code: the `purpose` string, or "login" for any other body.
QString decodeCodePurpose(const QByteArray& body);

// --- Pure helpers -----------------------------------------------------------------------

// The server URL with `path` appended as path components. The server string is trimmed
// first; it must parse as an absolute URL with a scheme.
Result<QUrl> url(const QString& server, const QString& path);

// Absent when `httpStatus` is 0 (not an HTTP response) or in 200..299; otherwise the
// Failure with the body's `error` string or "Server returned HTTP <status>".
std::optional<Failure> check(int httpStatus, const QByteArray& body);

// url(server, "auth/google/start") with its query replaced by exactly `client=app`.
Result<QUrl> googleStartURL(const QString& server);

// The callback URL (scheme "vornik") that ends the browser's Google sign-in.
struct GooglePairingCode {
    QString code; // sign in with pair(server, code)
    friend bool operator==(const GooglePairingCode&, const GooglePairingCode&) = default;
};
struct GoogleInviteNeeded {
    QString ticket; // keep for completeSocial() with the invite code the user types
    friend bool operator==(const GoogleInviteNeeded&, const GoogleInviteNeeded&) = default;
};
using GoogleCallback = std::variant<GooglePairingCode, GoogleInviteNeeded, Failure>;
GoogleCallback readGoogleCallback(const QUrl& callback);

// "auth/verify" for the purpose "verify", "auth/code/verify" for any other.
QString verificationPath(const QString& purpose);

// The computer's user-visible name sent as `name`: PRETTY_HOSTNAME from
// /etc/machine-info, else the host name, else "Mac".
QString computerName();
// PRETTY_HOSTNAME read from the bytes of a machine-info file; empty when not set.
QString prettyHostname(const QByteArray& machineInfo);

// The server the sign-in window proposes when there is no configuration (a build option).
QString defaultServerURL();

// The body of the social completion: ticket, invite (as typed) and the common fields.
QMap<QString, QString> socialCompletionBody(const QString& ticket, const QString& invite);

// --- Blocking operations (worker threads only) ----------------------------------------

Result<ServerConfig> config(const QString& server);
Result<Session> login(const QString& server, const QString& email, const QString& password);
Result<Session> pair(const QString& server, const QString& code);
Result<QString> sendCode(const QString& server, const QString& email); // the purpose
Result<Session> verifyCode(const QString& server, const QString& email, const QString& code,
                           const QString& purpose);
// The server string is used as typed (not trimmed).
Result<Session> completeSocial(const QString& server, const QString& ticket, const QString& invite);
Result<User> me(const AgentConfig& config);
Result<Pairing> newPairingCode(const AgentConfig& config);
// Best effort: tells the server to forget this device, then removes the configuration
// file on every path. Never fails.
void signOut(const AgentConfig& config);

// POSTs `body` plus the common fields (client, platform, name; they overwrite caller
// keys) as one flat JSON object, 30 s time-out; returns the body of a 2xx answer.
Result<QByteArray> post(const QString& server, const QString& path, const QMap<QString, QString>& body);

// --- Asynchronous operations ------------------------------------------------------------

namespace detail {
struct CallState;
}

// Handle of a running asynchronous call. Copies share the call; a default-constructed
// Call is not running. Dropping the handle does not cancel the call.
class Call {
public:
    Call() = default;
    explicit Call(std::shared_ptr<detail::CallState> state) : m_state(std::move(state)) {}

    // Stops the transfer. When called on the receiver's thread, the callback is
    // guaranteed not to run afterwards. Safe to call more than once, or after the end.
    void cancel();
    // True until the callback has run or the call was cancelled.
    bool isRunning() const;

private:
    std::shared_ptr<detail::CallState> m_state;
};

template<class T> using Callback = std::function<void(Result<T>)>;

Call config(const QString& server, QObject* receiver, Callback<ServerConfig> done);
Call login(const QString& server, const QString& email, const QString& password, QObject* receiver,
           Callback<Session> done);
Call pair(const QString& server, const QString& code, QObject* receiver, Callback<Session> done);
Call sendCode(const QString& server, const QString& email, QObject* receiver, Callback<QString> done);
Call verifyCode(const QString& server, const QString& email, const QString& code, const QString& purpose,
                QObject* receiver, Callback<Session> done);
Call completeSocial(const QString& server, const QString& ticket, const QString& invite, QObject* receiver,
                    Callback<Session> done);
Call me(const AgentConfig& config, QObject* receiver, Callback<User> done);
Call newPairingCode(const AgentConfig& config, QObject* receiver, Callback<Pairing> done);
// `done` runs after the configuration file is gone.
Call signOut(const AgentConfig& config, QObject* receiver, std::function<void()> done);

} // namespace AuthClient
