// SPDX-License-Identifier: MIT
#include "desktop/wayland/portal_request.h"
#include "desktop/wayland/wayland_log.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <utility>

QString PortalResponse::reason(const QString& method) const
{
    if (!code)
        return method + QStringLiteral(": ") + error;
    return method + QStringLiteral(" refused (response %1)").arg(*code);
}

namespace {

const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// One request in flight: listens for the Response on the request's path (and on the
// path an older portal returns instead), ends with the first outcome.
class PendingRequest : public QObject {
    Q_OBJECT
public:
    PendingRequest(QDBusConnection bus, QString service, std::function<void(const PortalResponse&)> done,
                   QObject* context)
        : QObject(context), m_bus(std::move(bus)), m_service(std::move(service)), m_done(std::move(done))
    {
    }

    void start(const QDBusMessage& message, const QString& token, int timeoutMs)
    {
        const QString expected = PortalRequest::requestPath(m_bus, token);
        listen(expected);
        if (timeoutMs >= 0) {
            m_timer.setSingleShot(true);
            connect(&m_timer, &QTimer::timeout, this,
                    [this] { finish({std::nullopt, {}, QStringLiteral("no answer in time")}); });
            m_timer.start(timeoutMs);
        }
        auto* watcher = new QDBusPendingCallWatcher(
            m_bus.asyncCall(message, timeoutMs >= 0 ? qMax(1, timeoutMs) : -1), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, expected](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    const QDBusPendingReply<QDBusObjectPath> reply = *w;
                    if (reply.isError())
                        finish({std::nullopt, {}, reply.error().message()});
                    else if (reply.value().path() != expected)
                        listen(reply.value().path());
                });
    }

private slots:
    void onResponse(uint code, const QVariantMap& results) { finish({code, results, {}}); }

private:
    void listen(const QString& path)
    {
        m_paths << path;
        m_bus.connect(m_service, path, kRequestInterface, QStringLiteral("Response"), this,
                      SLOT(onResponse(uint, QVariantMap)));
    }

    void finish(const PortalResponse& response)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.stop();
        for (const QString& path : std::as_const(m_paths))
            m_bus.disconnect(m_service, path, kRequestInterface, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap)));
        const auto done = std::move(m_done);
        deleteLater();
        if (done)
            done(response);
    }

    QDBusConnection m_bus;
    QString m_service;
    std::function<void(const PortalResponse&)> m_done;
    QStringList m_paths;
    QTimer m_timer;
    bool m_finished = false;
};

} // namespace

namespace PortalRequest {

QDBusConnection connectAs(const QString& appId, int timeoutMs)
{
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tolvane-portals"));
    if (!bus.isConnected() || appId.isEmpty())
        return bus;
    // Only as the first portal call on this connection.
    QDBusMessage registration = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), QString::fromLatin1(kPath),
        QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    registration << appId << QVariantMap();
    const QDBusMessage reply = bus.call(registration, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qCInfo(lcWayland) << "the portals know this program by no name:" << reply.errorMessage();
    return bus;
}

QString newToken()
{
    return QStringLiteral("tolvane%1").arg(QRandomGenerator::global()->generate());
}

QString requestPath(const QDBusConnection& bus, const QString& token)
{
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void call(QDBusConnection bus, const QString& service, const QDBusMessage& message, const QString& token,
          int timeoutMs, QObject* context, std::function<void(const PortalResponse&)> done)
{
    auto* pending = new PendingRequest(std::move(bus), service, std::move(done), context);
    pending->start(message, token, timeoutMs);
}

PortalResponse wait(QDBusConnection bus, const QString& service, const QDBusMessage& message,
                    const QString& token, int timeoutMs)
{
    QEventLoop loop;
    std::optional<PortalResponse> out;
    call(std::move(bus), service, message, token, timeoutMs, &loop, [&](const PortalResponse& r) {
        out = r;
        loop.quit();
    });
    // The start-up decision waits here, bounded by timeoutMs (the request's own timer).
    if (!out)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return out.value_or(PortalResponse{std::nullopt, {}, QStringLiteral("no answer in time")});
}

} // namespace PortalRequest

#include "portal_request.moc"
