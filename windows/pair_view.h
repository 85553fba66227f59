// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"
#include "service/auth_client.h"

#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;
class QLabel;

// Content of the "Add iPhone" window: asks the server for a fresh pairing code for this
// computer and shows it as a QR code and as text with a live countdown to its expiry. A
// server without a pairing endpoint (it answers 404) gets the configuration's legacy
// pairing URL as QR code instead.
//
// Create it with the configuration read when the window opens (absent when this
// computer is not signed in); the first load() starts when the view is first shown.
//     auto* view = new PairView(AgentConfig::load());
class PairView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 360;
    static constexpr int kInset = 28;
    static constexpr int kSpacing = 14;
    static constexpr int kCodePixels = 26;
    static constexpr int kTickMs = 1000;
    // Expiries further away than this are shown as this far (about 100 years), so that
    // no arithmetic on a server's huge expires_in can overflow.
    static constexpr qint64 kMaxExpiresInSeconds = 100LL * 366 * 24 * 3600;

    // What the window shows below its title; the first whose condition holds.
    enum class Content { NotSignedIn, Pairing, Legacy, Progress, Failed };

    // The view's state.
    struct State {
        std::optional<AuthClient::Pairing> pairing;
        bool legacy = false;
        std::optional<QString> message;
    };

    // What to draw for a state. QR images are made here; one that cannot be made counts
    // as absent and the content falls through to the next case.
    struct Display {
        Content content = Content::Progress;
        QImage qr;       // Pairing and Legacy
        QString qrText;  // the text the QR code carries
        QString code;    // Pairing
        QString message; // Failed
    };
    static Display display(const std::optional<AgentConfig>& config, const State& state);

    // "Expires in m:ss" for a number of whole seconds left, "Expired" below 1.
    static QString expiryText(qint64 secondsLeft);
    // Whole seconds left at `nowMs`, when the pairing arrived at `originMs` and expires at
    // `expiresMs` (all on one monotonic clock). The redraw time is `nowMs` rounded down to
    // whole seconds after the arrival, so a ten-minute code reads 10:00 when it appears
    // and 9:59 one second later, whatever the timer's jitter.
    static qint64 secondsLeft(qint64 originMs, qint64 expiresMs, qint64 nowMs);

    explicit PairView(std::optional<AgentConfig> config, QWidget* parent = nullptr);
    ~PairView() override;

    // Asks for a new pairing code; the later of two overlapping results stays. Does
    // nothing without a configuration.
    void load();

    const State& state() const { return m_state; }
    Content content() const { return m_display.content; }
    // The expiry line as currently shown (empty unless a code is shown).
    QString expiryLine() const;

    // Monotonic milliseconds; tests may replace the clock.
    void setClock(std::function<qint64()> clock);

signals:
    // After every change of what the view shows.
    void changed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void updateExpiry();
    qint64 now() const;

    std::optional<AgentConfig> m_config;
    State m_state;
    Display m_display;
    qint64 m_originMs = 0;
    qint64 m_expiresMs = 0;
    bool m_started = false;
    std::function<qint64()> m_clock;
    QTimer m_tick;
    QVBoxLayout* m_body = nullptr;
    QWidget* m_content = nullptr;
    QLabel* m_expiry = nullptr;
};
