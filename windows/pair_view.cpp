// SPDX-License-Identifier: MIT
#include "windows/pair_view.h"

#include "ui/button_styles.h"
#include "ui/window_style.h"
#include "windows/qr_code.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

const QString kNotSignedIn = QStringLiteral("Sign in on this computer first.");
const QString kLegacyCaption =
    QStringLiteral("This server has no accounts yet; the QR carries its shared token.");
const QString kInstructions =
    QStringLiteral("Scan with the iPhone Camera, or type the code in Tolvane \u203A Sign in \u203A I have a "
                   "pairing code.");

qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QLabel* label(const QString& text, const QFont& font, Theme::Role role, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    // Codes and error texts come from the server: never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    WindowStyle::setTextRole(l, role);
    return l;
}

} // namespace

PairView::Display PairView::display(const std::optional<AgentConfig>& config, const State& state)
{
    Display d;
    if (!config) {
        d.content = Content::NotSignedIn;
        return d;
    }
    if (state.pairing) {
        QImage qr = QrCode::image(state.pairing->deepLink);
        if (!qr.isNull()) {
            d.content = Content::Pairing;
            d.qr = std::move(qr);
            d.qrText = state.pairing->deepLink;
            d.code = state.pairing->code;
            return d;
        }
    }
    if (state.legacy) {
        if (const auto url = config->legacyPairingURL()) {
            const QString text = url->toString(QUrl::FullyEncoded);
            QImage qr = QrCode::image(text);
            if (!qr.isNull()) {
                d.content = Content::Legacy;
                d.qr = std::move(qr);
                d.qrText = text;
                return d;
            }
        }
    }
    if (!state.message) {
        d.content = Content::Progress;
        return d;
    }
    d.content = Content::Failed;
    d.message = *state.message;
    return d;
}

QString PairView::expiryText(qint64 secondsLeft)
{
    if (secondsLeft < 1)
        return QStringLiteral("Expired");
    return QStringLiteral("Expires in %1:%2")
        .arg(secondsLeft / 60)
        .arg(secondsLeft % 60, 2, 10, QLatin1Char('0'));
}

qint64 PairView::secondsLeft(qint64 originMs, qint64 expiresMs, qint64 nowMs)
{
    const qint64 elapsed = nowMs > originMs ? nowMs - originMs : 0;
    const qint64 redraw = originMs + elapsed / 1000 * 1000;
    // Division truncates toward zero, as the countdown wants.
    return (expiresMs - redraw) / 1000;
}

PairView::PairView(std::optional<AgentConfig> config, QWidget* parent)
    : QWidget(parent), m_config(std::move(config))
{
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kInset, kInset, kInset, kInset);
    column->setSpacing(kSpacing);
    column->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    auto* title = label(QStringLiteral("Add your iPhone"),
                        Theme::font(WindowStyle::kTitle2Pixels, QFont::Bold), Theme::Role::Foreground, this);
    title->setObjectName("title");
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);

    m_body = new QVBoxLayout;
    m_body->setSpacing(kSpacing);
    column->addLayout(m_body);

    m_tick.setInterval(kTickMs);
    connect(&m_tick, &QTimer::timeout, this, &PairView::updateExpiry);

    WindowStyle::install(this);
    rebuild();
}

PairView::~PairView() = default;

void PairView::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
    updateExpiry();
}

qint64 PairView::now() const
{
    return m_clock ? m_clock() : monotonicMs();
}

void PairView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_started) {
        m_started = true;
        load();
    }
}

void PairView::load()
{
    if (!m_config)
        return;
    AuthClient::newPairingCode(*m_config, this, [this](AuthClient::Result<AuthClient::Pairing> r) {
        if (r) {
            m_state.pairing = r.value();
            const qint64 seconds = std::clamp<qint64>(r->expiresIn, 0, kMaxExpiresInSeconds);
            m_originMs = now();
            m_expiresMs = m_originMs + seconds * 1000;
            m_state.message.reset();
        } else if (r.error().isFailure() && r.error().description.contains(QLatin1String("404"))) {
            m_state.legacy = true;
        } else {
            m_state.message = r.error().description;
        }
        rebuild();
    });
}

QString PairView::expiryLine() const
{
    return m_expiry ? m_expiry->text() : QString();
}

void PairView::updateExpiry()
{
    if (m_expiry)
        m_expiry->setText(expiryText(secondsLeft(m_originMs, m_expiresMs, now())));
}

void PairView::rebuild()
{
    m_display = display(m_config, m_state);
    if (m_content) {
        m_body->removeWidget(m_content);
        m_content->deleteLater();
        m_content = nullptr;
        m_expiry = nullptr;
    }
    m_tick.stop();

    m_content = new QWidget(this);
    m_content->setObjectName("content");
    auto* col = new QVBoxLayout(m_content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(kSpacing);
    col->setAlignment(Qt::AlignHCenter);
    const int textWidth = kWidth - 2 * kInset;

    auto addQr = [&] {
        auto* qr = new QrCodeWidget(m_display.qr, m_content);
        qr->setObjectName("qr");
        col->addWidget(qr, 0, Qt::AlignHCenter);
    };

    switch (m_display.content) {
    case Content::NotSignedIn: {
        auto* l = label(kNotSignedIn, WindowStyle::body(), Theme::Role::MutedForeground, m_content);
        l->setObjectName("notSignedIn");
        l->setAlignment(Qt::AlignHCenter);
        col->addWidget(l, 0, Qt::AlignHCenter);
        break;
    }
    case Content::Pairing: {
        addQr();
        auto* code = label(m_display.code, WindowStyle::monospace(kCodePixels, QFont::DemiBold),
                           Theme::Role::Foreground, m_content);
        code->setObjectName("code");
        code->setWordWrap(false);
        code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        code->setAlignment(Qt::AlignHCenter);
        col->addWidget(code, 0, Qt::AlignHCenter);

        auto* help = label(kInstructions, WindowStyle::callout(), Theme::Role::MutedForeground, m_content);
        help->setObjectName("instructions");
        help->setAlignment(Qt::AlignHCenter);
        help->setFixedWidth(textWidth);
        col->addWidget(help, 0, Qt::AlignHCenter);

        // The system fonts here draw digits of equal width, so the line does not jitter.
        m_expiry = label(QString(), WindowStyle::caption(), Theme::Role::MutedForeground, m_content);
        m_expiry->setObjectName("expiry");
        m_expiry->setWordWrap(false);
        m_expiry->setAlignment(Qt::AlignHCenter);
        col->addWidget(m_expiry, 0, Qt::AlignHCenter);
        updateExpiry();
        m_tick.start();

        auto* again = new StyledButton(OutlineButtonStyle{}, QStringLiteral("New code"), m_content);
        again->setObjectName("newCode");
        connect(again, &QPushButton::clicked, this, &PairView::load);
        col->addWidget(again, 0, Qt::AlignHCenter);
        break;
    }
    case Content::Legacy: {
        addQr();
        auto* caption =
            label(kLegacyCaption, WindowStyle::caption(), Theme::Role::MutedForeground, m_content);
        caption->setObjectName("legacyCaption");
        caption->setAlignment(Qt::AlignHCenter);
        caption->setFixedWidth(textWidth);
        col->addWidget(caption, 0, Qt::AlignHCenter);
        break;
    }
    case Content::Progress: {
        auto* busy = new QProgressBar(m_content);
        busy->setObjectName("progress");
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(120, 6);
        col->addWidget(busy, 0, Qt::AlignHCenter);
        break;
    }
    case Content::Failed: {
        auto* msg = label(m_display.message, WindowStyle::body(), Theme::Role::Destructive, m_content);
        msg->setObjectName("message");
        msg->setAlignment(Qt::AlignHCenter);
        msg->setFixedWidth(textWidth);
        msg->setTextInteractionFlags(Qt::TextSelectableByMouse);
        col->addWidget(msg, 0, Qt::AlignHCenter);
        auto* retry = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Try again"), m_content);
        retry->setObjectName("tryAgain");
        connect(retry, &QPushButton::clicked, this, &PairView::load);
        col->addWidget(retry, 0, Qt::AlignHCenter);
        break;
    }
    }
    m_body->addWidget(m_content);
    WindowStyle::reapply(this);
    WindowStyle::fitToContent(this);
    emit changed();
}
