// SPDX-License-Identifier: MIT
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

// The outcome of one portal request: the Response signal's code (0 done, 1 cancelled by
// the user, 2 ended otherwise) and results, or the reason there is no answer.
struct PortalResponse {
    std::optional<uint> code;
    QVariantMap results;
    QString error;

    bool succeeded() const { return code && *code == 0; }
    // Why the call of `method` did not succeed, for log lines: "Start refused (response 1)",
    // "CreateSession: no answer in time".
    QString reason(const QString& method) const;
};

// Calls of xdg-desktop-portal methods that answer through a Request object: the method
// returns the request's path at once, the answer comes later as its Response signal
// (after a dialog, say). The caller puts `handle_token` = `token` into the call's options;
// the signal is listened for before the call goes out, so a quick answer is not missed.
namespace PortalRequest {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// A connection of its own to the session bus for portal calls, on which this program
// names itself `appId` (its desktop entry's name) to xdg-desktop-portal 1.19 and later
// (org.freedesktop.host.portal.Registry): without it a program outside a sandbox has no
// application id, and a desktop may then keep nothing it allowed (a restore token, a
// shortcut). Older portals, and a name the portal does not know, leave it unnamed (logged).
// Waits at most `timeoutMs` for the portal.
QDBusConnection connectAs(const QString& appId, int timeoutMs = 1000);

// A fresh token for handle_token / session_handle_token.
QString newToken();

// Where the portal puts the Request object of a call made over `bus` with `token`.
QString requestPath(const QDBusConnection& bus, const QString& token);

// Sends `message` and calls `done` once on this thread: with the Response, the call's
// error, or "no answer in time" after `timeoutMs` (negative: waits as long as it takes).
// Nothing is called once `context` is gone.
void call(QDBusConnection bus, const QString& service, const QDBusMessage& message, const QString& token,
          int timeoutMs, QObject* context, std::function<void(const PortalResponse&)> done);

// The same, waited for: a nested event loop, without user input, for at most
// `timeoutMs`. For the start-up decision only.
PortalResponse wait(QDBusConnection bus, const QString& service, const QDBusMessage& message,
                    const QString& token, int timeoutMs);

} // namespace PortalRequest
