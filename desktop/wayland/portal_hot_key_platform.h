// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"
#include "desktop/wayland/portal_request.h"
#include "desktop/wayland/pressed_shortcuts.h"

#include <QDBusConnection>
#include <QDBusMessage>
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
    // `replacements` maps trigger words the desktop keeps for itself to the ones offered
    // instead (GNOME's window menu has ALT+space), at the first binding and at every
    // registration: the desktop would take such a trigger and never report it.
    static std::shared_ptr<PortalHotKeyPlatform>
    create(QDBusConnection bus, QString* reason, int timeoutMs = 1000,
           const QString& service = QString::fromLatin1(kService),
           const std::map<QString, QString>& triggers = {},
           const std::map<QString, QString>& replacements = {});

    std::optional<Ref> installEventHandler(Handler handler) override;
    Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) override;
    void unregisterHotKey(Ref ref) override;

    bool isHeld() const { return m_held.any(); }
    Binding binding() const { return m_binding; }
    const QString& failure() const { return m_failure; }
    // The desktop's own words for the keys of shortcut `id` ("Press <Control><Alt>space"
    // on GNOME), from the binding's answer and its later changes; empty until it says.
    QString triggerDescription(const QString& id) const;

    // The portal's trigger words for a macOS key code and Carbon modifiers ("ALT+space",
    // "CTRL+ALT+SHIFT+k"); empty when the key has no equivalent here.
    static QString trigger(quint32 keyCode, quint32 modifiers);

    // The replacements (for create()) that move our pair of shortcuts, the ask keys
    // `keyCode` with `modifiers` and the reply keys with `replyModifiers`, off trigger words
    // the desktop keeps (`taken`): both gain CTRL, so the reply stays the ask with SHIFT.
    // Empty when neither is taken.
    static std::map<QString, QString> replacementsAvoiding(const QStringList& taken, quint32 keyCode,
                                                           quint32 modifiers, quint32 replyModifiers);

signals:
    void bindingChanged();
    void triggersChanged(); // the desktop's trigger descriptions changed

private slots:
    void onActivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                     const QVariantMap& options);
    void onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                       const QVariantMap& options);
    void onShortcutsChanged(const QDBusMessage& signal); // (o session, a(sa{sv}) shortcuts)

private:
    PortalHotKeyPlatform(QDBusConnection bus, QString service, QDBusObjectPath session);
    void deliver(const QString& id, quint32 kind);
    void bindAnswered(const PortalResponse& response);
    void bind(); // asks the portal again for the current triggers (the answer is not awaited)
    QString replaced(const QString& words) const;
    void takeDescriptions(const QVariant& shortcuts);
    void connectSignals(bool on);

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
    std::map<QString, QString> m_replacements;
    std::map<QString, QString> m_descriptions;
    PressedShortcuts m_held;
    Ref m_nextRef = 1;
};
