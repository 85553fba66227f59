// SPDX-License-Identifier: MIT
#include "windows/sign_in_view.h"

#include "ui/button_styles.h"
#include "ui/theme.h"
#include "ui/vornik_mark.h"
#include "ui/window_style.h"
#include "windows/web_auth_session.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kHeaderSpacing = 12;
constexpr int kMarkSize = 30;
constexpr int kTitlePixels = 20;
constexpr int kInviteInset = 4;
constexpr int kInviteSpacing = 8;
constexpr int kSegmentHeight = 26;
constexpr int kSegmentPadding = 14;
constexpr int kFieldHeight = 28;
// Opacity of a button that cannot be used right now.
constexpr qreal kDisabledOpacity = 0.45;

const QString kBrowserFailed = QStringLiteral("Could not open a web browser for Google sign-in.");
const QString kWaitingForBrowser = QStringLiteral("Finish signing in with Google in your browser…");

// Veils the disabled form while a request runs; what it holds stays usable.
class BusyOverlay : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QColor veil = Theme::card();
        veil.setAlphaF(0.82f);
        p.fillRect(rect(), veil);
    }
};

bool isSpaceOrTab(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// `text` without the characters `cut` accepts at either end.
QString trimmed(const QString& text, bool (*cut)(QChar))
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && cut(text[start]))
        ++start;
    while (end > start && cut(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

QLineEdit* field(const QString& placeholder, QWidget* parent)
{
    auto* f = new QLineEdit(parent);
    f->setPlaceholderText(placeholder);
    f->setFont(WindowStyle::body());
    f->setMinimumHeight(kFieldHeight);
    f->setClearButtonEnabled(false);
    return f;
}

void setButtonEnabled(StyledButton* b, bool on)
{
    b->setEnabled(on);
    b->setContentOpacity(on ? 1.0 : kDisabledOpacity);
}

void setTextIfChanged(QLineEdit* f, const QString& text)
{
    if (f->text() != text)
        f->setText(text);
}

} // namespace

// --- SegmentedControl ----------------------------------------------------------------------

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setFont(Theme::font(12, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SegmentedControl::setSegments(const QStringList& titles)
{
    if (m_titles == titles)
        return;
    m_titles = titles;
    if (m_current >= m_titles.size())
        m_current = -1;
    updateGeometry();
    update();
}

void SegmentedControl::setCurrentIndex(int index)
{
    if (index < -1 || index >= m_titles.size())
        index = -1;
    if (m_current == index)
        return;
    m_current = index;
    update();
}

QSize SegmentedControl::sizeHint() const
{
    const QFontMetrics fm(font());
    int w = 0;
    for (const QString& t : m_titles)
        w += fm.horizontalAdvance(t) + 2 * kSegmentPadding;
    return {w + 4, kSegmentHeight};
}

QRectF SegmentedControl::segmentRect(int index) const
{
    const QRectF inner = QRectF(rect()).adjusted(2, 2, -2, -2);
    const qreal w = m_titles.isEmpty() ? 0 : inner.width() / m_titles.size();
    return {inner.left() + index * w, inner.top(), w, inner.height()};
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal alpha = isEnabled() ? 1.0 : 0.5;
    p.setOpacity(alpha);
    p.setPen(QPen(Theme::border(), 1));
    p.setBrush(Theme::muted());
    p.drawPath(Theme::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7));
    for (int i = 0; i < m_titles.size(); ++i) {
        const QRectF r = segmentRect(i);
        if (i == m_current) {
            p.setPen(QPen(Theme::border(), 1));
            p.setBrush(Theme::card());
            p.drawPath(Theme::continuousRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 5.5));
        }
        p.setPen(i == m_current ? Theme::foreground() : Theme::mutedForeground());
        p.drawText(r, Qt::AlignCenter, m_titles[i]);
    }
    if (hasFocus() && m_current >= 0) {
        p.setPen(QPen(Theme::mutedForeground(), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawPath(Theme::continuousRoundedRect(segmentRect(m_current).adjusted(2, 2, -2, -2), 4));
    }
}

void SegmentedControl::mousePressEvent(QMouseEvent* event)
{
    for (int i = 0; i < m_titles.size(); ++i) {
        if (segmentRect(i).contains(event->position())) {
            setCurrentIndex(i);
            emit activated(i);
            return;
        }
    }
}

void SegmentedControl::keyPressEvent(QKeyEvent* event)
{
    int step = 0;
    if (event->key() == Qt::Key_Left)
        step = -1;
    else if (event->key() == Qt::Key_Right)
        step = 1;
    if (step == 0 || m_titles.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int next = std::clamp(m_current + step, 0, int(m_titles.size()) - 1);
    if (next != m_current) {
        setCurrentIndex(next);
        emit activated(next);
    }
}

// --- SignInView: rules ---------------------------------------------------------------------

QString SignInView::segmentTitle(Mode mode)
{
    switch (mode) {
    case Mode::Password: return QStringLiteral("Password");
    case Mode::Code: return QStringLiteral("Email code");
    case Mode::Pairing: return QStringLiteral("Pairing code");
    }
    return {};
}

SignInView::Display SignInView::display(const State& s)
{
    Display d;
    d.googleShown = s.serverConfig && s.serverConfig->google;
    d.segments = {Mode::Password};
    if (s.serverConfig && s.serverConfig->email)
        d.segments << Mode::Code;
    d.segments << Mode::Pairing;
    switch (s.mode) {
    case Mode::Password:
        d.emailShown = true;
        d.passwordShown = true;
        d.actionTitle = QStringLiteral("Sign in");
        d.actionEnabled = !s.email.isEmpty() && !s.password.isEmpty();
        break;
    case Mode::Code:
        d.emailShown = true;
        if (!s.codeSent) {
            d.actionTitle = QStringLiteral("Email me a code");
            d.actionEnabled = !s.email.isEmpty();
        } else {
            d.codeShown = true;
            d.codePlaceholder = QStringLiteral("6-digit code from the email");
            d.actionTitle = QStringLiteral("Sign in");
            d.actionEnabled = s.code.size() >= kMinCodeLength;
        }
        break;
    case Mode::Pairing:
        d.pairingHelpShown = true;
        d.codeShown = true;
        d.codePlaceholder = QStringLiteral("ABCD2345");
        d.actionTitle = QStringLiteral("Pair this computer");
        d.actionEnabled = trimmed(s.code, isSpaceOrTab).size() >= kMinPairingCodeLength;
        break;
    }
    d.inviteShown = s.inviteTicket.has_value();
    d.createEnabled = !s.invite.isEmpty();
    d.message = s.message;
    d.formEnabled = !s.busy;
    return d;
}

QString SignInView::initialServer()
{
    if (const auto config = AgentConfig::load())
        return config->serverURL;
    return AuthClient::defaultServerURL();
}

// --- SignInView: widget --------------------------------------------------------------------

SignInView::SignInView(std::function<void(const AgentConfig&)> onSignedIn, QWidget* parent)
    : QWidget(parent), m_onSignedIn(std::move(onSignedIn)), m_webAuth(new WebAuthSession(this))
{
    m_state.server = initialServer();
    setFixedWidth(kWidth);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_form = new QWidget(this);
    outer->addWidget(m_form);
    auto* column = new QVBoxLayout(m_form);
    column->setContentsMargins(kInset, kInset, kInset, kInset);
    column->setSpacing(kSpacing);

    buildHeader(column);
    buildGoogleButton(column);
    buildMethodPicker(column);
    buildMethodFields(column);
    buildInviteBox(column);
    buildMessage(column);
    buildServerDisclosure(column);
    buildBusyOverlay();

    WindowStyle::install(this);
    connect(Theme::monitor(), &Theme::AppearanceMonitor::changed, this, &SignInView::apply);
    apply();
}

void SignInView::buildHeader(QVBoxLayout* column)
{
    auto* header = new QHBoxLayout;
    header->setSpacing(kHeaderSpacing);
    header->addWidget(new VornikMark(kMarkSize, m_form), 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Sign in to Tolvane"), m_form);
    title->setFont(Theme::font(kTitlePixels, QFont::DemiBold));
    WindowStyle::setTextRole(title, Theme::Role::Foreground);
    auto* subtitle = new QLabel(
        QStringLiteral("Your memory, history and connected apps follow you to every device."), m_form);
    subtitle->setFont(WindowStyle::callout());
    subtitle->setWordWrap(true);
    WindowStyle::setTextRole(subtitle, Theme::Role::MutedForeground);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    column->addLayout(header);
}

void SignInView::buildGoogleButton(QVBoxLayout* column)
{
    m_google = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Continue with Google"), m_form);
    m_google->setObjectName("google");
    m_google->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_google, &QPushButton::clicked, this, &SignInView::google);
    column->addWidget(m_google);
}

void SignInView::buildMethodPicker(QVBoxLayout* column)
{
    m_segments = new SegmentedControl(m_form);
    m_segments->setObjectName("mode");
    connect(m_segments, &SegmentedControl::activated, this, [this](int index) {
        const auto segments = display(m_state).segments;
        if (index >= 0 && index < segments.size())
            setMode(segments[index]);
    });
    column->addWidget(m_segments);
}

void SignInView::buildMethodFields(QVBoxLayout* column)
{
    m_pairingHelp =
        new QLabel(QStringLiteral("On your iPhone open Settings \u203A Account \u203A Devices \u203A "
                                  "Add a device (or Devices on the web), then type the code."),
                   m_form);
    m_pairingHelp->setObjectName("pairingHelp");
    m_pairingHelp->setFont(WindowStyle::callout());
    m_pairingHelp->setWordWrap(true);
    WindowStyle::setTextRole(m_pairingHelp, Theme::Role::MutedForeground);
    column->addWidget(m_pairingHelp);

    m_email = field(QStringLiteral("Email"), m_form);
    m_email->setObjectName("email");
    // Hints for input methods and password managers: this is the account's user name.
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    m_email->setAccessibleName(QStringLiteral("Email"));
    connect(m_email, &QLineEdit::textEdited, this, &SignInView::setEmail);
    column->addWidget(m_email);

    m_password = field(QStringLiteral("Password"), m_form);
    m_password->setObjectName("password");
    m_password->setEchoMode(QLineEdit::Password);
    connect(m_password, &QLineEdit::textEdited, this, &SignInView::setPassword);
    // Return here signs in even while the button is disabled.
    connect(m_password, &QLineEdit::returnPressed, this, &SignInView::login);
    column->addWidget(m_password);

    m_code = field(QString(), m_form);
    m_code->setObjectName("code");
    connect(m_code, &QLineEdit::textEdited, this, &SignInView::setCode);
    column->addWidget(m_code);

    m_action = new StyledButton(PrimaryButtonStyle{}, QString(), m_form);
    m_action->setObjectName("action");
    auto runAction = [this] {
        switch (m_state.mode) {
        case Mode::Password: login(); break;
        case Mode::Code: m_state.codeSent ? codeSignIn(m_state.verifyCode) : sendCode(); break;
        case Mode::Pairing: pair(); break;
        }
    };
    connect(m_action, &QPushButton::clicked, this, runAction);
    // Return in the other fields presses the action button when it can be pressed.
    auto returnPresses = [this, runAction] {
        if (m_action->isEnabled())
            runAction();
    };
    connect(m_email, &QLineEdit::returnPressed, this, returnPresses);
    connect(m_code, &QLineEdit::returnPressed, this, returnPresses);
    column->addWidget(m_action, 0, Qt::AlignLeft);
}

void SignInView::buildInviteBox(QVBoxLayout* column)
{
    m_inviteBox = new QGroupBox(m_form);
    m_inviteBox->setObjectName("inviteBox");
    auto* invite = new QVBoxLayout(m_inviteBox);
    invite->setContentsMargins(kInviteInset, kInviteInset, kInviteInset, kInviteInset);
    invite->setSpacing(kInviteSpacing);
    auto* inviteText = new QLabel(
        QStringLiteral("New to Tolvane? Enter your invite code to create the account."), m_inviteBox);
    inviteText->setFont(WindowStyle::callout());
    inviteText->setWordWrap(true);
    WindowStyle::setTextRole(inviteText, Theme::Role::Foreground);
    invite->addWidget(inviteText);
    auto* inviteRow = new QHBoxLayout;
    inviteRow->setSpacing(kInviteSpacing);
    m_invite = field(QStringLiteral("VOR-ABCD-EFGH"), m_inviteBox);
    m_invite->setObjectName("invite");
    connect(m_invite, &QLineEdit::textEdited, this, &SignInView::setInvite);
    connect(m_invite, &QLineEdit::returnPressed, this, [this] {
        if (!m_state.invite.isEmpty())
            completeSocial();
    });
    inviteRow->addWidget(m_invite, 1);
    m_create = new StyledButton(PrimaryButtonStyle{}, QStringLiteral("Create account"), m_inviteBox);
    m_create->setObjectName("createAccount");
    connect(m_create, &QPushButton::clicked, this, &SignInView::completeSocial);
    inviteRow->addWidget(m_create);
    invite->addLayout(inviteRow);
    column->addWidget(m_inviteBox);
}

void SignInView::buildMessage(QVBoxLayout* column)
{
    m_message = new QLabel(m_form);
    m_message->setObjectName("message");
    m_message->setFont(WindowStyle::callout());
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    WindowStyle::setTextRole(m_message, Theme::Role::Destructive);
    column->addWidget(m_message);
}

void SignInView::buildServerDisclosure(QVBoxLayout* column)
{
    m_disclosure = new QToolButton(m_form);
    m_disclosure->setObjectName("serverDisclosure");
    m_disclosure->setText(QStringLiteral("Server"));
    m_disclosure->setArrowType(Qt::RightArrow);
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_disclosure->setAutoRaise(true);
    m_disclosure->setFont(WindowStyle::caption());
    WindowStyle::setTextRole(m_disclosure, Theme::Role::MutedForeground);
    column->addWidget(m_disclosure, 0, Qt::AlignLeft);
    m_server = field(AuthClient::defaultServerURL(), m_form);
    m_server->setObjectName("server");
    m_server->setFont(WindowStyle::monospace(WindowStyle::kCaptionPixels));
    m_server->setText(m_state.server);
    m_server->setVisible(false);
    connect(m_server, &QLineEdit::textEdited, this, &SignInView::setServer);
    // A plain button rather than a checkable one, which would draw itself pressed in.
    connect(m_disclosure, &QToolButton::clicked, this, [this] {
        const bool open = m_server->isHidden();
        m_disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_server->setVisible(open);
        WindowStyle::fitToContent(this);
    });
    column->addWidget(m_server);
}

// Over the form's centre; it stays usable while the form is disabled.
void SignInView::buildBusyOverlay()
{
    m_overlay = new BusyOverlay(this);
    m_overlay->setObjectName("busyOverlay");
    auto* overlay = new QVBoxLayout(m_overlay);
    overlay->setAlignment(Qt::AlignCenter);
    auto* spinner = new QProgressBar(m_overlay);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(90, 6);
    overlay->addWidget(spinner, 0, Qt::AlignHCenter);
    m_overlayText = new QLabel(kWaitingForBrowser, m_overlay);
    m_overlayText->setFont(WindowStyle::callout());
    WindowStyle::setTextRole(m_overlayText, Theme::Role::MutedForeground);
    overlay->addWidget(m_overlayText, 0, Qt::AlignHCenter);
    auto* cancel = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Cancel"), m_overlay);
    cancel->setObjectName("cancelGoogle");
    connect(cancel, &QPushButton::clicked, this, &SignInView::cancelGoogle);
    m_overlayCancel = cancel;
    overlay->addWidget(cancel, 0, Qt::AlignHCenter);
    m_overlay->hide();
}

SignInView::~SignInView()
{
    m_configCall.cancel();
    m_actionCall.cancel();
}

void SignInView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        loadServerConfig();
        focusFirstField();
    }
}

void SignInView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_overlay->setGeometry(rect());
}

void SignInView::emitChanged()
{
    apply();
    emit changed();
}

void SignInView::apply()
{
    const Display d = display(m_state);
    m_google->setVisible(d.googleShown);
    QStringList titles;
    int current = -1;
    for (int i = 0; i < d.segments.size(); ++i) {
        titles << segmentTitle(d.segments[i]);
        if (d.segments[i] == m_state.mode)
            current = i;
    }
    m_segments->setSegments(titles);
    m_segments->setCurrentIndex(current);
    m_pairingHelp->setVisible(d.pairingHelpShown);
    m_email->setVisible(d.emailShown);
    m_password->setVisible(d.passwordShown);
    m_code->setVisible(d.codeShown);
    m_code->setPlaceholderText(d.codePlaceholder);
    m_code->setFont(m_state.mode == Mode::Pairing ? WindowStyle::monospace(WindowStyle::kBodyPixels)
                                                  : WindowStyle::body());
    setTextIfChanged(m_email, m_state.email);
    setTextIfChanged(m_password, m_state.password);
    setTextIfChanged(m_code, m_state.code);
    setTextIfChanged(m_invite, m_state.invite);
    setTextIfChanged(m_server, m_state.server);
    m_action->setText(d.actionTitle);
    setButtonEnabled(m_action, d.actionEnabled);
    m_inviteBox->setVisible(d.inviteShown);
    setButtonEnabled(m_create, d.createEnabled);
    m_message->setVisible(d.message.has_value());
    m_message->setText(d.message.value_or(QString()));
    m_form->setEnabled(d.formEnabled);
    const bool browser = waitingForBrowser();
    m_overlayText->setVisible(browser);
    m_overlayCancel->setVisible(browser);
    m_overlay->setVisible(m_state.busy);
    if (m_state.busy)
        m_overlay->raise();
    WindowStyle::fitToContent(this);
    m_overlay->setGeometry(rect());
}

// --- bindings --------------------------------------------------------------------------------

void SignInView::setServer(const QString& server)
{
    if (m_state.server == server)
        return;
    m_state.server = server;
    emitChanged();
    loadServerConfig();
}

void SignInView::setMode(Mode mode)
{
    if (m_state.mode == mode)
        return;
    m_state.mode = mode;
    m_state.message.reset();
    m_state.code.clear();
    m_state.codeSent = false;
    m_state.verifyCode = false;
    emitChanged();
    focusFirstField();
}

void SignInView::focusFirstField()
{
    // Typing goes where the chosen method starts: the e-mail, or the pairing code.
    if (m_state.mode == Mode::Pairing)
        m_code->setFocus(Qt::OtherFocusReason);
    else
        m_email->setFocus(Qt::OtherFocusReason);
}

void SignInView::setEmail(const QString& email)
{
    m_state.email = email;
    emitChanged();
}

void SignInView::setPassword(const QString& password)
{
    m_state.password = password;
    emitChanged();
}

void SignInView::setCode(const QString& code)
{
    m_state.code = code;
    emitChanged();
}

void SignInView::setInvite(const QString& invite)
{
    m_state.invite = invite;
    emitChanged();
}

// --- requests --------------------------------------------------------------------------------

void SignInView::loadServerConfig()
{
    // Only the result for the latest server counts: a previous request still running is
    // dropped, and dropping it counts as a failure (no Google, no e-mail code) until the
    // new one answers. After a finished check the options stay until the new answer
    // replaces them, so typing in the server field does not make them blink.
    const bool dropped = m_configCall.isRunning();
    m_configCall.cancel();
    if (dropped && m_state.serverConfig) {
        m_state.serverConfig.reset();
        emitChanged();
    }
    m_configCall =
        AuthClient::config(m_state.server, this, [this](AuthClient::Result<AuthClient::ServerConfig> r) {
            m_state.serverConfig = r ? std::optional(r.value()) : std::nullopt;
            emitChanged();
        });
}

void SignInView::begin()
{
    m_state.busy = true;
    m_state.message.reset();
    emitChanged();
}

void SignInView::fail(const QString& message)
{
    m_state.message = message;
    finish();
}

void SignInView::finish()
{
    m_state.busy = false;
    emitChanged();
}

void SignInView::done(const AuthClient::Session& session)
{
    const AgentConfig config{AgentConfig::savedServerURL(m_state.server), session.token, session.user.email};
    if (const auto error = config.save()) {
        fail(*error);
        return;
    }
    finish();
    if (m_onSignedIn)
        m_onSignedIn(config);
}

void SignInView::login()
{
    // The form is disabled while busy; Return in the password field is part of it.
    if (m_state.busy)
        return;
    begin();
    m_actionCall = AuthClient::login(m_state.server, m_state.email, m_state.password, this,
                                     [this](AuthClient::Result<AuthClient::Session> r) {
                                         r ? done(r.value()) : fail(r.error().description);
                                     });
}

void SignInView::sendCode()
{
    if (m_state.busy)
        return;
    begin();
    m_actionCall =
        AuthClient::sendCode(m_state.server, m_state.email, this, [this](AuthClient::Result<QString> r) {
            if (!r) {
                fail(r.error().description);
                return;
            }
            m_state.verifyCode = r.value() == QLatin1String("verify");
            m_state.codeSent = true;
            finish();
        });
}

void SignInView::codeSignIn(bool verify)
{
    if (m_state.busy)
        return;
    begin();
    m_actionCall = AuthClient::verifyCode(m_state.server, m_state.email, m_state.code,
                                          verify ? QStringLiteral("verify") : QStringLiteral("login"), this,
                                          [this](AuthClient::Result<AuthClient::Session> r) {
                                              r ? done(r.value()) : fail(r.error().description);
                                          });
}

void SignInView::pair()
{
    if (m_state.busy)
        return;
    begin();
    // Sent as typed; only the button's enablement looks at the trimmed code.
    m_actionCall = AuthClient::pair(m_state.server, m_state.code, this,
                                    [this](AuthClient::Result<AuthClient::Session> r) {
                                        r ? done(r.value()) : fail(r.error().description);
                                    });
}

bool SignInView::waitingForBrowser() const
{
    return m_webAuth->isWaiting();
}

void SignInView::google()
{
    if (m_state.busy)
        return;
    begin();
    const auto start = AuthClient::googleStartURL(m_state.server);
    if (!start) {
        fail(start.error().description);
        return;
    }
    const bool opened =
        m_webAuth->start(start.value(), QString::fromLatin1(kCallbackScheme), [this](const QUrl& url) {
            const AuthClient::GoogleCallback callback = AuthClient::readGoogleCallback(url);
            if (const auto* code = std::get_if<AuthClient::GooglePairingCode>(&callback)) {
                m_actionCall = AuthClient::pair(m_state.server, code->code, this,
                                                [this](AuthClient::Result<AuthClient::Session> r) {
                                                    r ? done(r.value()) : fail(r.error().description);
                                                });
                emitChanged();
            } else if (const auto* invite = std::get_if<AuthClient::GoogleInviteNeeded>(&callback)) {
                m_state.inviteTicket = invite->ticket;
                finish();
            } else {
                fail(std::get<AuthClient::Failure>(callback).message);
            }
        });
    if (!opened) {
        fail(kBrowserFailed);
        return;
    }
    emitChanged();
}

void SignInView::cancelGoogle()
{
    if (!m_webAuth->isWaiting())
        return;
    m_webAuth->cancel();
    finish();
}

void SignInView::completeSocial()
{
    if (!m_state.inviteTicket)
        return;
    if (m_state.busy)
        return;
    begin();
    m_actionCall = AuthClient::completeSocial(m_state.server, *m_state.inviteTicket, m_state.invite, this,
                                              [this](AuthClient::Result<AuthClient::Session> r) {
                                                  r ? done(r.value()) : fail(r.error().description);
                                              });
}
