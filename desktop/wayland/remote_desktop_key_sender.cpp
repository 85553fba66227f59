// SPDX-License-Identifier: MIT
#include "desktop/wayland/remote_desktop_key_sender.h"

#include "desktop/atomic_file.h"
#include "desktop/wayland/evdev_stroke.h"
#include "desktop/wayland/wayland_log.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <utility>

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
// What the token file holds after the user said no (a token is never this word).
const QByteArray kRefusedMark = "refused";
// A restore token is short; anything longer is not one of ours.
constexpr qint64 kTokenFileLimit = 4096;
constexpr uint kPressed = 1;
constexpr uint kReleased = 0;

} // namespace

RemoteDesktopKeySender::RemoteDesktopKeySender(QDBusConnection bus, std::shared_ptr<KeySender> fallback,
                                               QString tokenFile, QString service)
    : m_bus(std::move(bus)), m_fallback(std::move(fallback)), m_tokenFile(std::move(tokenFile)),
      m_service(std::move(service))
{
    m_refused = storedToken().toUtf8() == kRefusedMark;
    if (m_refused) {
        m_state = State::Unavailable;
        m_reason = QStringLiteral("typing was not allowed");
    }
}

RemoteDesktopKeySender::~RemoteDesktopKeySender()
{
    if (!m_session.path().isEmpty())
        m_bus.call(QDBusMessage::createMethodCall(m_service, m_session.path(), kSessionInterface,
                                                  QStringLiteral("Close")),
                   QDBus::NoBlock);
}

QDBusMessage RemoteDesktopKeySender::portalCall(const QString& member) const
{
    return QDBusMessage::createMethodCall(m_service, QString::fromLatin1(PortalRequest::kPath), kInterface,
                                          member);
}

void RemoteDesktopKeySender::setState(State state)
{
    m_state = state;
    emit stateChanged();
    if (state == State::Starting)
        return;
    // An answer, whichever: whoever waited for it looks at reaches() again.
    const auto waiting = std::exchange(m_waiting, {});
    for (const auto& answered : waiting)
        answered();
}

void RemoteDesktopKeySender::start()
{
    if (m_state == State::Starting || m_state == State::Started || m_state == State::Unavailable)
        return;
    m_reason.clear();
    setState(State::Starting);
    // The version decides whether the permission can be kept; a portal without this
    // interface's backend answers here with an error.
    QDBusMessage get = QDBusMessage::createMethodCall(m_service, QString::fromLatin1(PortalRequest::kPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("GetAll"));
    get << kInterface;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(get, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QVariantMap> reply = *w;
        if (reply.isError())
            return fail(QStringLiteral("no RemoteDesktop portal: ") + reply.error().message());
        const QVariantMap properties = reply.value();
        if (properties.isEmpty())
            return fail(QStringLiteral("no RemoteDesktop portal on this desktop"));
        const uint types = properties.value(QStringLiteral("AvailableDeviceTypes")).toUInt();
        if (!(types & kKeyboard))
            return fail(QStringLiteral("the RemoteDesktop portal offers no keyboard"));
        createSession(properties.value(QStringLiteral("version")).toUInt());
    });
}

void RemoteDesktopKeySender::askAgain()
{
    if (m_refused) {
        m_refused = false;
        store({});
    }
    if (m_state == State::Unavailable)
        m_state = State::Idle;
    start();
}

bool RemoteDesktopKeySender::canAskToReach(const std::optional<RunningApplication>&) const
{
    return m_state == State::Idle || m_state == State::Starting || m_state == State::Stopped;
}

void RemoteDesktopKeySender::askToReach(std::function<void()> answered)
{
    if (!canAskToReach(std::nullopt)) {
        answered();
        return;
    }
    m_waiting.push_back(std::move(answered));
    start();
}

void RemoteDesktopKeySender::createSession(uint version)
{
    const QString token = PortalRequest::newToken();
    QDBusMessage create = portalCall(QStringLiteral("CreateSession"));
    create << QVariantMap{{QStringLiteral("handle_token"), token},
                          {QStringLiteral("session_handle_token"), PortalRequest::newToken()}};
    PortalRequest::call(
        m_bus, m_service, create, token, kCallTimeoutMs, this, [this, version](const PortalResponse& r) {
            if (!r.succeeded())
                return fail(r.reason(QStringLiteral("CreateSession")));
            const QString session = r.results.value(QStringLiteral("session_handle")).toString();
            if (session.isEmpty())
                return fail(QStringLiteral("CreateSession gave no session"));
            m_session = QDBusObjectPath(session);
            m_bus.connect(m_service, session, kSessionInterface, QStringLiteral("Closed"), this,
                          SLOT(onSessionClosed(QVariantMap)));
            selectDevices(version);
        });
}

void RemoteDesktopKeySender::selectDevices(uint version)
{
    const QString token = PortalRequest::newToken();
    QVariantMap options{{QStringLiteral("handle_token"), token}, {QStringLiteral("types"), kKeyboard}};
    if (version >= 2) {
        options[QStringLiteral("persist_mode")] = kPersistUntilRevoked;
        const QString restore = storedToken();
        if (!restore.isEmpty())
            options[QStringLiteral("restore_token")] = restore;
    }
    QDBusMessage select = portalCall(QStringLiteral("SelectDevices"));
    select << QVariant::fromValue(m_session) << options;
    PortalRequest::call(
        m_bus, m_service, select, token, kCallTimeoutMs, this, [this](const PortalResponse& r) {
            if (!r.succeeded())
                return fail(r.reason(QStringLiteral("SelectDevices")), r.code && *r.code == 1);
            startSession();
        });
}

void RemoteDesktopKeySender::startSession()
{
    const QString token = PortalRequest::newToken();
    QDBusMessage startCall = portalCall(QStringLiteral("Start"));
    startCall << QVariant::fromValue(m_session) << QString()
              << QVariantMap{{QStringLiteral("handle_token"), token}};
    PortalRequest::call(m_bus, m_service, startCall, token, -1, this, [this](const PortalResponse& r) {
        if (!r.succeeded())
            return fail(r.code && *r.code == 1 ? QStringLiteral("typing was not allowed")
                                               : r.reason(QStringLiteral("Start")),
                        r.code && *r.code == 1);
        started(r.results);
    });
}

void RemoteDesktopKeySender::started(const QVariantMap& results)
{
    if (!(results.value(QStringLiteral("devices")).toUInt() & kKeyboard))
        return fail(QStringLiteral("the desktop allowed no keyboard"));
    // Each start hands out a new token; the old one is spent.
    const QString restore = results.value(QStringLiteral("restore_token")).toString();
    if (!restore.isEmpty())
        store(restore);
    m_reason.clear();
    qCInfo(lcWayland) << "synthetic keys through the RemoteDesktop portal";
    setState(State::Started);
}

void RemoteDesktopKeySender::fail(const QString& reason, bool refused, State state)
{
    if (!m_session.path().isEmpty()) {
        m_bus.disconnect(m_service, m_session.path(), kSessionInterface, QStringLiteral("Closed"), this,
                         SLOT(onSessionClosed(QVariantMap)));
        m_bus.call(QDBusMessage::createMethodCall(m_service, m_session.path(), kSessionInterface,
                                                  QStringLiteral("Close")),
                   QDBus::NoBlock);
        m_session = QDBusObjectPath();
    }
    if (refused) {
        m_refused = true;
        store(QString::fromLatin1(kRefusedMark));
    }
    m_reason = reason;
    qCInfo(lcWayland) << "RemoteDesktop portal not used:" << reason;
    setState(state);
}

void RemoteDesktopKeySender::onSessionClosed(const QVariantMap&)
{
    // Ended by the user (GNOME's indicator in the top bar) or the desktop: not reopened
    // behind the user's back; the next paste asks again.
    m_session = QDBusObjectPath();
    fail(QStringLiteral("the remote-control session was ended"), false, State::Stopped);
}

void RemoteDesktopKeySender::send(quint16 keyCode, quint64 flags)
{
    if (m_state != State::Started)
        return m_fallback->send(keyCode, flags);
    for (const EvdevStroke::Key& k : EvdevStroke::keys(keyCode, flags))
        m_keys.push_back(k);
    sendNextKey();
}

void RemoteDesktopKeySender::sendNextKey()
{
    if (m_keyInFlight || m_keys.empty())
        return;
    if (m_state != State::Started) {
        m_keys.clear(); // the session ended: half a stroke is not finished elsewhere
        return;
    }
    const EvdevStroke::Key k = m_keys.front();
    m_keys.pop_front();
    QDBusMessage notify = portalCall(QStringLiteral("NotifyKeyboardKeycode"));
    notify << QVariant::fromValue(m_session) << QVariantMap() << int(k.code)
           << (k.down ? kPressed : kReleased);
    m_keyInFlight = true;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError())
            qCInfo(lcWayland) << "RemoteDesktop key not sent:" << w->error().message();
        m_keyInFlight = false;
        sendNextKey();
    });
}

void RemoteDesktopKeySender::pasteFinished()
{
    m_fallback->pasteFinished();
}

bool RemoteDesktopKeySender::reaches(const std::optional<RunningApplication>& target) const
{
    return m_state == State::Started || m_fallback->reaches(target);
}

QString RemoteDesktopKeySender::storedToken() const
{
    QFile file(m_tokenFile);
    if (m_tokenFile.isEmpty() || !QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(kTokenFileLimit)).trimmed();
}

void RemoteDesktopKeySender::store(const QString& contents) const
{
    if (m_tokenFile.isEmpty())
        return;
    if (contents.isEmpty()) {
        QFile::remove(m_tokenFile);
        return;
    }
    // The token lets this program type without asking: readable by the user alone.
    QDir().mkpath(QFileInfo(m_tokenFile).absolutePath());
    if (const auto error = writeFileAtomically(m_tokenFile, contents.toUtf8(),
                                               QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        qCWarning(lcWayland).noquote() << "could not keep the remote-control permission:" << *error;
}
