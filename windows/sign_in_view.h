// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"
#include "service/auth_client.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;
class QVBoxLayout;
class SegmentedControl;
class StyledButton;
class WebAuthSession;

// Content of the "Sign in to Tolvane" window: every way to connect this computer to an
// account (e-mail and password, a code sent by e-mail, a pairing code made on the phone,
// Google in the browser with an invite code for a new account) and the choice of server.
// A successful sign-in is saved to the configuration file and handed to the owner.
//
//     auto* view = new SignInView([](const AgentConfig& saved) { ... close the window ... });
//
// onSignedIn runs on the main thread, once, after the configuration was saved; never
// when saving failed. Closing (destroying) the view drops every request it still waits
// for, the Google wait included, without a word.
class SignInView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;
    static constexpr int kInset = 24;
    static constexpr int kSpacing = 16;
    static constexpr int kMinCodeLength = 6;
    static constexpr int kMinPairingCodeLength = 8;
    static constexpr const char* kCallbackScheme = "vornik";

    enum class Mode { Password, Code, Pairing };

    // The view's state, in the order the window declares it.
    struct State {
        QString server;
        std::optional<AuthClient::ServerConfig> serverConfig;
        Mode mode = Mode::Password;
        QString email;
        QString password;
        QString code;
        bool codeSent = false;
        bool verifyCode = false;
        std::optional<QString> inviteTicket;
        QString invite;
        bool busy = false;
        std::optional<QString> message;
    };

    // What the form shows for a state.
    struct Display {
        bool googleShown = false;
        QList<Mode> segments;
        bool emailShown = false;
        bool passwordShown = false;
        bool codeShown = false;
        QString codePlaceholder;
        bool pairingHelpShown = false;
        QString actionTitle;
        bool actionEnabled = false;
        bool inviteShown = false;
        bool createEnabled = false;
        std::optional<QString> message;
        bool formEnabled = true;
    };
    static Display display(const State& state);

    // The initial server: the saved configuration's, else the build's default server.
    static QString initialServer();
    static QString segmentTitle(Mode mode);

    explicit SignInView(std::function<void(const AgentConfig&)> onSignedIn, QWidget* parent = nullptr);
    ~SignInView() override;

    const State& state() const { return m_state; }

    // The bindings of the form's fields (what typing does).
    void setServer(const QString& server);
    void setMode(Mode mode);
    void setEmail(const QString& email);
    void setPassword(const QString& password);
    void setCode(const QString& code);
    void setInvite(const QString& invite);

    // The actions. Each runs in the common frame: busy while it runs, its failure (other
    // than a cancelled Google wait) shown as the message.
    void login();
    void sendCode();
    void codeSignIn(bool verify);
    void pair();
    void google();
    void completeSocial();
    // Ends a Google wait silently (the overlay's "Cancel").
    void cancelGoogle();
    bool waitingForBrowser() const;

signals:
    // After every change of the state.
    void changed();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildHeader(QVBoxLayout* column);
    void buildGoogleButton(QVBoxLayout* column);
    void buildMethodPicker(QVBoxLayout* column);
    void buildMethodFields(QVBoxLayout* column);
    void buildInviteBox(QVBoxLayout* column);
    void buildMessage(QVBoxLayout* column);
    void buildServerDisclosure(QVBoxLayout* column);
    void buildBusyOverlay();
    void loadServerConfig();
    void focusFirstField();
    void begin();
    void fail(const QString& message);
    void finish();
    void done(const AuthClient::Session& session);
    void apply();
    void emitChanged();

    std::function<void(const AgentConfig&)> m_onSignedIn;
    State m_state;
    AuthClient::Call m_configCall;
    AuthClient::Call m_actionCall;
    WebAuthSession* m_webAuth = nullptr;
    bool m_shownOnce = false;

    QWidget* m_form = nullptr;
    StyledButton* m_google = nullptr;
    SegmentedControl* m_segments = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_code = nullptr;
    QLabel* m_pairingHelp = nullptr;
    StyledButton* m_action = nullptr;
    QGroupBox* m_inviteBox = nullptr;
    QLineEdit* m_invite = nullptr;
    StyledButton* m_create = nullptr;
    QLabel* m_message = nullptr;
    QToolButton* m_disclosure = nullptr;
    QLineEdit* m_server = nullptr;
    QWidget* m_overlay = nullptr;
    QLabel* m_overlayText = nullptr;
    QAbstractButton* m_overlayCancel = nullptr;
};

// A row of mutually exclusive segments (the sign-in method picker).
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(QWidget* parent = nullptr);

    void setSegments(const QStringList& titles);
    QStringList segments() const { return m_titles; }
    // -1 when no segment is selected.
    void setCurrentIndex(int index);
    int currentIndex() const { return m_current; }

    QSize sizeHint() const override;

signals:
    // The user picked a segment.
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRectF segmentRect(int index) const;

    QStringList m_titles;
    int m_current = -1;
};
