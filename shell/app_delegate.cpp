// SPDX-License-Identifier: MIT
#include "shell/app_delegate.h"

#include "desktop/hot_key.h"
#include "panel/panel_view.h"
#include "service/auth_client.h"
#include "session/preferences.h"
#include "session/session.h"
#include "shell/agent_panel.h"
#include "shell/shell_log.h"
#include "shell/tray_icon.h"
#include "windows/home_model.h"
#include "windows/home_view.h"
#include "windows/pair_view.h"
#include "windows/sign_in_view.h"
#include "windows/web_auth_session.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace {

// At most this share of the screen's height goes to the home window; the rest scrolls.
constexpr double kHomeScreenShare = 0.9;

// Where the desktop's handler cannot open an accessibility page, turning the bus on is
// all "grant" means; the accessibility service does both.
QUrl withPath(const QString& server, const QString& path, const QString& fragment = {})
{
    auto url = AuthClient::url(server, path);
    if (!url.ok())
        return {};
    QUrl u = url.value();
    if (!fragment.isEmpty())
        u.setFragment(fragment);
    return u;
}

// The home window's content in a scroll area where it is taller than the screen allows.
QWidget* scrollable(QWidget* content)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int room = screen ? int(screen->availableGeometry().height() * kHomeScreenShare) : 0;
    content->adjustSize();
    const QSize hint = content->size().expandedTo(content->minimumSizeHint());
    if (room <= 0 || hint.height() <= room)
        return content;
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(content);
    area->setWidgetResizable(true);
    area->setFixedSize(hint.width() + area->verticalScrollBar()->sizeHint().width(), room);
    return area;
}

} // namespace

AppDelegate::AppDelegate(Parts parts, QObject* parent) : QObject(parent), m_parts(std::move(parts))
{
    if (!m_parts.dictation)
        m_parts.dictation = std::make_unique<Dictation>(nullptr, nullptr);
    if (!m_parts.voicePermissions)
        m_parts.voicePermissions = [](std::function<void(Dictation::Permissions)> done) {
            QTimer::singleShot(0, [done = std::move(done)] { done({}); });
        };
    m_session = std::make_unique<Session>(m_parts.desktop, std::move(m_parts.dictation));
    m_home = std::make_unique<HomeModel>(HomeModel::Desktop{m_parts.desktop.accessibility,
                                                            m_parts.voicePermissions, m_parts.reachAction,
                                                            m_parts.speechModels, m_parts.whisperInstalled});

    m_holdTimer.setSingleShot(true);
    m_holdTimer.setInterval(kHoldThresholdMs);
    connect(&m_holdTimer, &QTimer::timeout, this, &AppDelegate::holdCheck);
    m_configWatcher.setInterval(kConfigCheckMs);
    connect(&m_configWatcher, &QTimer::timeout, this, &AppDelegate::checkConfiguration);
}

AppDelegate::~AppDelegate()
{
    m_session->setOnClose({});
    delete m_panel;
    delete m_homeWindow;
    delete m_signInWindow;
    delete m_pairWindow;
}

void AppDelegate::applicationDidFinishLaunching()
{
    m_session->setConfig(AgentConfig::load());
    QPointer<AppDelegate> self(this);
    m_session->setOnClose([self] {
        if (self && self->m_panel)
            self->m_panel->hide();
        if (self && self->m_parts.desktop.workspace && self->m_session->context().app)
            self->m_parts.desktop.workspace->returnFocus(*self->m_session->context().app);
    });

    // Made even when no tray runs yet (a session's tray often starts after its autostart
    // programs): Qt embeds the icon as soon as a tray appears.
    if (m_parts.useTray) {
        m_tray = new QSystemTrayIcon(TrayIcon::icon(), this);
        m_tray->setToolTip(QStringLiteral("Tolvane"));
        connect(Theme::monitor(), &Theme::AppearanceMonitor::changed, m_tray,
                [tray = m_tray] { tray->setIcon(TrayIcon::icon()); });
        // Most trays open the menu on a right click only; a left click opens it too.
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && m_menu)
                m_menu->popup(QCursor::pos());
        });
        m_tray->show();
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            qCInfo(lcShell) << "no system tray (yet): the icon appears when one starts; until then, "
                               "launching tolvane again shows the home window";
    }
    rebuildMenu();

    m_panel = new AgentPanel(m_parts.desktop.windowHints);
    m_panelView = new PanelView(m_session.get());
    m_panelView->setUrlOpener([self](const QUrl& url) {
        if (self)
            self->openUrl(url);
    });
    m_panel->setContent(m_panelView);
    // Make the native window now, so that the first press does not wait for it.
    m_panel->winId();
    connect(m_panelView, &PanelView::requestFocusWanted, m_panel, [view = m_panelView, panel = m_panel] {
        if (panel->isVisible() && view->wantsRequestFocus())
            view->focusRequestField();
    });

    // A hold shows the panel without the keyboard (the hot key is still down). When it
    // turns to typing (nothing was heard), the panel takes the keyboard, or the user's
    // typing and Escape would go to the application behind it.
    connect(m_session.get(), &Session::changed, this, [this] {
        const bool listening = m_session->phase().is(Session::Phase::Kind::Listening);
        const bool heardNothing = m_wasListening && m_session->phase().is(Session::Phase::Kind::Typing);
        m_wasListening = listening;
        if (heardNothing && m_panel && m_panel->isVisible())
            showPanel(true);
    });

    connect(m_session.get(), &Session::attentionAfterClose, this, [this] { showPanel(false); });

    registerHotKeys(HotKeySetting::current());
    updateReach();
    connect(HotKeySetting::instance(), &HotKeySetting::changed, this, [this](const HotKeyCombination& keys) {
        registerHotKeys(keys);
        rebuildMenu();
    });

    m_configWatcher.start();
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The panel takes the focus without the application counting as brought to the
        // front; only the user turning to one of our windows refreshes the home model.
        if (state == Qt::ApplicationActive && QApplication::activeWindow() != m_panel)
            m_home->refresh();
    });
    connect(Preferences::instance(), &Preferences::didChange, this, &AppDelegate::rebuildMenu);

    showHome();
    if (!m_session->config())
        showSignIn();

    // The request may switch the accessibility bus on: the menu built above still names
    // the state before it.
    if (m_parts.desktop.accessibility && !m_parts.desktop.accessibility->isTrusted() &&
        m_parts.desktop.accessibility->requestTrust(true))
        rebuildMenu();

    m_parts.voicePermissions([self](Dictation::Permissions) {
        if (self)
            self->m_home->refresh();
    });
}

void AppDelegate::registerHotKeysAgain()
{
    registerHotKeys(HotKeySetting::current());
}

void AppDelegate::updateHotKeyHelp()
{
    if (m_parts.hotKeyHelp && m_hotKey)
        m_home->setHotKeyHelp(
            m_parts.hotKeyHelp(m_hotKey->isRegistered(), m_hotKey->keyCode(), m_hotKey->modifiers()));
}

void AppDelegate::updateReach()
{
    if (m_parts.reach)
        m_home->setReach(m_parts.reach());
}

void AppDelegate::registerHotKeys(const HotKeyCombination& keys)
{
    // Ungrab the old pair first, or grabbing the same keys again would fail.
    m_hotKey.reset();
    m_replyHotKey.reset();
    QPointer<AppDelegate> self(this);
    m_hotKey = std::make_unique<HotKey>(m_parts.hotKeys, keys.keyCode, keys.modifiers);
    m_hotKey->onPress = [self] {
        if (self)
            self->hotKeyDown();
    };
    m_hotKey->onRelease = [self] {
        if (self)
            self->hotKeyUp();
    };
    m_home->setHotKeyOK(m_hotKey->isRegistered());
    if (m_parts.hotKeyHelp)
        m_home->setHotKeyHelp(m_parts.hotKeyHelp(m_hotKey->isRegistered(), keys.keyCode, keys.modifiers));
    m_replyHotKey = std::make_unique<HotKey>(m_parts.hotKeys, keys.keyCode, keys.replyModifiers());
    m_replyHotKey->onPress = [self] {
        if (self)
            self->replyToClipboard();
    };
}

void AppDelegate::handleInstanceMessage(const QStringList& arguments)
{
    // The first element is the other process's program path.
    const QStringList args = arguments.mid(1);
    if (args.isEmpty()) {
        showHome();
        return;
    }
    const QString& first = args.first();
    if (first == QLatin1String("--panel") || first == QLatin1String("--reply")) {
        if (isRepeatedCommand(first))
            return;
        if (first == QLatin1String("--panel"))
            togglePanel();
        else
            replyToClipboard();
        m_lastCommandLeftOpen = !m_session->phase().is(Session::Phase::Kind::Idle);
    } else if (first.startsWith(QLatin1String("vornik:"), Qt::CaseInsensitive)) {
        // The sign-in window waits for it; without a waiting sign-in it is dropped.
        WebAuthSession::deliver(QUrl(first));
    } else {
        showHome();
    }
}

bool AppDelegate::isRepeatedCommand(const QString& command)
{
    // A panel opened or closed otherwise since (Escape, an insertion) means the keys were
    // let go: a new press.
    const bool asLeft = m_lastCommandLeftOpen == !m_session->phase().is(Session::Phase::Kind::Idle);
    const bool repeated = command == m_lastCommand && m_lastCommandClock.isValid() &&
        m_lastCommandClock.elapsed() < kCommandRepeatMs && asLeft;
    // Each repeat extends the press: a long hold repeats for as long as it lasts.
    m_lastCommand = command;
    m_lastCommandClock.start();
    if (repeated)
        qCInfo(lcShell) << command << "repeated by a held shortcut: one press";
    return repeated;
}

void AppDelegate::togglePanel()
{
    // Like a press of the ask key: an open panel closes and keeps nothing of its
    // activation; a new activation captures the application in front now.
    if (!m_session->phase().is(Session::Phase::Kind::Idle)) {
        qCInfo(lcShell) << "--panel while the panel is open: it closes";
        m_holdTimer.stop();
        m_pressedAt.reset();
        m_session->close();
        return;
    }
    askFromMenu();
}

void AppDelegate::hotKeyDown()
{
    const auto kind = m_session->phase().kind;
    using K = Session::Phase::Kind;
    if (kind == K::Idle || kind == K::Listening) {
        m_pressedAt.emplace();
        m_pressedAt->start();
        m_holdTimer.start();
    } else {
        m_session->close();
    }
}

void AppDelegate::holdCheck()
{
    if (!m_pressedAt)
        return;
    // The key is still down and grabbed: let the copy fallback's Ctrl+C reach the
    // application; the release still reaches us.
    if (m_hotKey)
        m_hotKey->endActiveGrab();
    m_session->begin(true, false);
    showPanel(false);
}

void AppDelegate::hotKeyUp()
{
    m_holdTimer.stop();
    if (m_session->phase().is(Session::Phase::Kind::Listening)) {
        m_session->finishListening();
    } else if (m_pressedAt) {
        m_session->begin(false, false);
        showPanel(true);
    }
    m_pressedAt.reset();
}

void AppDelegate::replyToClipboard()
{
    if (m_session->phase().is(Session::Phase::Kind::Idle)) {
        if (m_replyHotKey)
            m_replyHotKey->endActiveGrab();
        m_session->begin(false, true);
        showPanel(true);
    } else {
        m_session->close();
    }
}

void AppDelegate::askFromMenu()
{
    m_session->begin(false, false);
    showPanel(true);
}

void AppDelegate::showPanel(bool makeKey)
{
    if (!m_panel)
        return;
    m_panel->showPanel(makeKey);
    if (makeKey && m_panelView->wantsRequestFocus())
        m_panelView->focusRequestField();
}

void AppDelegate::toggleAutoInsert()
{
    Preferences::setAutoInsert(!Preferences::autoInsert());
}

void AppDelegate::rebuildMenu()
{
    const HotKeyCombination keys = HotKeySetting::current();
    StatusMenuState state;
    state.config = m_session->config();
    state.autoInsert = Preferences::autoInsert();
    state.accessibilityTrusted = m_parts.desktop.accessibility && m_parts.desktop.accessibility->isTrusted();
    state.askKeys = keys.text();
    state.replyKeys = keys.replyText();
    m_menuItems = statusMenuItems(state);

    auto menu = std::make_unique<QMenu>();
    menu->setTitle(QStringLiteral("Tolvane"));
    for (const StatusMenuItem& item : m_menuItems) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.title);
        action->setEnabled(item.enabled);
        action->setCheckable(item.checkable);
        action->setChecked(item.checked);
        if (!item.shortcut.isEmpty()) {
            action->setShortcut(QKeySequence(item.shortcut));
            action->setShortcutVisibleInContextMenu(true);
        }
        using A = StatusMenuItem::Action;
        std::function<void()> run;
        switch (item.action) {
        case A::None: break;
        case A::Ask: run = [this] { askFromMenu(); }; break;
        case A::Reply: run = [this] { replyToClipboard(); }; break;
        case A::ToggleAutoInsert: run = [this] { toggleAutoInsert(); }; break;
        case A::ShowHome: run = [this] { showHome(); }; break;
        case A::OpenSettings: run = [this] { openSettings(); }; break;
        case A::OpenHistory: run = [this] { openHistory(); }; break;
        case A::ShowPair: run = [this] { showPair(); }; break;
        case A::SignOut: run = [this] { signOut(); }; break;
        case A::ShowSignIn: run = [this] { showSignIn(); }; break;
        case A::GrantAccessibility: run = [this] { grantAccessibility(); }; break;
        case A::Quit: run = [] { QApplication::quit(); }; break;
        }
        if (run)
            connect(action, &QAction::triggered, this, [run] { run(); }, Qt::QueuedConnection);
    }
    if (m_tray)
        m_tray->setContextMenu(menu.get());
    // The old menu may be the one whose action is running: let it go after the event.
    if (m_menu)
        m_menu.release()->deleteLater();
    m_menu = std::move(menu);
    emit menuRebuilt();
}

QWidget* AppDelegate::makeWindow(QWidget* content, const QString& title, bool miniaturizable)
{
    Qt::WindowFlags flags =
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (miniaturizable)
        flags |= Qt::WindowMinimizeButtonHint;
    auto* window = new QWidget(nullptr, flags);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    return window;
}

namespace {
void present(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
}
} // namespace

void AppDelegate::showHome()
{
    if (!m_homeWindow) {
        QPointer<AppDelegate> self(this);
        auto guard = [self](void (AppDelegate::*fn)()) {
            return [self, fn] {
                if (self)
                    (self.data()->*fn)();
            };
        };
        HomeView::Callbacks callbacks;
        callbacks.onPair = guard(&AppDelegate::showPair);
        callbacks.onAsk = guard(&AppDelegate::askFromMenu);
        callbacks.onSettings = guard(&AppDelegate::openSettings);
        callbacks.onSignIn = guard(&AppDelegate::showSignIn);
        callbacks.onSignOut = guard(&AppDelegate::signOut);
        callbacks.onHotKeyAction = [self = QPointer<AppDelegate>(this)] {
            if (!self || !self->m_parts.hotKeyAction)
                return;
            const QString message = self->m_parts.hotKeyAction();
            // The action may have bound the keys (GNOME's shortcut): the row follows.
            self->updateHotKeyHelp();
            HomeModel::HotKeyHelp help = self->m_home->hotKeyHelp();
            help.detail = message;
            self->m_home->setHotKeyHelp(help);
        };
        m_homeWindow =
            makeWindow(scrollable(new HomeView(m_home.get(), callbacks)), QStringLiteral("Tolvane"), true);
    }
    m_home->refresh();
    present(m_homeWindow);
}

void AppDelegate::showSignIn()
{
    if (m_signInWindow) {
        m_signInWindow->close();
        m_signInWindow->deleteLater();
    }
    QPointer<AppDelegate> self(this);
    auto* view = new SignInView([self](const AgentConfig& config) {
        if (self)
            self->onSignedIn(config);
    });
    m_signInWindow = makeWindow(view, QStringLiteral("Sign in to Tolvane"), false);
    present(m_signInWindow);
}

void AppDelegate::onSignedIn(const AgentConfig& config)
{
    m_session->setConfig(config);
    if (m_signInWindow) {
        m_signInWindow->close();
        m_signInWindow->deleteLater();
    }
    rebuildMenu();
    m_home->refresh();
}

void AppDelegate::showPair()
{
    m_session->setConfig(AgentConfig::load());
    m_pairWindow = makeWindow(new PairView(m_session->config()), QStringLiteral("Add iPhone"), false);
    m_pairWindow->setAttribute(Qt::WA_DeleteOnClose);
    present(m_pairWindow);
}

void AppDelegate::signOut()
{
    const auto config = m_session->config();
    if (!config)
        return;
    QPointer<AppDelegate> self(this);
    AuthClient::signOut(*config, this, [self] {
        if (!self)
            return;
        self->m_session->setConfig(std::nullopt);
        self->rebuildMenu();
        self->m_home->refresh();
        self->showSignIn();
    });
}

void AppDelegate::checkConfiguration()
{
    const auto config = AgentConfig::load();
    if (config == m_session->config())
        return;
    m_session->setConfig(config);
    rebuildMenu();
    m_home->refresh();
}

void AppDelegate::openUrl(const QUrl& url)
{
    if (!url.isValid())
        return;
    if (m_parts.openUrl)
        m_parts.openUrl(url);
    else if (m_parts.desktop.workspace)
        m_parts.desktop.workspace->openUrl(url);
}

void AppDelegate::openSettings()
{
    const auto config = AgentConfig::load();
    openUrl(withPath(config ? config->serverURL : AuthClient::defaultServerURL(), QStringLiteral("app")));
}

void AppDelegate::openHistory()
{
    const auto config = AgentConfig::load();
    if (!config)
        return;
    openUrl(withPath(config->serverURL, QStringLiteral("app"), QStringLiteral("history")));
}

void AppDelegate::grantAccessibility()
{
    if (!m_parts.desktop.accessibility)
        return;
    m_parts.desktop.accessibility->requestTrust(true);
    m_parts.desktop.accessibility->openSettings();
    rebuildMenu();
}
