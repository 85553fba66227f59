// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"
#include "desktop/desktop_services.h"
#include "desktop/dictation.h"
#include "desktop/hot_key_platform.h"
#include "shell/agent_panel.h"
#include "shell/status_menu.h"
#include "windows/home_model.h"
#include "windows/hot_key_setting.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class HomeModel;
class HotKey;
class PanelView;
class QMenu;
class QSystemTrayIcon;
class QWidget;
class Session;

// The tray application: owns, for the life of the process, the tray icon and its menu,
// the one Session with its floating panel, the home model, the two hot keys with the
// tap-or-hold rule of the ask key, and the 5 s check that notices a configuration changed
// behind the application's back. It opens the home, sign-in and pairing windows and runs
// the menu's actions. Everything here runs on the main thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // How long the ask key must be held before it counts as a hold (dictation).
    static constexpr int kHoldThresholdMs = 300;
    // Period of the configuration check.
    static constexpr int kConfigCheckMs = 5000;
    // A desktop that runs `tolvane --panel` from a shortcut runs it again and again while
    // the keys are held (GNOME's custom shortcuts repeat after the 500 ms key-repeat
    // delay): the same command within this time of the previous one is the same press.
    static constexpr int kCommandRepeatMs = 700;

    // What the application is built from; app/ makes the real ones, tests the fakes.
    struct Parts {
        DesktopServices desktop;
        // The backend the two hot keys register with; none registers without it.
        std::shared_ptr<HotKeyPlatform> hotKeys;
        // The session's recorder; without one, dictation reports that speech recognition
        // is not available.
        std::unique_ptr<Dictation> dictation;
        // Probes microphone and recogniser; without one, both count as missing.
        std::function<void(std::function<void(Dictation::Permissions)>)> voicePermissions;
        // The downloadable speech models for the home window, and whether Whisper can run.
        std::shared_ptr<SpeechModelStore> speechModels;
        bool whisperInstalled = false;
        // What the home window says about the hot key on this desktop (how it is bound,
        // why it is not), given whether the ask hot key registered and its combination;
        // empty for the plain texts.
        std::function<HomeModel::HotKeyHelp(bool registered, quint32 keyCode, quint32 modifiers)> hotKeyHelp;
        // The hot-key row's desktop action (adding GNOME's shortcut): a message saying
        // what was done, or why not.
        std::function<QString()> hotKeyAction;
        // What the accessibility row says about typing into other windows on this
        // desktop (see HomeModel::Reach), and its action; empty where all works.
        std::function<HomeModel::Reach()> reach;
        std::function<void()> reachAction;
        // Opens URLs; the workspace's handler when empty.
        std::function<void(const QUrl&)> openUrl;
        // False keeps the tray icon away (tests, desktops without a tray).
        bool useTray = true;
    };

    explicit AppDelegate(Parts parts, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence: configuration, tray, menu, panel, hot keys, timers, windows.
    void applicationDidFinishLaunching();
    // Registers both hot keys again with the backend as it is now (the desktop changed
    // how it binds them), and updates the hot-key row.
    void registerHotKeysAgain();
    // Reads Parts::reach again into the home window (the desktop's answer came).
    void updateReach();
    // The hot-key row's words again (the desktop changed the keys it keeps for us).
    void updateHotKeyHelp();
    // A message of a second `tolvane` process: no argument reopens (the home window), a
    // vornik:// URL goes to the sign-in window, --panel opens the ask panel or closes the
    // open one (as the hot key does), --reply the same for the reply panel. A command
    // repeated within kCommandRepeatMs (a held shortcut) counts once.
    void handleInstanceMessage(const QStringList& arguments);

    // Menu actions.
    void askFromMenu();
    void replyToClipboard();
    void toggleAutoInsert();
    void showHome();
    void openSettings();
    void openHistory();
    void showSignIn();
    void showPair();
    void signOut();
    void grantAccessibility();

    // The ask key's press and release (tap or hold).
    void hotKeyDown();
    void hotKeyUp();
    void showPanel(bool makeKey);
    void rebuildMenu();
    // One run of the periodic configuration check.
    void checkConfiguration();

    // For tests and the single-instance hand-over.
    Session& session() { return *m_session; }
    HomeModel& home() { return *m_home; }
    AgentPanel* panel() const { return m_panel; }
    QMenu* menu() const { return m_menu.get(); }
    const QList<StatusMenuItem>& menuItems() const { return m_menuItems; }
    QWidget* homeWindow() const { return m_homeWindow; }
    QWidget* signInWindow() const { return m_signInWindow; }
    QWidget* pairWindow() const { return m_pairWindow; }
    HotKey* hotKey() const { return m_hotKey.get(); }
    HotKey* replyHotKey() const { return m_replyHotKey.get(); }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    bool isPressed() const { return m_pressedAt.has_value(); }

signals:
    // After each rebuild of the menu (tests watch it).
    void menuRebuilt();

private:
    void registerHotKeys(const HotKeyCombination& keys);
    void onSignedIn(const AgentConfig& config);
    void openUrl(const QUrl& url);
    void holdCheck();
    // The ask command (`tolvane --panel`): a press of the ask key that has no release.
    void togglePanel();
    // True when `command` repeats the previous command of a still-held shortcut.
    bool isRepeatedCommand(const QString& command);
    QWidget* makeWindow(QWidget* content, const QString& title, bool miniaturizable);

    Parts m_parts;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<HomeModel> m_home;
    QSystemTrayIcon* m_tray = nullptr;
    std::unique_ptr<QMenu> m_menu;
    QList<StatusMenuItem> m_menuItems;
    QPointer<AgentPanel> m_panel;
    PanelView* m_panelView = nullptr;
    QPointer<QWidget> m_pairWindow;
    QPointer<QWidget> m_signInWindow;
    QPointer<QWidget> m_homeWindow;
    std::unique_ptr<HotKey> m_hotKey;
    std::unique_ptr<HotKey> m_replyHotKey;
    std::optional<QElapsedTimer> m_pressedAt;
    // Whether the session was listening at its last change (to see it turn to typing).
    bool m_wasListening = false;
    QTimer m_holdTimer;
    QTimer m_configWatcher;
    // The last --panel or --reply command, and the time since it (or its last repeat).
    QString m_lastCommand;
    QElapsedTimer m_lastCommandClock;
    bool m_lastCommandLeftOpen = false; // whether the last command left the panel open
};
