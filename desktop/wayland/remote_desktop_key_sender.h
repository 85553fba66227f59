// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/key_sender.h"
#include "desktop/wayland/evdev_stroke.h"
#include "desktop/wayland/portal_request.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

// Synthetic keystrokes through the RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop):
// one session with a keyboard, opened when a paste first needs it (askToReach) and kept
// while the desktop keeps it; its keys reach whichever window has the focus, native
// Wayland or XWayland. The desktop may ask the user first (GNOME shows a dialog, on GNOME
// 43 at every session). From version 2 of the portal the permission is asked to be kept
// (persist_mode 2) and the restore token the portal hands back is stored in `tokenFile`
// (mode 0600) for the next start, so the question comes once. A refusal is remembered
// there too: it is asked again only through askAgain(). A session the user ends (GNOME's
// top-bar indicator) is not opened again by itself: the next paste or askAgain() asks.
//
// Until the session has started, and when it is refused or ended, strokes go to
// `fallback` (XTest, which reaches XWayland windows).
//
// The portal may handle calls that are in flight together on several threads (and so
// reorder a Ctrl+V into "v"): each key goes out only when the previous one was answered.
class RemoteDesktopKeySender : public QObject, public KeySender {
    Q_OBJECT
public:
    enum class State {
        Idle,        // not asked yet
        Starting,    // waiting for the portal (or the user)
        Started,     // keys go through the portal
        Stopped,     // the user (or the desktop) ended the session
        Unavailable, // no portal, or refused: see reason()
    };

    // Answers of CreateSession and SelectDevices are waited for this long; Start has no
    // limit (it waits for the user).
    static constexpr int kCallTimeoutMs = 10000;
    static constexpr uint kKeyboard = 1;
    static constexpr uint kPersistUntilRevoked = 2;

    RemoteDesktopKeySender(QDBusConnection bus, std::shared_ptr<KeySender> fallback, QString tokenFile,
                           QString service = QString::fromLatin1(PortalRequest::kService));
    ~RemoteDesktopKeySender() override;

    // Opens the session; returns at once. Does nothing while a session runs or starts,
    // and nothing after a remembered refusal or where there is no portal.
    void start();
    // Forgets a refusal and opens the session again (the user asked for it).
    void askAgain();

    State state() const { return m_state; }
    // Why keys do not go through the portal (empty when they do or may yet).
    const QString& reason() const { return m_reason; }
    // The user said no (now or on an earlier start).
    bool refused() const { return m_refused; }

    void send(quint16 keyCode, quint64 flags) override;
    void pasteFinished() override;
    bool reaches(const std::optional<RunningApplication>& target) const override;
    // Before the first session and after the user ended one: start() may yet let keys through.
    bool canAskToReach(const std::optional<RunningApplication>& target) const override;
    void askToReach(std::function<void()> answered) override;

signals:
    void stateChanged();

private slots:
    void onSessionClosed(const QVariantMap& details);

private:
    void createSession(uint version);
    void selectDevices(uint version);
    void startSession();
    void sendNextKey();
    void started(const QVariantMap& results);
    void fail(const QString& reason, bool refused = false, State state = State::Unavailable);
    void setState(State state);
    QDBusMessage portalCall(const QString& member) const;

    QString storedToken() const;
    void store(const QString& contents) const;

    QDBusConnection m_bus;
    std::shared_ptr<KeySender> m_fallback;
    QString m_tokenFile;
    QString m_service;
    State m_state = State::Idle;
    QString m_reason;
    bool m_refused = false;
    QDBusObjectPath m_session;
    std::deque<EvdevStroke::Key> m_keys; // waiting to be sent, in order
    bool m_keyInFlight = false;
    std::vector<std::function<void()>> m_waiting; // askToReach() callers, until an answer
};
