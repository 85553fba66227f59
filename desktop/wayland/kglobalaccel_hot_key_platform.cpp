// SPDX-License-Identifier: MIT
#include "desktop/wayland/kglobalaccel_hot_key_platform.h"
#include "desktop/wayland/wayland_log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QLoggingCategory>

namespace {

const QString kPath = QStringLiteral("/kglobalaccel");
const QString kInterface = QStringLiteral("org.kde.KGlobalAccel");
const QString kComponentInterface = QStringLiteral("org.kde.kglobalaccel.Component");
constexpr int kCallTimeoutMs = 2000;

// setShortcut flags: the keys are the action's default, and are set now (not read back
// from the service's saved configuration).
constexpr uint kIsDefault = 1;
constexpr uint kSetPresent = 2;
constexpr uint kNoAutoloading = 4;

// Qt's modifier bits and keys, as the service stores them.
constexpr int kQtShift = 0x02000000;
constexpr int kQtControl = 0x04000000;
constexpr int kQtAlt = 0x08000000;

int qtKeyOf(quint32 keyCode)
{
    // macOS virtual key codes of the letter keys, in the order of their codes.
    static const char kLetters[] = "asdfhgzxcv?bqweryt";
    if (keyCode < sizeof kLetters - 1 && kLetters[keyCode] != '?')
        return kLetters[keyCode] - 'a' + 0x41;
    switch (keyCode) {
    case 18: return 0x31;
    case 19: return 0x32;
    case 20: return 0x33;
    case 21: return 0x34;
    case 23: return 0x35;
    case 22: return 0x36;
    case 26: return 0x37;
    case 28: return 0x38;
    case 25: return 0x39;
    case 29: return 0x30;
    case 31: return 0x4f;
    case 32: return 0x55;
    case 34: return 0x49;
    case 35: return 0x50;
    case 37: return 0x4c;
    case 38: return 0x4a;
    case 40: return 0x4b;
    case 45: return 0x4e;
    case 46: return 0x4d;
    case 49: return 0x20;       // Space
    case 36: return 0x01000004; // Return
    case 48: return 0x01000001; // Tab
    case 122: return 0x01000030;
    case 120: return 0x01000031;
    case 99: return 0x01000032;
    case 118: return 0x01000033;
    case 96: return 0x01000034;
    case 97: return 0x01000035;
    case 98: return 0x01000036;
    case 100: return 0x01000037;
    case 101: return 0x01000038;
    case 109: return 0x01000039;
    case 103: return 0x0100003a;
    case 111: return 0x0100003b;
    default: return 0;
    }
}

} // namespace

int KGlobalAccelHotKeyPlatform::qtKey(quint32 keyCode, quint32 modifiers)
{
    const int key = qtKeyOf(keyCode);
    if (key == 0)
        return 0;
    int combination = key;
    if (modifiers & kShiftKey)
        combination |= kQtShift;
    if (modifiers & kOptionKey)
        combination |= kQtAlt;
    // Command is Control here, as everywhere on this desktop (and as the X11 backend maps it).
    if (modifiers & (kCmdKey | kControlKey))
        combination |= kQtControl;
    return combination;
}

std::shared_ptr<KGlobalAccelHotKeyPlatform> KGlobalAccelHotKeyPlatform::create(QDBusConnection bus)
{
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(QString::fromLatin1(kService)).value())
        return nullptr;
    qDBusRegisterMetaType<QList<int>>();
    std::shared_ptr<KGlobalAccelHotKeyPlatform> platform(new KGlobalAccelHotKeyPlatform(bus));
    const QString component = QStringLiteral("/component/") + QString::fromLatin1(kComponent);
    const QString service = QString::fromLatin1(kService);
    bus.connect(service, component, kComponentInterface, QStringLiteral("globalShortcutPressed"),
                platform.get(), SLOT(onPressed(QString, QString, qlonglong)));
    bus.connect(service, component, kComponentInterface, QStringLiteral("globalShortcutReleased"),
                platform.get(), SLOT(onReleased(QString, QString, qlonglong)));
    return platform;
}

KGlobalAccelHotKeyPlatform::KGlobalAccelHotKeyPlatform(QDBusConnection bus) : m_bus(std::move(bus))
{
}

std::optional<HotKeyPlatform::Ref> KGlobalAccelHotKeyPlatform::installEventHandler(Handler handler)
{
    m_handler = std::move(handler);
    return Ref{1};
}

QStringList KGlobalAccelHotKeyPlatform::actionId(const QString& action) const
{
    // Component and action, each by its unique and its friendly name.
    const QString friendly = action == QLatin1String("ask") ? QStringLiteral("Ask Tolvane")
                                                            : QStringLiteral("Tolvane: %1").arg(action);
    return {QString::fromLatin1(kComponent), action, QStringLiteral("Tolvane"), friendly};
}

HotKeyPlatform::Registration KGlobalAccelHotKeyPlatform::registerHotKey(quint32 keyCode, quint32 modifiers,
                                                                        Identifier identifier)
{
    const int key = qtKey(keyCode, modifiers);
    if (key == 0)
        return {kHotKeyInvalidErr, std::nullopt};
    // The application makes the ask hot key first and the reply hot key next.
    bool askTaken = false;
    for (const auto& entry : m_actions)
        askTaken = askTaken || entry.second.name == QLatin1String("ask");
    const QString name = askTaken ? QStringLiteral("reply") : QStringLiteral("ask");
    const QString service = QString::fromLatin1(kService);
    QDBusMessage doRegister =
        QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("doRegister"));
    doRegister << actionId(name);
    m_bus.call(doRegister, QDBus::Block, kCallTimeoutMs);

    const QList<int> keys{key};
    QDBusMessage set =
        QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("setShortcut"));
    set << actionId(name) << QVariant::fromValue(keys) << uint(kIsDefault);
    m_bus.call(set, QDBus::Block, kCallTimeoutMs);
    set = QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("setShortcut"));
    set << actionId(name) << QVariant::fromValue(keys) << uint(kSetPresent | kNoAutoloading);
    const QDBusReply<QList<int>> reply = m_bus.call(set, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) {
        qCWarning(lcWayland) << "kglobalaccel refused the shortcut:" << reply.error().message();
        return {kNoPlatformErr, std::nullopt};
    }
    // The service answers with the keys the action now has: without ours, another
    // component holds the combination.
    if (!reply.value().contains(key)) {
        qCInfo(lcWayland) << "kglobalaccel: the combination is held by another component";
        return {kHotKeyExistsErr, std::nullopt};
    }
    const Ref ref = m_nextRef++;
    m_actions[ref] = Action{name, identifier};
    return {kNoErr, ref};
}

void KGlobalAccelHotKeyPlatform::unregisterHotKey(Ref ref)
{
    const auto it = m_actions.find(ref);
    if (it == m_actions.end())
        return;
    // The action stays known to the service (as with every KDE application); it only loses
    // its keys, so the combination is free for the next registration.
    QDBusMessage set = QDBusMessage::createMethodCall(QString::fromLatin1(kService), kPath, kInterface,
                                                      QStringLiteral("setShortcut"));
    set << actionId(it->second.name) << QVariant::fromValue(QList<int>{})
        << uint(kSetPresent | kNoAutoloading);
    m_bus.call(set, QDBus::Block, kCallTimeoutMs);
    m_held.forget(it->second.name);
    m_actions.erase(it);
}

void KGlobalAccelHotKeyPlatform::deliver(const QString& action, quint32 kind)
{
    for (const auto& [ref, a] : m_actions) {
        if (a.name != action)
            continue;
        if (!m_held.passes(action, kind))
            return;
        const Event event{kind, a.identifier};
        if (m_handler)
            m_handler(&event);
        return;
    }
}

void KGlobalAccelHotKeyPlatform::onPressed(const QString& component, const QString& action, qlonglong)
{
    if (component == QLatin1String(kComponent))
        deliver(action, kEventHotKeyPressed);
}

void KGlobalAccelHotKeyPlatform::onReleased(const QString& component, const QString& action, qlonglong)
{
    if (component == QLatin1String(kComponent))
        deliver(action, kEventHotKeyReleased);
}
