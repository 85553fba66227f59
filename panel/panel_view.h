// SPDX-License-Identifier: MIT
#pragma once

// The content of the floating answer panel: shows one Session and turns the user's keys
// and clicks into calls on it. What it shows comes from presentPanel(); this widget only
// applies that result, after every change the session announces.
//
// Hosting: the panel is 420 px wide and its height follows its content, animated with the
// theme's spring when the phase changes. A host window resizes itself to sizeHint()
// whenever preferredSizeChanged() is emitted (a PanelView that is itself a window does
// that on its own), and gives the request field the keyboard focus when
// wantsRequestFocus() is true (requestFocusWanted() says when that starts). The panel
// paints its own rounded card; the host window should be frameless with a translucent
// background.

#include "panel/answer_text.h"
#include "panel/panel_presentation.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QShortcut;
class QTextEdit;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;
class Session;
class StyledButton;
class VornikMark;

namespace PanelParts {
class QuickActionRow;
class Spinner;
class Box;
class FadeEffect;
} // namespace PanelParts

class PanelView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;
    static constexpr int kMargin = 16;
    static constexpr int kRowSpacing = 10;
    static constexpr qreal kRadius = 14.0;

    explicit PanelView(Session* session, QWidget* parent = nullptr);
    ~PanelView() override;

    Session* session() const { return m_session; }
    // The presentation applied last.
    const PanelPresentation& presentation() const { return m_presentation; }

    // Whether the request field is shown and should have the keyboard focus.
    bool wantsRequestFocus() const { return m_presentation.requestFieldFocus; }
    void focusRequestField();

    // How "Open" opens a link (default: the desktop's handler). Only http and https links
    // with a host ever reach the opener.
    void setUrlOpener(std::function<void(const QUrl&)> opener);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The card's outline at the current size, for a host window that has no compositor
    // to make the corners transparent (set it with QWidget::setMask on each resize).
    QRegion outlineMask() const;

    // Parts, for hosts and tests.
    QTextEdit* requestField() const { return m_requestField; }
    QLineEdit* adjustField() const { return m_adjustField; }
    AnswerText* answerText() const { return m_answer; }
    QCheckBox* autoInsertBox() const { return m_autoInsert; }
    StyledButton* footerButton(PanelButton::Action action) const;
    QToolButton* closeButton() const { return m_close; }
    QToolButton* dropCopiedButton() const { return m_dropCopied; }
    QLabel* contextLine() const { return m_contextLine; }
    QTextEdit* contextText() const { return m_contextText; }
    PanelParts::QuickActionRow* quickActionRow() const { return m_quickRow; }
    // Opens or closes the full text of the context line (a click on the line).
    void setContextExpanded(bool expanded);
    // Height the content needs (the target of the height animation).
    int contentHeight() const;

signals:
    void preferredSizeChanged(QSize size);
    void requestFocusWanted();

public slots:
    // Re-reads the session and applies what it shows; called on every session change.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void buildHeader();
    void buildReplyBox();
    void buildSelectionPreview();
    void buildContextLine();
    void applyContext(const PanelPresentation& p);
    bool handleRequestKey(QKeyEvent* key);
    void buildRequestArea();
    void buildAnswerBox();
    void buildAdjustRow();
    void buildErrorLine();
    void buildFooter();
    void buildKeys();
    void applyTheme();
    void apply(const PanelPresentation& p, bool phaseChanged);
    void setAnswerShown(bool shown, const QString& text);
    void layoutContent();
    void syncHeight();
    void animateHeightTo(int height, bool animate);
    void onButton(PanelButton::Action action);
    void updateRequestFieldHeight();
    void setDisplayedHeight(int height);

    QPointer<Session> m_session;
    PanelPresentation m_presentation;
    std::optional<Session::Phase::Kind> m_lastPhase;
    bool m_applying = false;
    std::function<void(const QUrl&)> m_openUrl;

    QWidget* m_content = nullptr;
    QVBoxLayout* m_layout = nullptr;

    VornikMark* m_mark = nullptr;
    QLabel* m_title = nullptr;
    PanelParts::Spinner* m_spinner = nullptr;
    QLabel* m_appName = nullptr;
    QCheckBox* m_autoInsert = nullptr;

    PanelParts::Box* m_replyBox = nullptr;
    QLabel* m_replyIcon = nullptr;
    QLabel* m_replyText = nullptr;
    QToolButton* m_dropCopied = nullptr;

    QLabel* m_selection = nullptr;
    QLabel* m_contextLine = nullptr;
    PanelParts::Box* m_contextBox = nullptr;
    QTextEdit* m_contextText = nullptr;
    bool m_contextExpanded = false;
    PanelParts::QuickActionRow* m_quickRow = nullptr;
    QTextEdit* m_requestField = nullptr;
    QLabel* m_listening = nullptr;
    QLabel* m_quoted = nullptr;

    PanelParts::Box* m_answerBox = nullptr;
    AnswerText* m_answer = nullptr;
    PanelParts::FadeEffect* m_answerFade = nullptr;
    QVariantAnimation* m_answerAnimation = nullptr;
    bool m_answerLeaving = false;

    QWidget* m_adjustRow = nullptr;
    StyledButton* m_shorter = nullptr;
    StyledButton* m_longer = nullptr;
    PanelParts::Box* m_adjustFrame = nullptr;
    QLineEdit* m_adjustField = nullptr;

    QLabel* m_error = nullptr;
    QLabel* m_notice = nullptr;

    QList<QPair<PanelButton::Action, StyledButton*>> m_buttons;
    QLabel* m_route = nullptr;
    QToolButton* m_close = nullptr;

    QShortcut* m_escape = nullptr;
    QShortcut* m_insertReturn = nullptr;
    QShortcut* m_insertEnter = nullptr;
    QShortcut* m_shorterKey = nullptr;
    QShortcut* m_longerKey = nullptr;

    QVariantAnimation* m_heightAnimation = nullptr;
    int m_displayedHeight = 0;
    int m_targetHeight = 0;
};
