// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"
#include "desktop/wayland/pressed_shortcuts.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

// Global shortcuts through KDE's org.kde.kglobalaccel service (KWin 5.27 and later runs it):
// each registration becomes an action of our component with the combination as its
// shortcut, and the service's globalShortcutPressed / globalShortcutReleased signals are
// the presses and releases. A held key repeats "pressed" (about every 40 ms): only the
// first press of a physical press reaches the handler, then its release. A combination
// that another component holds (KRunner takes Alt+Space by default) is refused with
// kHotKeyExistsErr.
class KGlobalAccelHotKeyPlatform : public QObject, public HotKeyPlatform {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.kde.kglobalaccel";
    static constexpr const char* kComponent = "tolvane";

    // Null when the service is not running on `bus` (it is never started for us: outside
    // KDE it would only run for X11 applications).
    static std::shared_ptr<KGlobalAccelHotKeyPlatform>
    create(QDBusConnection bus = QDBusConnection::sessionBus());

    std::optional<Ref> installEventHandler(Handler handler) override;
    Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) override;
    void unregisterHotKey(Ref ref) override;

    // True while a press has come and its release has not.
    bool isHeld() const { return m_held.any(); }

    // The Qt key combination (Qt::ALT | Qt::Key_Space, ...) for a macOS key code and
    // Carbon modifiers; 0 when the key has no equivalent here.
    static int qtKey(quint32 keyCode, quint32 modifiers);

private slots:
    void onPressed(const QString& component, const QString& action, qlonglong timestamp);
    void onReleased(const QString& component, const QString& action, qlonglong timestamp);

private:
    explicit KGlobalAccelHotKeyPlatform(QDBusConnection bus);
    QStringList actionId(const QString& action) const;
    void deliver(const QString& action, quint32 kind);

    QDBusConnection m_bus;
    Handler m_handler;
    struct Action {
        QString name;
        Identifier identifier;
    };
    std::map<Ref, Action> m_actions;
    PressedShortcuts m_held;
    Ref m_nextRef = 1;
};
