// SPDX-License-Identifier: MIT
#include "panel/panel_view.h"

#include "panel/box.h"
#include "panel/check_box.h"
#include "panel/fade_effect.h"
#include "panel/quick_action_row.h"
#include "panel/spinner.h"

#include "session/preferences.h"
#include "session/session.h"
#include "ui/button_styles.h"
#include "ui/theme.h"
#include "ui/theme_icons.h"
#include "ui/vornik_mark.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QGraphicsEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

using Kind = Session::Phase::Kind;
using Action = PanelButton::Action;

namespace {

constexpr int kHeaderSpacing = 8;
constexpr int kMarkSize = 16;
constexpr int kTitlePixels = 13;
constexpr int kSmallPixels = 11;
constexpr int kReplyMargin = 8;
constexpr int kReplySpacing = 6;
constexpr qreal kReplyRadius = 8;
constexpr int kReplyLines = 3;
constexpr int kSelectionLines = 2;
constexpr int kDropIconPixels = 9;
constexpr int kReplyIconPixels = 11;
constexpr int kFieldPixels = 15;
constexpr int kFieldMinLines = 1;
constexpr int kFieldMaxLines = 4;
constexpr int kListeningPixels = 14;
constexpr int kQuotedPixels = 12;
constexpr int kQuotedLines = 2;
constexpr int kAnswerMargin = 10;
constexpr qreal kAnswerRadius = 10;
constexpr int kAdjustSpacing = 6;
constexpr int kAdjustPixels = 13;
constexpr int kAdjustMargin = 10;
constexpr int kAdjustHeight = 30;
constexpr qreal kAdjustRadius = 8;
constexpr int kErrorPixels = 12;
constexpr int kFooterSpacing = 8;
constexpr int kCloseIconPixels = 11;
constexpr int kButtonIconPixels = 12;
constexpr int kContextMargin = 8;
constexpr qreal kContextRadius = 8;
constexpr int kContextTextMaxHeight = 140;
const char* const kOpened = "\u25BE ";
const char* const kClosed = "\u25B8 ";

void setTextColor(QWidget* w, const QColor& c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    pal.setColor(QPalette::ButtonText, c);
    QColor placeholder = Theme::mutedForeground();
    pal.setColor(QPalette::PlaceholderText, placeholder);
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Window, Qt::transparent);
    w->setPalette(pal);
}

QLabel* makeLabel(QWidget* parent, int pixels, QFont::Weight weight = QFont::Normal)
{
    auto* l = new QLabel(parent);
    l->setFont(Theme::font(pixels, weight));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// `text` cut to at most `lines` lines at `width`, the last line ending in "…" when cut.
QString elideToLines(const QString& text, const QFont& font, qreal width, int lines)
{
    if (width <= 0)
        return text;
    // Line ends in the text break lines as the label shows them.
    QString forLayout = text;
    forLayout.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(forLayout, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    int lastStart = 0;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        if (count == lines) {
            more = true;
            break;
        }
        line.setLineWidth(width);
        lastStart = line.textStart();
        ++count;
    }
    layout.endLayout();
    if (!more)
        return text;
    const QFontMetricsF fm(font);
    // The kept lines end with a line break of their own at most once.
    QString kept = text.left(lastStart);
    while (kept.endsWith(QLatin1Char('\n')))
        kept.chop(1);
    if (kept.size() < lastStart)
        kept += QLatin1Char('\n');
    // The rest goes on the last line; what follows a line end in it is left out.
    QString last = text.mid(lastStart);
    const qsizetype lineEnd = last.indexOf(QLatin1Char('\n'));
    if (lineEnd >= 0) {
        last.truncate(lineEnd);
        const QString ellipsis = QString::fromUtf8("…");
        const QString shown = fm.elidedText(last + ellipsis, Qt::ElideRight, width);
        return kept + (shown.endsWith(ellipsis) ? shown : shown + ellipsis);
    }
    return kept + fm.elidedText(last.simplified(), Qt::ElideRight, width);
}

} // namespace

PanelView::PanelView(Session* session, QWidget* parent) : QWidget(parent), m_session(session)
{
    m_openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::ClickFocus);
    build();
    applyTheme();
    connect(Theme::monitor(), &Theme::AppearanceMonitor::changed, this, [this] { applyTheme(); });
    if (m_session)
        connect(m_session, &Session::changed, this, &PanelView::refresh);
    connect(Preferences::instance(), &Preferences::didChange, this, [this] {
        const QSignalBlocker block(m_autoInsert);
        m_autoInsert->setChecked(Preferences::autoInsert());
    });
    // The clipboard decides whether "Reply to copied" is offered.
    if (auto* clip = QGuiApplication::clipboard())
        connect(clip, &QClipboard::dataChanged, this, [this] {
            if (m_session && m_session->phase().is(Kind::Typing))
                refresh();
        });
    refresh();
    m_displayedHeight = m_targetHeight;
}

PanelView::~PanelView() = default;

void PanelView::setUrlOpener(std::function<void(const QUrl&)> opener)
{
    m_openUrl = std::move(opener);
}

void PanelView::build()
{
    setFixedWidth(kWidth);
    m_content = new QWidget(this);
    m_content->installEventFilter(this);
    m_layout = new QVBoxLayout(m_content);
    m_layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    m_layout->setSpacing(kRowSpacing);
    m_layout->setSizeConstraint(QLayout::SetNoConstraint);

    buildHeader();
    buildReplyBox();
    buildSelectionPreview();
    buildContextLine();
    buildRequestArea();
    buildAnswerBox();
    buildAdjustRow();
    buildErrorLine();
    buildFooter();
    buildKeys();

    m_heightAnimation = new QVariantAnimation(this);
    Theme::animateWithSpring(m_heightAnimation);
    connect(m_heightAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { setDisplayedHeight(int(std::lround(v.toReal()))); });
}

void PanelView::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->setSpacing(kHeaderSpacing);
    m_mark = new VornikMark(kMarkSize, m_content);
    m_title = makeLabel(m_content, kTitlePixels, QFont::Medium);
    m_spinner = new PanelParts::Spinner(m_content);
    m_appName = makeLabel(m_content, kSmallPixels);
    m_autoInsert = new PanelParts::CheckBox(QStringLiteral("Auto-insert"), m_content);
    m_autoInsert->setFont(Theme::font(kSmallPixels, QFont::Medium));
    m_autoInsert->setToolTip(PanelText::autoInsertTooltip());
    m_autoInsert->setFocusPolicy(Qt::NoFocus);
    m_autoInsert->setChecked(Preferences::autoInsert());
    connect(m_autoInsert, &QCheckBox::toggled, this, [](bool on) { Preferences::setAutoInsert(on); });
    header->addWidget(m_mark);
    header->addWidget(m_title);
    header->addWidget(m_spinner);
    header->addStretch(1);
    header->addWidget(m_appName);
    header->addWidget(m_autoInsert);
    m_layout->addLayout(header);
}

void PanelView::buildReplyBox()
{
    m_replyBox = new PanelParts::Box(kReplyRadius, false, m_content);
    auto* reply = new QHBoxLayout(m_replyBox);
    reply->setContentsMargins(kReplyMargin, kReplyMargin, kReplyMargin, kReplyMargin);
    reply->setSpacing(kReplySpacing);
    m_replyIcon = new QLabel(m_replyBox);
    m_replyIcon->setFixedSize(kReplyIconPixels + 2, kReplyIconPixels + 2);
    m_replyText = makeLabel(m_replyBox, kSmallPixels);
    m_replyText->setWordWrap(true);
    m_replyText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_dropCopied = new QToolButton(m_replyBox);
    m_dropCopied->setAutoRaise(true);
    m_dropCopied->setToolTip(PanelText::dropClipboardTooltip());
    m_dropCopied->setFocusPolicy(Qt::NoFocus);
    m_dropCopied->setIconSize(QSize(kDropIconPixels, kDropIconPixels));
    m_dropCopied->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    connect(m_dropCopied, &QToolButton::clicked, this, [this] {
        if (m_session)
            m_session->setCopied(std::nullopt);
    });
    reply->addWidget(m_replyIcon, 0, Qt::AlignTop);
    reply->addWidget(m_replyText, 1, Qt::AlignTop);
    reply->addSpacing(4);
    reply->addWidget(m_dropCopied, 0, Qt::AlignTop);
    m_layout->addWidget(m_replyBox);
}

void PanelView::buildSelectionPreview()
{
    m_selection = makeLabel(m_content, kSmallPixels);
    m_selection->setWordWrap(true);
    m_layout->addWidget(m_selection);
}

void PanelView::buildContextLine()
{
    m_contextLine = makeLabel(m_content, kSmallPixels);
    m_contextLine->setWordWrap(true);
    m_contextLine->installEventFilter(this);
    m_layout->addWidget(m_contextLine);
    m_contextBox = new PanelParts::Box(kContextRadius, false, m_content);
    auto* box = new QHBoxLayout(m_contextBox);
    box->setContentsMargins(kContextMargin, kContextMargin, kContextMargin, kContextMargin);
    m_contextText = new QTextEdit(m_contextBox);
    m_contextText->setReadOnly(true);
    m_contextText->setFrameShape(QFrame::NoFrame);
    m_contextText->setFont(Theme::font(kSmallPixels));
    m_contextText->setFocusPolicy(Qt::NoFocus);
    m_contextText->viewport()->setAutoFillBackground(false);
    m_contextText->document()->setDocumentMargin(0);
    m_contextText->setFixedHeight(kContextTextMaxHeight);
    box->addWidget(m_contextText);
    m_layout->addWidget(m_contextBox);
}

void PanelView::setContextExpanded(bool expanded)
{
    if (m_contextExpanded == expanded)
        return;
    m_contextExpanded = expanded;
    refresh();
}

void PanelView::applyContext(const PanelPresentation& p)
{
    m_contextLine->setVisible(p.showContextLine);
    if (p.showContextLine) {
        const QString mark =
            p.contextExpandable ? QString::fromUtf8(p.showContextText ? kOpened : kClosed) : QString();
        m_contextLine->setText(mark + p.contextLine);
        m_contextLine->setCursor(p.contextExpandable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        m_contextLine->setToolTip(p.contextExpandable ? QStringLiteral("Show the text that is sent")
                                                      : QString());
    }
    m_contextBox->setVisible(p.showContextText);
    if (!p.showContextText ||
        (p.contextBefore == m_presentation.contextBefore &&
         p.contextSelection == m_presentation.contextSelection &&
         p.contextAfter == m_presentation.contextAfter && !m_contextText->document()->isEmpty()))
        return;
    // The selection stands out from the text around it.
    m_contextText->clear();
    QTextCursor cursor(m_contextText->document());
    QTextCharFormat plain;
    plain.setForeground(Theme::mutedForeground());
    QTextCharFormat selected;
    selected.setForeground(Theme::foreground());
    selected.setFontWeight(QFont::DemiBold);
    cursor.insertText(p.contextBefore, plain);
    cursor.insertText(p.contextSelection, selected);
    cursor.insertText(p.contextAfter, plain);
    // As tall as the text, up to a few lines; longer text scrolls.
    m_contextText->document()->setTextWidth(kWidth - 2 * kMargin - 2 * kContextMargin);
    m_contextText->setFixedHeight(
        std::min(int(std::ceil(m_contextText->document()->size().height())) + 2, kContextTextMaxHeight));
    // Opened at the selection, where the user looks first.
    QTextCursor at(m_contextText->document());
    at.setPosition(int(p.contextBefore.size()));
    m_contextText->setTextCursor(at);
    m_contextText->ensureCursorVisible();
}

void PanelView::buildRequestArea()
{
    m_requestField = new QTextEdit(m_content);
    m_requestField->setAcceptRichText(false);
    m_requestField->setFrameShape(QFrame::NoFrame);
    m_requestField->setFont(Theme::font(kFieldPixels));
    m_requestField->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_requestField->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_requestField->document()->setDocumentMargin(0);
    m_requestField->viewport()->setAutoFillBackground(false);
    m_requestField->setTabChangesFocus(true);
    m_requestField->installEventFilter(this);
    connect(m_requestField, &QTextEdit::textChanged, this, [this] {
        updateRequestFieldHeight();
        if (!m_applying && m_session)
            m_session->setRequest(m_requestField->toPlainText());
    });
    m_layout->addWidget(m_requestField);
    m_quickRow = new PanelParts::QuickActionRow(m_content);
    connect(m_quickRow, &PanelParts::QuickActionRow::triggered, this, [this](int index) {
        if (m_session)
            m_session->sendQuickAction(index);
    });
    m_layout->addWidget(m_quickRow);
    m_listening = makeLabel(m_content, kListeningPixels);
    m_listening->setWordWrap(true);
    m_layout->addWidget(m_listening);
    m_quoted = makeLabel(m_content, kQuotedPixels);
    m_quoted->setWordWrap(true);
    m_layout->addWidget(m_quoted);
}

void PanelView::buildAnswerBox()
{
    m_answerBox = new PanelParts::Box(kAnswerRadius, false, m_content);
    auto* answerLayout = new QHBoxLayout(m_answerBox);
    // The scroll bar lives in the right margin.
    answerLayout->setContentsMargins(kAnswerMargin, kAnswerMargin,
                                     kAnswerMargin - AnswerText::kScrollBarWidth, kAnswerMargin);
    m_answer = new AnswerText(m_answerBox);
    answerLayout->addWidget(m_answer);
    m_answerFade = new PanelParts::FadeEffect(m_answerBox);
    m_answerFade->setEnabled(false);
    m_answerBox->setGraphicsEffect(m_answerFade);
    m_answerAnimation = new QVariantAnimation(this);
    Theme::animateWithSpring(m_answerAnimation);
    connect(m_answerAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { m_answerFade->setProgress(v.toReal()); });
    connect(m_answerAnimation, &QVariantAnimation::finished, this, [this] {
        if (m_answerLeaving) {
            m_answerLeaving = false;
            m_answerBox->hide();
            m_answer->setText(QString());
            layoutContent();
            animateHeightTo(contentHeight(), isVisible());
        }
        m_answerFade->setEnabled(false);
    });
    m_layout->addWidget(m_answerBox);
}

void PanelView::buildAdjustRow()
{
    m_adjustRow = new QWidget(m_content);
    auto* adjust = new QHBoxLayout(m_adjustRow);
    adjust->setContentsMargins(0, 0, 0, 0);
    adjust->setSpacing(kAdjustSpacing);
    m_shorter = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Shorter"), m_adjustRow);
    m_shorter->setToolTip(PanelText::shorterTooltip());
    m_longer = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Longer"), m_adjustRow);
    m_longer->setToolTip(PanelText::longerTooltip());
    for (auto* b : {m_shorter, m_longer})
        b->setFocusPolicy(Qt::NoFocus);
    connect(m_shorter, &QPushButton::clicked, this, [this] {
        if (m_session)
            m_session->refine(QString::fromLatin1(Session::kShorter));
    });
    connect(m_longer, &QPushButton::clicked, this, [this] {
        if (m_session)
            m_session->refine(QString::fromLatin1(Session::kLonger));
    });
    m_adjustFrame = new PanelParts::Box(kAdjustRadius, true, m_adjustRow);
    m_adjustFrame->setFixedHeight(kAdjustHeight);
    auto* frameLayout = new QHBoxLayout(m_adjustFrame);
    frameLayout->setContentsMargins(kAdjustMargin, 0, kAdjustMargin, 0);
    m_adjustField = new QLineEdit(m_adjustFrame);
    m_adjustField->setFrame(false);
    m_adjustField->setFont(Theme::font(kAdjustPixels));
    m_adjustField->setPlaceholderText(QString::fromUtf8("Adjust… e.g. more formal, in Cantonese"));
    connect(m_adjustField, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_session)
            m_session->setAdjustText(text);
    });
    connect(m_adjustField, &QLineEdit::returnPressed, this, [this] {
        if (m_session)
            m_session->refine(m_session->adjustText());
    });
    frameLayout->addWidget(m_adjustField);
    adjust->addWidget(m_shorter);
    adjust->addWidget(m_longer);
    adjust->addWidget(m_adjustFrame, 1);
    m_layout->addWidget(m_adjustRow);
}

void PanelView::buildErrorLine()
{
    m_error = makeLabel(m_content, kErrorPixels);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_layout->addWidget(m_error);
    m_notice = makeLabel(m_content, kErrorPixels);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setWordWrap(true);
    m_layout->addWidget(m_notice);
}

void PanelView::buildFooter()
{
    auto* footer = new QHBoxLayout;
    footer->setSpacing(kFooterSpacing);
    const QList<QPair<Action, bool>> kinds = {
        {Action::Send, true},  {Action::ReplyToCopied, false}, {Action::Insert, true},
        {Action::Copy, false}, {Action::Open, false},          {Action::TryAgain, false},
    };
    for (const auto& [action, primary] : kinds) {
        StyledButton* b = primary ? new StyledButton(PrimaryButtonStyle{}, QString(), m_content)
                                  : new StyledButton(OutlineButtonStyle{}, QString(), m_content);
        b->setFocusPolicy(Qt::NoFocus);
        b->setIconSize(QSize(kButtonIconPixels, kButtonIconPixels));
        const Action a = action;
        connect(b, &QPushButton::clicked, this, [this, a] { onButton(a); });
        footer->addWidget(b);
        m_buttons.append({action, b});
    }
    footer->addStretch(1);
    m_route = makeLabel(m_content, kSmallPixels);
    footer->addWidget(m_route);
    m_close = new QToolButton(m_content);
    m_close->setAutoRaise(true);
    m_close->setFocusPolicy(Qt::NoFocus);
    m_close->setIconSize(QSize(kCloseIconPixels, kCloseIconPixels));
    m_close->setAccessibleName(QStringLiteral("Close"));
    m_close->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 2px; background: transparent; }"));
    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_session)
            m_session->close();
    });
    footer->addWidget(m_close);
    m_layout->addLayout(footer);
}

void PanelView::buildKeys()
{
    auto shortcut = [this](const QKeySequence& keys, auto fn) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, fn);
        return s;
    };
    // Escape closes in every phase; while dictating the user may still hold the hot key's
    // Alt (and Shift), so those combinations close too.
    for (const QKeyCombination keys :
         {QKeyCombination(Qt::Key_Escape), Qt::ALT | Qt::Key_Escape, Qt::ALT | Qt::SHIFT | Qt::Key_Escape}) {
        QShortcut* s = shortcut(QKeySequence(keys), [this] {
            if (m_session)
                m_session->close();
        });
        if (!m_escape)
            m_escape = s;
    }
    auto insert = [this] {
        if (m_session && m_presentation.returnInserts)
            m_session->insert();
    };
    m_insertReturn = shortcut(QKeySequence(Qt::Key_Return), insert);
    m_insertEnter = shortcut(QKeySequence(Qt::Key_Enter), insert);
    m_shorterKey = shortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] {
        if (m_session && m_presentation.refineShortcuts)
            m_session->refine(QString::fromLatin1(Session::kShorter));
    });
    m_longerKey = shortcut(QKeySequence(Qt::CTRL | Qt::Key_Equal), [this] {
        if (m_session && m_presentation.refineShortcuts)
            m_session->refine(QString::fromLatin1(Session::kLonger));
    });
}

void PanelView::applyTheme()
{
    setTextColor(m_title, Theme::foreground());
    setTextColor(m_appName, Theme::mutedForeground());
    m_autoInsert->update();
    setTextColor(m_replyText, Theme::mutedForeground());
    setTextColor(m_selection, Theme::mutedForeground());
    setTextColor(m_contextLine, Theme::mutedForeground());
    setTextColor(m_contextText, Theme::mutedForeground());
    m_presentation.contextBefore = m_presentation.contextSelection = m_presentation.contextAfter = QString();
    setTextColor(m_requestField, Theme::foreground());
    setTextColor(m_listening, Theme::mutedForeground());
    setTextColor(m_quoted, Theme::mutedForeground());
    setTextColor(m_answer->textEdit(), Theme::foreground());
    setTextColor(m_adjustField, Theme::foreground());
    setTextColor(m_error, Theme::destructive());
    setTextColor(m_notice, Theme::foreground());
    setTextColor(m_route, Theme::mutedForeground());
    m_replyIcon->setPixmap(ThemeIcons::pixmap(ThemeIcons::Symbol::Clipboard, kReplyIconPixels,
                                              Theme::foreground(), devicePixelRatioF()));
    QColor dimmed = Theme::mutedForeground();
    dimmed.setAlphaF(0.8f);
    m_dropCopied->setIcon(ThemeIcons::icon(ThemeIcons::Symbol::Cross, kDropIconPixels, dimmed));
    m_close->setIcon(ThemeIcons::icon(ThemeIcons::Symbol::Cross, kCloseIconPixels, Theme::mutedForeground()));
    const QIcon clip = ThemeIcons::icon(ThemeIcons::Symbol::Clipboard, kButtonIconPixels);
    if (StyledButton* b = footerButton(Action::ReplyToCopied))
        b->setIcon(clip);
    update();
}

StyledButton* PanelView::footerButton(PanelButton::Action action) const
{
    for (const auto& [a, b] : m_buttons)
        if (a == action)
            return b;
    return nullptr;
}

void PanelView::refresh()
{
    if (!m_session)
        return;
    PanelInput input = PanelInput::from(*m_session, m_autoInsert->isChecked());
    const bool phaseChanged = !m_lastPhase || *m_lastPhase != input.phase.kind;
    // Every activation starts with the context line closed.
    if (phaseChanged && (input.phase.is(Kind::Typing) || input.phase.is(Kind::Listening)) &&
        m_lastPhase != Kind::Listening)
        m_contextExpanded = false;
    input.contextExpanded = m_contextExpanded;
    m_lastPhase = input.phase.kind;
    apply(presentPanel(input), phaseChanged);
    if (!m_session->answer().isEmpty() || !m_answerLeaving)
        setAnswerShown(!m_session->answer().isEmpty(), m_session->answer());
    layoutContent();
    animateHeightTo(contentHeight(), phaseChanged && isVisible());
}

void PanelView::apply(const PanelPresentation& p, bool phaseChanged)
{
    m_applying = true;
    const bool fieldWasShown = m_presentation.requestArea == PanelPresentation::RequestArea::Field &&
        m_requestField->isVisibleTo(this);

    m_title->setText(p.title);
    m_spinner->setVisible(p.spinner);
    m_appName->setVisible(p.appName.has_value());
    m_appName->setText(p.appName.value_or(QString()));
    if (m_autoInsert->isChecked() != p.autoInsertChecked) {
        const QSignalBlocker block(m_autoInsert);
        m_autoInsert->setChecked(p.autoInsertChecked);
    }

    const int innerWidth = kWidth - 2 * kMargin;
    m_replyBox->setVisible(p.showReplyBox);
    if (p.showReplyBox) {
        const int textWidth = innerWidth - 2 * kReplyMargin - m_replyIcon->width() - 2 * kReplySpacing - 4 -
            m_dropCopied->sizeHint().width();
        m_replyText->setText(elideToLines(p.replyText, m_replyText->font(), textWidth, kReplyLines));
    }
    m_selection->setVisible(p.showSelection);
    if (p.showSelection)
        m_selection->setText(elideToLines(p.selectionText, m_selection->font(), innerWidth, kSelectionLines));

    applyContext(p);

    using Area = PanelPresentation::RequestArea;
    m_requestField->setVisible(p.requestArea == Area::Field);
    m_quickRow->setVisible(!p.quickActions.isEmpty());
    m_quickRow->setActions(p.quickActions);
    if (p.requestArea == Area::Field) {
        if (m_requestField->toPlainText() != p.requestText)
            m_requestField->setPlainText(p.requestText);
        m_requestField->setPlaceholderText(p.placeholder);
        updateRequestFieldHeight();
    }
    m_listening->setVisible(p.requestArea == Area::ListeningHint || p.requestArea == Area::LiveTranscript);
    if (m_listening->isVisibleTo(this))
        m_listening->setText(p.requestText);
    m_quoted->setVisible(p.requestArea == Area::Quoted);
    if (p.requestArea == Area::Quoted)
        m_quoted->setText(elideToLines(p.requestText, m_quoted->font(), innerWidth, kQuotedLines));

    m_adjustRow->setVisible(p.showAdjustRow);
    if (p.showAdjustRow && m_adjustField->text() != m_session->adjustText())
        m_adjustField->setText(m_session->adjustText());
    m_error->setVisible(p.showError);
    m_error->setText(p.errorText);
    m_notice->setVisible(p.showNotice);
    m_notice->setText(p.noticeText);

    for (const auto& [action, button] : m_buttons) {
        const PanelButton* spec = p.button(action);
        button->setVisible(spec != nullptr);
        if (!spec)
            continue;
        if (button->text() != spec->label) {
            button->setText(spec->label);
            button->updateGeometry();
        }
        button->setEnabled(spec->enabled);
        button->setContentOpacity(spec->opacity);
        button->setToolTip(spec->tooltip);
    }
    m_route->setText(p.routeLabel);

    m_insertReturn->setEnabled(p.returnInserts);
    m_insertEnter->setEnabled(p.returnInserts);
    m_shorterKey->setEnabled(p.refineShortcuts);
    m_longerKey->setEnabled(p.refineShortcuts);

    m_presentation = p;
    m_applying = false;

    if (p.requestFieldFocus && (!fieldWasShown || phaseChanged)) {
        focusRequestField();
        emit requestFocusWanted();
    } else if (isActiveWindow() || (window() && window()->isActiveWindow())) {
        // Keep the keyboard inside the panel when the focused part was just hidden, so
        // Escape and Return still reach it (while dictating nothing else takes focus).
        QWidget* f = QApplication::focusWidget();
        if (!f || !f->isVisible() || !isAncestorOf(f))
            setFocus(Qt::OtherFocusReason);
    }
}

void PanelView::setAnswerShown(bool shown, const QString& text)
{
    const bool visible = m_answerBox->isVisibleTo(this) && !m_answerLeaving;
    if (shown) {
        m_answerLeaving = false;
        m_answer->setText(text);
        if (!visible) {
            m_answerBox->show();
            if (isVisible()) {
                m_answerFade->setEnabled(true);
                m_answerFade->setProgress(0);
                m_answerAnimation->stop();
                m_answerAnimation->setStartValue(0.0);
                m_answerAnimation->setEndValue(1.0);
                m_answerAnimation->start();
            }
        }
    } else if (visible) {
        if (isVisible()) {
            // Keep the old text on screen while it sinks away.
            m_answerLeaving = true;
            m_answerFade->setEnabled(true);
            m_answerAnimation->stop();
            m_answerAnimation->setStartValue(1.0);
            m_answerAnimation->setEndValue(0.0);
            m_answerAnimation->start();
        } else {
            m_answerBox->hide();
            m_answer->setText(QString());
        }
    }
}

void PanelView::updateRequestFieldHeight()
{
    const QFontMetricsF fm(m_requestField->font());
    const qreal line = fm.lineSpacing();
    qreal doc = m_requestField->document()->documentLayout()->documentSize().height();
    // An empty field shows its placeholder, which may wrap: give it the lines it needs.
    if (m_requestField->document()->isEmpty() && !m_requestField->placeholderText().isEmpty()) {
        const qreal margin = m_requestField->document()->documentMargin();
        // The field spans the panel's inner width (it may not be laid out yet).
        const qreal width = kWidth - 2 * kMargin - 2 * m_requestField->frameWidth() - 2 * margin;
        if (width > 0) {
            const QRectF r = fm.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap,
                                             m_requestField->placeholderText());
            doc = std::max(doc, r.height() + 2 * margin);
        }
    }
    const qreal h = std::clamp(doc, line * kFieldMinLines, line * kFieldMaxLines);
    const int px = int(std::ceil(h));
    if (m_requestField->height() != px || m_requestField->minimumHeight() != px) {
        m_requestField->setFixedHeight(px);
        m_requestField->setVerticalScrollBarPolicy(doc > h + 0.5 ? Qt::ScrollBarAsNeeded
                                                                 : Qt::ScrollBarAlwaysOff);
        if (!m_applying) {
            layoutContent();
            animateHeightTo(contentHeight(), false);
        }
    }
}

int PanelView::contentHeight() const
{
    m_layout->activate();
    return m_layout->totalHeightForWidth(kWidth) > 0 ? m_layout->totalHeightForWidth(kWidth)
                                                     : m_layout->totalSizeHint().height();
}

void PanelView::syncHeight()
{
    const int h = contentHeight();
    if (m_content->height() != h)
        m_content->setGeometry(0, 0, kWidth, h);
    animateHeightTo(h, false);
}

void PanelView::layoutContent()
{
    m_layout->invalidate();
    const int h = contentHeight();
    m_content->setGeometry(0, 0, kWidth, h);
    m_layout->setGeometry(QRect(0, 0, kWidth, h));
}

void PanelView::animateHeightTo(int height, bool animate)
{
    if (height == m_targetHeight &&
        (m_heightAnimation->state() == QAbstractAnimation::Running || m_displayedHeight == height))
        return;
    m_targetHeight = height;
    if (!animate && m_heightAnimation->state() != QAbstractAnimation::Running) {
        setDisplayedHeight(height);
        return;
    }
    m_heightAnimation->stop();
    m_heightAnimation->setStartValue(qreal(m_displayedHeight));
    m_heightAnimation->setEndValue(qreal(height));
    m_heightAnimation->start();
}

void PanelView::setDisplayedHeight(int height)
{
    if (height == m_displayedHeight && size().height() == height)
        return;
    m_displayedHeight = height;
    updateGeometry();
    if (isWindow())
        resize(kWidth, height);
    emit preferredSizeChanged(sizeHint());
    update();
}

QSize PanelView::sizeHint() const
{
    return QSize(kWidth, std::max(m_displayedHeight, 1));
}

QRegion PanelView::outlineMask() const
{
    const QPainterPath path = Theme::continuousRoundedRect(QRectF(rect()), kRadius);
    return QRegion(path.toFillPolygon().toPolygon());
}

QSize PanelView::minimumSizeHint() const
{
    return QSize(kWidth, 1);
}

void PanelView::focusRequestField()
{
    if (m_requestField->isVisibleTo(this)) {
        m_requestField->setFocus(Qt::OtherFocusReason);
        QTextCursor c = m_requestField->textCursor();
        c.movePosition(QTextCursor::End);
        m_requestField->setTextCursor(c);
    }
}

void PanelView::onButton(PanelButton::Action action)
{
    if (!m_session)
        return;
    switch (action) {
    case Action::Send:
    case Action::TryAgain: m_session->send(); break;
    case Action::ReplyToCopied: m_session->setCopied(m_session->clipboardText()); break;
    case Action::Insert: m_session->insert(); break;
    case Action::Copy: m_session->copy(); break;
    case Action::Open:
        if (m_session->link() && m_openUrl && isWebLink(*m_session->link()))
            m_openUrl(*m_session->link());
        break;
    }
}

bool PanelView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_content && event->type() == QEvent::LayoutRequest) {
        // Whatever changed the rows (a label re-wrapping, a late text layout), the panel
        // follows the content's height; refresh() covers the session's own changes.
        const bool handled = QWidget::eventFilter(watched, event);
        QMetaObject::invokeMethod(this, [this] { syncHeight(); }, Qt::QueuedConnection);
        return handled;
    }
    if (watched == m_contextLine && event->type() == QEvent::MouseButtonRelease &&
        m_presentation.contextExpandable) {
        setContextExpanded(!m_contextExpanded);
        return true;
    }
    if (watched == m_requestField && event->type() == QEvent::KeyPress && m_session)
        return handleRequestKey(static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

bool PanelView::handleRequestKey(QKeyEvent* key)
{
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Shift+Return keeps its usual meaning (a new line); Ctrl+Return leaves the text around
    // the selection out; plain Return sends.
    if (isReturn && !(mods & Qt::ShiftModifier)) {
        if ((mods & Qt::ControlModifier) && m_presentation.sendWithoutContextKey)
            m_session->sendWithoutContext();
        else
            m_session->send();
        return true;
    }
    // In the empty field a number sends that quick action at once.
    if (!m_presentation.quickActions.isEmpty() && (mods == Qt::NoModifier || mods == Qt::ShiftModifier) &&
        key->text().size() == 1 && key->text().at(0) >= u'1' && key->text().at(0) <= u'9')
        return m_session->sendQuickAction(key->text().at(0).digitValue() - 1);
    // Up on the first line and Down on the last step through the earlier requests, as a
    // shell does; elsewhere they move the cursor.
    if ((key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) && mods == Qt::NoModifier) {
        const QTextCursor cursor = m_requestField->textCursor();
        const QTextLayout* layout = cursor.block().layout();
        const int line = layout ? layout->lineForTextPosition(cursor.positionInBlock()).lineNumber() : 0;
        const bool first = cursor.block() == m_requestField->document()->firstBlock() && line <= 0;
        const bool last = cursor.block() == m_requestField->document()->lastBlock() &&
            (!layout || line < 0 || line == layout->lineCount() - 1);
        const bool moved =
            key->key() == Qt::Key_Up ? first && m_session->recallOlder() : last && m_session->recallNewer();
        if (moved) {
            QTextCursor end = m_requestField->textCursor();
            end.movePosition(QTextCursor::End);
            m_requestField->setTextCursor(end);
        }
        return moved;
    }
    return false;
}

void PanelView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && m_session) {
        m_session->close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PanelView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutContent();
}

void PanelView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = Theme::continuousRoundedRect(r, kRadius);
    p.fillPath(path, Theme::card());
    p.strokePath(path, QPen(Theme::border(), 1.0));
}
