// SPDX-License-Identifier: MIT
#pragma once

// The pieces of a fake xdg-desktop-portal for tests: a private session bus of its own,
// and the portal's side of a Request (the reply with the request's path, then its
// Response signal).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <memory>

class PrivateBus {
public:
    ~PrivateBus()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    // Starts a dbus-daemon and connects a client and a portal connection to it.
    bool start()
    {
        m_daemon.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted())
            return false;
        while (!m_daemon.canReadLine()) {
            if (!m_daemon.waitForReadyRead(5000))
                return false;
        }
        const QString address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        client = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("client")));
        portal = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("portal")));
        return client->isConnected() && portal->isConnected();
    }

    std::unique_ptr<QDBusConnection> client; // the code under test talks here
    std::unique_ptr<QDBusConnection> portal; // the fake portal serves here

private:
    QProcess m_daemon;
};

// Sends the Response of the portal request at `request`.
inline void sendResponse(const QDBusConnection& bus, const QString& request, uint code,
                         const QVariantMap& results)
{
    QDBusMessage response = QDBusMessage::createSignal(
        request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    response << code << results;
    QDBusConnection(bus).send(response);
}

// Answers a portal method `call` made with `options`: replies with its request's path
// (returned) and, when `answer`, sends the request's Response (`code`, `results`) from
// the event loop.
inline QString answerRequest(const QDBusConnection& bus, const QDBusMessage& call, const QVariantMap& options,
                             uint code, const QVariantMap& results, bool answer = true)
{
    QString sender = call.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                .arg(sender, options.value(QStringLiteral("handle_token")).toString());
    QDBusConnection(bus).send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    if (answer)
        QTimer::singleShot(0, [bus, request, code, results] { sendResponse(bus, request, code, results); });
    return request;
}
