// SPDX-License-Identifier: MIT
#include "desktop/wayland/portal_hot_key_platform.h"
#include "desktop/wayland/kglobalaccel_hot_key_platform.h"
#include "desktop/wayland/portal_request.h"
#include "desktop/wayland/wayland_log.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QEventLoop>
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

const QString kPath = QString::fromLatin1(PortalRequest::kPath);
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// The a(sa{sv}) of a binding's answer or a ShortcutsChanged signal.
QList<PortalShortcut> shortcutsOf(const QVariant& value)
{
    QList<PortalShortcut> shortcuts;
    if (!value.canConvert<QDBusArgument>())
        return shortcuts;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentType() == QDBusArgument::ArrayType)
        arg >> shortcuts;
    return shortcuts;
}

QStringList shortcutIds(const QVariant& value)
{
    QStringList ids;
    for (const PortalShortcut& s : shortcutsOf(value))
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

std::map<QString, QString> PortalHotKeyPlatform::replacementsAvoiding(const QStringList& taken,
                                                                      quint32 keyCode, quint32 modifiers,
                                                                      quint32 replyModifiers)
{
    const QString ask = trigger(keyCode, modifiers);
    const QString reply = trigger(keyCode, replyModifiers);
    if (ask.isEmpty() || (!taken.contains(ask) && !taken.contains(reply)))
        return {};
    const QString freeAsk = trigger(keyCode, modifiers | kControlKey);
    const QString freeReply = trigger(keyCode, replyModifiers | kControlKey);
    if (freeAsk == ask || taken.contains(freeAsk) || taken.contains(freeReply))
        return {};
    return {{ask, freeAsk}, {reply, freeReply}};
}

std::shared_ptr<PortalHotKeyPlatform>
PortalHotKeyPlatform::create(QDBusConnection bus, QString* reason, int timeoutMs, const QString& service,
                             const std::map<QString, QString>& triggers,
                             const std::map<QString, QString>& replacements)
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

    // The same session token at every start: a portal that files the shortcuts of a program
    // without application id under its session token (KDE's does) finds them again.
    const QString sessionToken = QString::fromLatin1(kSessionToken);
    QString token = PortalRequest::newToken();
    QDBusMessage create =
        QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("CreateSession"));
    create << QVariantMap{{QStringLiteral("handle_token"), token},
                          {QStringLiteral("session_handle_token"), sessionToken}};
    const PortalResponse created =
        PortalRequest::wait(bus, service, create, token, int(qMax<qint64>(0, deadline.remainingTime())));
    if (!created.succeeded())
        return fail(created.reason(QStringLiteral("CreateSession")));
    const QString session = created.results.value(QStringLiteral("session_handle")).toString();
    if (session.isEmpty())
        return fail(QStringLiteral("CreateSession gave no session"));

    std::shared_ptr<PortalHotKeyPlatform> platform(
        new PortalHotKeyPlatform(bus, service, QDBusObjectPath(session)));
    platform->m_replacements = replacements;
    for (const auto& [id, words] : triggers) {
        if (platform->m_triggers.count(id) && !words.isEmpty())
            platform->m_triggers[id] = words;
    }
    for (auto& [id, words] : platform->m_triggers)
        words = platform->replaced(words);
    // Subscribed before binding, so a press right after the binding is not missed.
    platform->connectSignals(true);

    token = PortalRequest::newToken();
    QDBusMessage bind =
        QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("BindShortcuts"));
    bind << QVariant::fromValue(QDBusObjectPath(session))
         << QVariant::fromValue(shortcutList(platform->m_triggers)) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    // A desktop may ask the user to confirm the shortcuts first (GNOME shows a dialog): an
    // answer that has not come by the deadline is taken when it comes, and the platform is
    // handed out meanwhile, waiting.
    PortalHotKeyPlatform* raw = platform.get();
    PortalRequest::call(bus, service, bind, token, kConfirmLimitMs, raw,
                        [raw](const PortalResponse& r) { raw->bindAnswered(r); });
    if (raw->m_binding == Binding::Waiting) {
        QEventLoop loop;
        QTimer::singleShot(int(qMax<qint64>(0, deadline.remainingTime())), &loop, &QEventLoop::quit);
        QObject::connect(raw, &PortalHotKeyPlatform::bindingChanged, &loop, &QEventLoop::quit);
        // Bounded by the deadline: the start-up decision.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (raw->m_binding == Binding::Failed)
        return fail(raw->m_failure);
    return platform;
}

void PortalHotKeyPlatform::connectSignals(bool on)
{
    const auto link = [this, on](const char* member, const char* slot) {
        if (on)
            m_bus.connect(m_service, kPath, kInterface, QString::fromLatin1(member), this, slot);
        else
            m_bus.disconnect(m_service, kPath, kInterface, QString::fromLatin1(member), this, slot);
    };
    link("Activated", SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    link("Deactivated", SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    link("ShortcutsChanged", SLOT(onShortcutsChanged(QDBusMessage)));
}

QString PortalHotKeyPlatform::replaced(const QString& words) const
{
    const auto it = m_replacements.find(words);
    return it == m_replacements.end() ? words : it->second;
}

QString PortalHotKeyPlatform::triggerDescription(const QString& id) const
{
    const auto it = m_descriptions.find(id);
    return it == m_descriptions.end() ? QString() : it->second;
}

void PortalHotKeyPlatform::takeDescriptions(const QVariant& shortcuts)
{
    bool changed = false;
    for (const PortalShortcut& s : shortcutsOf(shortcuts)) {
        const QString words = s.properties.value(QStringLiteral("trigger_description")).toString();
        if (!m_triggers.count(s.id) || words.isEmpty() || m_descriptions[s.id] == words)
            continue;
        m_descriptions[s.id] = words;
        changed = true;
    }
    if (changed)
        emit triggersChanged();
}

void PortalHotKeyPlatform::onShortcutsChanged(const QDBusMessage& signal)
{
    // The user changed our keys in the desktop's settings.
    const QList<QVariant> args = signal.arguments();
    if (args.size() == 2 && args[0].value<QDBusObjectPath>() == m_session)
        takeDescriptions(args[1]);
}

void PortalHotKeyPlatform::bindAnswered(const PortalResponse& response)
{
    const QStringList ids = shortcutIds(response.results.value(QStringLiteral("shortcuts")));
    const int bound = int(ids.contains(QLatin1String("ask"))) + int(ids.contains(QLatin1String("reply")));
    if (response.succeeded()) {
        if (bound < 2)
            m_failure = QStringLiteral("BindShortcuts bound %1 of our 2 shortcuts").arg(bound);
    } else if (response.code && bound == 2) {
        // GNOME 48's backend (xdg-desktop-portal-gnome before 49) answers a binding that
        // worked with an unset response code, next to the shortcuts it bound; a refusal or
        // a failure lists none.
        qCInfo(lcWayland) << "the portal answered" << *response.code
                          << "but lists both shortcuts as bound: taken as bound";
    } else {
        m_failure = response.reason(QStringLiteral("BindShortcuts"));
    }
    if (!m_failure.isEmpty()) {
        m_binding = Binding::Failed;
        connectSignals(false);
        m_bus.call(QDBusMessage::createMethodCall(m_service, m_session.path(),
                                                  QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Close")),
                   QDBus::NoBlock);
        m_held.clear();
    } else {
        m_binding = Binding::Bound;
        takeDescriptions(response.results.value(QStringLiteral("shortcuts")));
    }
    emit bindingChanged();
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
    const QString words = replaced(trigger(keyCode, modifiers));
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
         << QVariantMap{{QStringLiteral("handle_token"), PortalRequest::newToken()}};
    m_bus.call(bind, QDBus::NoBlock);
}

void PortalHotKeyPlatform::unregisterHotKey(Ref ref)
{
    // A bound shortcut stays with the session; its events are ignored from now on.
    const auto it = m_actions.find(ref);
    if (it == m_actions.end())
        return;
    m_held.forget(it->second.id);
    m_actions.erase(it);
}

void PortalHotKeyPlatform::deliver(const QString& id, quint32 kind)
{
    if (m_binding != Binding::Bound)
        return;
    for (const auto& [ref, a] : m_actions) {
        if (a.id != id)
            continue;
        if (!m_held.passes(id, kind))
            return;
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
