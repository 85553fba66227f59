// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"
#include "desktop/wayland/portal_request.h"
#include "desktop/wayland/pressed_shortcuts.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <map>
#include <memory>
#include <optional>

// Global shortcuts through the org.freedesktop.portal.GlobalShortcuts portal: one session,
// our two shortcuts "ask" and "reply" bound in it, Activated = press, Deactivated = release.
// The portal decides the keys (the user may change them in the desktop's settings): our
// combinations are only the preferred triggers. A held key may repeat Activated: only the
// first press of a physical press reaches the handler, then its release.
class PortalHotKeyPlatform : public QObject, public HotKeyPlatform {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.portal.Desktop";
    static constexpr const char* kSessionToken = "tolvane_shortcuts";

    // How the binding stands: a desktop that asks the user to confirm answers late.
    enum class Binding { Waiting, Bound, Failed };
    // How long the user may take to confirm the shortcuts before we stop waiting.
    static constexpr int kConfirmLimitMs = 120000;

    // Opens a session and binds both shortcuts with the default triggers, waiting at most
    // `timeoutMs` in all. Null, with the reason in *reason, when no session opens in that
    // time or the binding's answer in that time lacks one of our shortcuts (an empty list,
    // a refusal, an error, no portal). Without an answer by then (the desktop is asking
    // the user) the platform comes back Waiting and follows the answer when it comes:
    // bindingChanged() then says Bound, or Failed with failure().
    // `triggers` (shortcut id "ask"/"reply" to trigger words) are the keys the desktop is
    // offered first, the user's combination; the defaults otherwise. A desktop shows them
    // in its dialog (GNOME 48), so they must be the right ones at the first binding.
    static std::shared_ptr<PortalHotKeyPlatform>
    create(QDBusConnection bus, QString* reason, int timeoutMs = 1000,
           const QString& service = QString::fromLatin1(kService),
           const std::map<QString, QString>& triggers = {});

    std::optional<Ref> installEventHandler(Handler handler) override;
    Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) override;
    void unregisterHotKey(Ref ref) override;

    bool isHeld() const { return m_held.any(); }
    Binding binding() const { return m_binding; }
    const QString& failure() const { return m_failure; }

    // The portal's trigger words for a macOS key code and Carbon modifiers ("ALT+space",
    // "CTRL+ALT+SHIFT+k"); empty when the key has no equivalent here.
    static QString trigger(quint32 keyCode, quint32 modifiers);

signals:
    void bindingChanged();

private slots:
    void onActivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                     const QVariantMap& options);
    void onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                       const QVariantMap& options);

private:
    PortalHotKeyPlatform(QDBusConnection bus, QString service, QDBusObjectPath session);
    void deliver(const QString& id, quint32 kind);
    void bindAnswered(const PortalResponse& response);
    void bind(); // asks the portal again for the current triggers (the answer is not awaited)

    QDBusConnection m_bus;
    QString m_service;
    QDBusObjectPath m_session;
    Handler m_handler;
    Binding m_binding = Binding::Waiting;
    QString m_failure;
    std::map<QString, QString> m_triggers{{QStringLiteral("ask"), QStringLiteral("ALT+space")},
                                          {QStringLiteral("reply"), QStringLiteral("ALT+SHIFT+space")}};
    struct Action {
        QString id;
        Identifier identifier;
    };
    std::map<Ref, Action> m_actions;
    PressedShortcuts m_held;
    Ref m_nextRef = 1;
};
