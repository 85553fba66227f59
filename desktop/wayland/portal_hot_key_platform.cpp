// SPDX-License-Identifier: MIT
#include "desktop/wayland/portal_hot_key_platform.h"
#include "desktop/wayland/kglobalaccel_hot_key_platform.h"
#include "desktop/wayland/wayland_log.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <utility>

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalShortcut)

QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s)
{
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s)
{
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

QString newToken()
{
    return QStringLiteral("tolvane%1").arg(QRandomGenerator::global()->generate());
}

// Where the portal puts the Request object of a call made with `token`.
QString requestPath(const QDBusConnection& bus, const QString& token)
{
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

// Waits for the Response of one portal request, within the deadline.
class ResponseWaiter : public QObject {
    Q_OBJECT
public:
    ResponseWaiter(QDBusConnection bus, QString service)
        : m_bus(std::move(bus)), m_service(std::move(service))
    {
    }

    // The response code and results, or the reason there are none.
    struct Outcome {
        std::optional<uint> code;
        QVariantMap results;
        QString error;
    };

    Outcome call(QDBusMessage message, const QString& token, const QDeadlineTimer& deadline)
    {
        // Listen before calling: the answer may come right after the reply.
        listen(requestPath(m_bus, token));
        QDBusPendingCallWatcher watcher(
            m_bus.asyncCall(message, int(qMax<qint64>(1, deadline.remainingTime()))));
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, this, [&](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            if (reply.isError()) {
                m_outcome.error = reply.error().message();
                m_loop.quit();
            } else if (reply.value().path() != requestPath(m_bus, token)) {
                listen(reply.value().path()); // an older portal's own path
            }
        });
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        timer.start(int(qMax<qint64>(0, deadline.remainingTime())));
        if (!m_outcome.code && m_outcome.error.isEmpty())
            m_loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!m_outcome.code && m_outcome.error.isEmpty())
            m_outcome.error = QStringLiteral("no answer in time");
        for (const QString& path : std::as_const(m_paths))
            m_bus.disconnect(m_service, path, kRequestInterface, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap)));
        return m_outcome;
    }

private slots:
    void onResponse(uint code, const QVariantMap& results)
    {
        if (m_outcome.code)
            return;
        m_outcome.code = code;
        m_outcome.results = results;
        m_loop.quit();
    }

private:
    void listen(const QString& path)
    {
        m_paths << path;
        m_bus.connect(m_service, path, kRequestInterface, QStringLiteral("Response"), this,
                      SLOT(onResponse(uint, QVariantMap)));
    }

    QDBusConnection m_bus;
    QString m_service;
    QStringList m_paths;
    QEventLoop m_loop;
    Outcome m_outcome;
};

QStringList shortcutIds(const QVariant& value)
{
    QStringList ids;
    if (!value.canConvert<QDBusArgument>())
        return ids;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::ArrayType)
        return ids;
    QList<PortalShortcut> shortcuts;
    arg >> shortcuts;
    for (const PortalShortcut& s : std::as_const(shortcuts))
        ids << s.id;
    return ids;
}

QList<PortalShortcut> shortcutList(const std::map<QString, QString>& triggers)
{
    QList<PortalShortcut> list;
    for (const auto& [id, trigger] : triggers) {
        const QString description =
            id == QLatin1String("ask") ? QStringLiteral("Ask Tolvane") : QStringLiteral("Reply with Tolvane");
        list << PortalShortcut{
            id,
            {{QStringLiteral("description"), description}, {QStringLiteral("preferred_trigger"), trigger}}};
    }
    return list;
}

} // namespace

QString PortalHotKeyPlatform::trigger(quint32 keyCode, quint32 modifiers)
{
    const int combination = KGlobalAccelHotKeyPlatform::qtKey(keyCode, modifiers);
    if (combination == 0)
        return {};
    const int key = combination & 0x01ffffff;
    QString name;
    if (key == 0x20)
        name = QStringLiteral("space");
    else if (key >= 0x41 && key <= 0x5a)
        name = QChar(key - 0x41 + 'a');
    else if (key >= 0x30 && key <= 0x39)
        name = QChar(key);
    else if (key == 0x01000004)
        name = QStringLiteral("Return");
    else if (key == 0x01000001)
        name = QStringLiteral("Tab");
    else if (key >= 0x01000030 && key <= 0x0100003b)
        name = QStringLiteral("F%1").arg(key - 0x01000030 + 1);
    else
        return {};
    QString words;
    if (combination & 0x04000000)
        words += QStringLiteral("CTRL+");
    if (combination & 0x08000000)
        words += QStringLiteral("ALT+");
    if (combination & 0x02000000)
        words += QStringLiteral("SHIFT+");
    return words + name;
}

std::shared_ptr<PortalHotKeyPlatform> PortalHotKeyPlatform::create(QDBusConnection bus, QString* reason,
                                                                   int timeoutMs, const QString& service)
{
    const auto fail = [reason](const QString& why) -> std::shared_ptr<PortalHotKeyPlatform> {
        if (reason)
            *reason = why;
        return nullptr;
    };
    if (!bus.isConnected())
        return fail(QStringLiteral("no session bus"));
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    const QDeadlineTimer deadline(timeoutMs);

    const QString sessionToken = newToken();
    QString token = newToken();
    QDBusMessage create =
        QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("CreateSession"));
    create << QVariantMap{{QStringLiteral("handle_token"), token},
                          {QStringLiteral("session_handle_token"), sessionToken}};
    ResponseWaiter::Outcome created = ResponseWaiter(bus, service).call(create, token, deadline);
    if (!created.code)
        return fail(QStringLiteral("CreateSession: ") + created.error);
    if (*created.code != 0)
        return fail(QStringLiteral("CreateSession refused (response %1)").arg(*created.code));
    const QString session = created.results.value(QStringLiteral("session_handle")).toString();
    if (session.isEmpty())
        return fail(QStringLiteral("CreateSession gave no session"));

    std::shared_ptr<PortalHotKeyPlatform> platform(
        new PortalHotKeyPlatform(bus, service, QDBusObjectPath(session)));
    // Subscribed before binding, so a press right after the binding is not missed.
    bus.connect(service, kPath, kInterface, QStringLiteral("Activated"), platform.get(),
                SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus.connect(service, kPath, kInterface, QStringLiteral("Deactivated"), platform.get(),
                SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));

    token = newToken();
    QDBusMessage bind =
        QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("BindShortcuts"));
    bind << QVariant::fromValue(QDBusObjectPath(session))
         << QVariant::fromValue(shortcutList(platform->m_triggers)) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    ResponseWaiter::Outcome bound = ResponseWaiter(bus, service).call(bind, token, deadline);
    const auto closeSession = [&] {
        bus.call(QDBusMessage::createMethodCall(service, session,
                                                QStringLiteral("org.freedesktop.portal.Session"),
                                                QStringLiteral("Close")),
                 QDBus::NoBlock);
    };
    if (!bound.code) {
        closeSession();
        return fail(QStringLiteral("BindShortcuts: ") + bound.error);
    }
    if (*bound.code != 0) {
        closeSession();
        return fail(QStringLiteral("BindShortcuts refused (response %1)").arg(*bound.code));
    }
    const QStringList ids = shortcutIds(bound.results.value(QStringLiteral("shortcuts")));
    if (!ids.contains(QLatin1String("ask")) || !ids.contains(QLatin1String("reply"))) {
        closeSession();
        return fail(
            QStringLiteral("BindShortcuts bound %1 of our 2 shortcuts")
                .arg(int(ids.contains(QLatin1String("ask"))) + int(ids.contains(QLatin1String("reply")))));
    }
    return platform;
}

PortalHotKeyPlatform::PortalHotKeyPlatform(QDBusConnection bus, QString service, QDBusObjectPath session)
    : m_bus(std::move(bus)), m_service(std::move(service)), m_session(std::move(session))
{
}

std::optional<HotKeyPlatform::Ref> PortalHotKeyPlatform::installEventHandler(Handler handler)
{
    m_handler = std::move(handler);
    return Ref{1};
}

HotKeyPlatform::Registration PortalHotKeyPlatform::registerHotKey(quint32 keyCode, quint32 modifiers,
                                                                  Identifier identifier)
{
    const QString words = trigger(keyCode, modifiers);
    if (words.isEmpty())
        return {kHotKeyInvalidErr, std::nullopt};
    // The application makes the ask hot key first and the reply hot key next.
    bool askTaken = false;
    for (const auto& entry : m_actions)
        askTaken = askTaken || entry.second.id == QLatin1String("ask");
    const QString id = askTaken ? QStringLiteral("reply") : QStringLiteral("ask");
    if (m_triggers[id] != words) {
        m_triggers[id] = words;
        bind();
    }
    const Ref ref = m_nextRef++;
    m_actions[ref] = Action{id, identifier};
    return {kNoErr, ref};
}

void PortalHotKeyPlatform::bind()
{
    // The portal keeps what the user set in the desktop's settings: a changed combination
    // is only a new preference.
    QDBusMessage bind =
        QDBusMessage::createMethodCall(m_service, kPath, kInterface, QStringLiteral("BindShortcuts"));
    bind << QVariant::fromValue(m_session) << QVariant::fromValue(shortcutList(m_triggers)) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), newToken()}};
    m_bus.call(bind, QDBus::NoBlock);
}

void PortalHotKeyPlatform::unregisterHotKey(Ref ref)
{
    // A bound shortcut stays with the session; its events are ignored from now on.
    const auto it = m_actions.find(ref);
    if (it == m_actions.end())
        return;
    m_held.erase(it->second.id);
    m_actions.erase(it);
}

void PortalHotKeyPlatform::deliver(const QString& id, quint32 kind)
{
    for (const auto& [ref, a] : m_actions) {
        if (a.id != id)
            continue;
        if (kind == kEventHotKeyPressed) {
            if (!m_held.insert(id).second)
                return; // a repeat of the held key
        } else if (m_held.erase(id) == 0) {
            return; // a release without its press
        }
        const Event event{kind, a.identifier};
        if (m_handler)
            m_handler(&event);
        return;
    }
}

void PortalHotKeyPlatform::onActivated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                       const QVariantMap&)
{
    if (session == m_session)
        deliver(id, kEventHotKeyPressed);
}

void PortalHotKeyPlatform::onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                         const QVariantMap&)
{
    if (session == m_session)
        deliver(id, kEventHotKeyReleased);
}

#include "portal_hot_key_platform.moc"
