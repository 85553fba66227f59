// SPDX-License-Identifier: MIT
#pragma once

// What the answer panel shows, as plain data computed from the session's fields. The
// panel widget only applies a PanelPresentation; every rule about titles, rows, texts,
// placeholders, buttons and shortcuts lives in presentPanel() so that it can be checked
// without a window.

#include "session/session.h"

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QTextDocument;

// The session fields the panel reads, plus the auto-insert preference and the clipboard.
struct PanelInput {
    Session::Phase phase;
    QString request;
    QString answer;
    QString routeLabel;
    std::optional<QUrl> link;
    std::optional<QString> appName;   // localized name of the captured application
    std::optional<QString> selection; // captured selection
    std::optional<QString> copied;    // the message being replied to
    QString adjustText;
    QString notice;                       // what became of an insertion (Session::notice)
    bool autoInsert = false;              // the user default, not the activation's flag
    std::optional<QString> clipboardText; // trimmed; absent when missing or blank
    bool loadingSpeechModel = false;      // listening while the speech model loads
    QStringList quickActions;             // names of the user's quick actions, in order
    // What goes with the request besides the selection.
    std::optional<QString> before;
    std::optional<QString> after;
    FocusContext::Withheld withheld = FocusContext::Withheld::Nothing;
    bool contextExpanded = false; // the user opened the context line

    // Reads the session. The clipboard is only read where the panel can use it (the
    // typing phase without a copied message), so a streaming answer never touches it.
    static PanelInput from(const Session& session, bool autoInsertPreference);
};

struct PanelButton {
    enum class Action { Send, ReplyToCopied, Insert, Copy, Open, TryAgain };
    Action action;
    QString label;
    bool primary = false;
    bool enabled = true;
    qreal opacity = 1.0;
    QString tooltip;
    bool clipboardIcon = false;

    bool operator==(const PanelButton&) const = default;
};

struct PanelPresentation {
    enum class RequestArea {
        None,           // nothing between the previews and the answer
        Field,          // the editable request field
        ListeningHint,  // dictation has heard nothing yet
        LiveTranscript, // the partial transcript while dictating
        Quoted,         // the request as sent, in quotes
    };

    // Header.
    QString title;
    bool spinner = false;
    std::optional<QString> appName;
    bool autoInsertChecked = false;

    // Optional rows; a text is only meaningful when its row is shown.
    bool showReplyBox = false;
    QString replyText;
    bool showSelection = false;
    QString selectionText;

    // The line that says what is sent with the request, and when opened, the text itself.
    bool showContextLine = false;
    QString contextLine;
    bool contextExpandable = false; // there is text around the selection to show
    bool showContextText = false;
    QString contextBefore;
    QString contextSelection;
    QString contextAfter;
    // Ctrl+Return in the request field sends without the text around the selection.
    bool sendWithoutContextKey = false;

    // Buttons of the quick actions ("1  Fix spelling and grammar"), shown while the
    // request field is empty; the number keys send them.
    QStringList quickActions;

    RequestArea requestArea = RequestArea::None;
    QString requestText; // hint, transcript or quoted request
    QString placeholder; // of the request field
    bool requestFieldFocus = false;

    bool showAnswer = false;
    bool showAdjustRow = false;
    bool showError = false;
    QString errorText;
    // A note that is no failure (the answer waits on the clipboard, the desktop asks).
    bool showNotice = false;
    QString noticeText;

    // Footer.
    QList<PanelButton> buttons;
    QString routeLabel;

    // Keys.
    bool returnInserts = false;   // Return outside the text fields inserts
    bool refineShortcuts = false; // Ctrl+- and Ctrl+= refine

    const PanelButton* button(PanelButton::Action action) const;
};

PanelPresentation presentPanel(const PanelInput& input);

// Links come from the server: only web pages (http and https with a host) are opened,
// never a local file, a script or another application's scheme. "Open" is offered for
// those alone.
bool isWebLink(const QUrl& url);

namespace PanelText {
// Fixed texts of the panel, as shown (key names already in this desktop's form).
QString listeningHint();
// Shown while listening until the speech model is loaded.
QString loadingSpeechModel();
QString autoInsertTooltip();
QString dropClipboardTooltip();
QString replyToCopiedTooltip();
QString shorterTooltip();
QString longerTooltip();

// The context line: "with 3 000 characters before and 1 000 after, from Mousepad".
QString contextLine(const PanelInput& input);
// Ctrl+Return's part of the line.
QString withoutContextKey();
// A count as the context line writes it, thousands apart: "3 000".
QString groupedNumber(qsizetype n);

inline constexpr int kReplyPreviewClusters = 160;
inline constexpr int kSelectionPreviewClusters = 140;

// `text` between curly quotes.
QString quoted(const QString& text);
} // namespace PanelText

namespace AnswerMetrics {
inline constexpr qreal kWrapWidth = 368.0; // panel 420 - 2 x 16 margin - 2 x 10 box margin
inline constexpr qreal kAllowance = 4.0;
inline constexpr qreal kMaxHeight = 320.0;
inline constexpr int kFontPixels = 14;

// Height of the answer's scroll area for a measured text height: rounded up, plus the
// allowance, capped (longer answers scroll).
qreal areaHeight(qreal measuredHeight);
// Height of `text` laid out in `font`, wrapped at kWrapWidth (at word boundaries, or
// anywhere in a word longer than the line), unbounded below.
qreal measure(const QString& text, const QFont& font);
// Gives a document the layout measure() uses, so a view showing it wraps the same way.
void configure(QTextDocument& document, const QFont& font);
} // namespace AnswerMetrics
