// SPDX-License-Identifier: MIT
#include "panel/panel_presentation.h"

#include "desktop/graphemes.h"
#include "ui/key_names.h"

#include <QTextDocument>
#include <QTextOption>

#include <cmath>

using Kind = Session::Phase::Kind;
using Action = PanelButton::Action;

namespace PanelText {

QString listeningHint()
{
    return KeyNames::platformKeys(QString::fromUtf8("Listening… release ⌥Space to send"));
}

QString loadingSpeechModel()
{
    return QString::fromUtf8("Loading speech model…");
}

QString autoInsertTooltip()
{
    return QStringLiteral("Paste answers as soon as they're ready, without pressing Insert");
}

QString dropClipboardTooltip()
{
    return QStringLiteral("Don't use the clipboard");
}

QString replyToCopiedTooltip()
{
    return KeyNames::platformKeys(
        QString::fromUtf8("Use the text on your clipboard as the message to reply to (⌥⇧Space)"));
}

QString shorterTooltip()
{
    return KeyNames::platformKeys(QString::fromUtf8("Make it shorter (⌘−)"));
}

QString longerTooltip()
{
    return KeyNames::platformKeys(QString::fromUtf8("Make it longer (⌘=)"));
}

QString groupedNumber(qsizetype n)
{
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(' '));
    return digits;
}

QString withoutContextKey()
{
    // Kept on one line as a whole when the line wraps.
    return KeyNames::platformKeys(QString::fromUtf8("⌘⏎ sends without it")).replace(u' ', QChar::Nbsp);
}

QString contextLine(const PanelInput& in)
{
    using Withheld = FocusContext::Withheld;
    const bool named = in.appName && !in.appName->isEmpty();
    const QString from = named ? QStringLiteral(", from ") + *in.appName : QString();
    switch (in.withheld) {
    case Withheld::PasswordField: return QStringLiteral("nothing is read from a password field");
    case Withheld::Everything:
        return named ? QStringLiteral("nothing is read from ") + *in.appName
                     : QStringLiteral("nothing is read from this application");
    case Withheld::Context:
        return in.selection ? QStringLiteral("the selection only, never the text around it") + from
                            : QStringLiteral("no text around the selection") + from;
    case Withheld::Nothing: break;
    }
    if (!in.before && !in.after)
        return in.selection ? QStringLiteral("the selection only") + from : QString();
    const qsizetype before = in.before ? Graphemes::count(*in.before) : 0;
    const qsizetype after = in.after ? Graphemes::count(*in.after) : 0;
    return QStringLiteral("with %1 %2 before and %3 after")
               .arg(groupedNumber(before),
                    before == 1 ? QStringLiteral("character") : QStringLiteral("characters"),
                    groupedNumber(after)) +
        from;
}

QString quoted(const QString& text)
{
    return QString::fromUtf8("“") + text + QString::fromUtf8("”");
}

} // namespace PanelText

bool isWebLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
        (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

PanelInput PanelInput::from(const Session& session, bool autoInsertPreference)
{
    PanelInput in;
    in.phase = session.phase();
    in.request = session.request();
    in.answer = session.answer();
    in.routeLabel = session.routeLabel();
    in.link = session.link();
    if (session.context().app)
        in.appName = session.context().app->localizedName;
    in.selection = session.context().selection;
    in.copied = session.copied();
    in.adjustText = session.adjustText();
    in.notice = session.notice();
    in.autoInsert = autoInsertPreference;
    in.loadingSpeechModel = session.loadingSpeechModel();
    for (const QuickAction& action : session.quickActions())
        in.quickActions.append(action.name);
    if (!session.contextWithheld()) {
        in.before = session.context().before;
        in.after = session.context().after;
    }
    in.withheld = session.context().withheld;
    if (in.phase.is(Kind::Typing) && !in.copied)
        in.clipboardText = session.clipboardText();
    return in;
}

const PanelButton* PanelPresentation::button(PanelButton::Action action) const
{
    for (const PanelButton& b : buttons)
        if (b.action == action)
            return &b;
    return nullptr;
}

PanelPresentation presentPanel(const PanelInput& in)
{
    PanelPresentation p;
    const Kind kind = in.phase.kind;

    switch (kind) {
    case Kind::Idle:
    case Kind::Typing: p.title = QStringLiteral("Tolvane"); break;
    case Kind::Listening: p.title = QStringLiteral("Listening"); break;
    case Kind::Thinking: p.title = QStringLiteral("Thinking"); break;
    case Kind::Answer: p.title = in.link ? QStringLiteral("Live link") : QStringLiteral("Ready"); break;
    case Kind::Error: p.title = QStringLiteral("Error"); break;
    }
    p.spinner = kind == Kind::Listening || kind == Kind::Thinking;
    if (in.appName && !in.appName->isEmpty())
        p.appName = in.appName;
    p.autoInsertChecked = in.autoInsert;

    if (in.copied) {
        p.showReplyBox = true;
        p.replyText = QStringLiteral("Replying to: ") +
            Graphemes::truncated(*in.copied, PanelText::kReplyPreviewClusters);
    }
    if (in.selection && !in.selection->isEmpty()) {
        p.showSelection = true;
        p.selectionText = QStringLiteral("Selected: ") +
            Graphemes::truncated(*in.selection, PanelText::kSelectionPreviewClusters);
    }

    // Before the request leaves: what goes with it, and a key that leaves the text around
    // the selection out.
    if (kind == Kind::Typing || kind == Kind::Listening) {
        const QString line = PanelText::contextLine(in);
        const bool around = (in.before && !in.before->isEmpty()) || (in.after && !in.after->isEmpty());
        p.sendWithoutContextKey = kind == Kind::Typing && around;
        p.showContextLine = !line.isEmpty();
        p.contextLine =
            p.sendWithoutContextKey ? line + QStringLiteral(" · ") + PanelText::withoutContextKey() : line;
        p.contextExpandable = around;
        if (around && in.contextExpanded) {
            p.showContextText = true;
            p.contextBefore = in.before.value_or(QString());
            p.contextSelection = in.selection.value_or(QString());
            p.contextAfter = in.after.value_or(QString());
        }
    }
    if (kind == Kind::Typing && in.request.isEmpty() && !in.copied) {
        for (qsizetype i = 0; i < in.quickActions.size(); ++i)
            p.quickActions.append(QString::number(i + 1) + QStringLiteral("  ") + in.quickActions.at(i));
    }

    switch (kind) {
    case Kind::Typing:
        p.requestArea = PanelPresentation::RequestArea::Field;
        p.requestText = in.request;
        p.requestFieldFocus = true;
        break;
    case Kind::Listening:
        if (in.request.isEmpty()) {
            p.requestArea = PanelPresentation::RequestArea::ListeningHint;
            p.requestText =
                in.loadingSpeechModel ? PanelText::loadingSpeechModel() : PanelText::listeningHint();
        } else {
            p.requestArea = PanelPresentation::RequestArea::LiveTranscript;
            p.requestText = PanelText::quoted(in.request);
        }
        break;
    case Kind::Idle:
    case Kind::Thinking:
    case Kind::Answer:
    case Kind::Error:
        if (!in.request.isEmpty()) {
            p.requestArea = PanelPresentation::RequestArea::Quoted;
            p.requestText = PanelText::quoted(in.request);
        }
        break;
    }
    p.placeholder = in.copied ? QString::fromUtf8("How should I reply? ⏎ for a standard reply")
                              : QString::fromUtf8("Ask anything — e.g. “reply yes, Thursday 3pm works”");

    p.showAnswer = !in.answer.isEmpty();
    p.showAdjustRow = kind == Kind::Answer && !in.link;
    if (kind == Kind::Error) {
        p.showError = true;
        p.errorText = in.phase.message;
    }
    p.showNotice = !in.notice.isEmpty();
    p.noticeText = in.notice;

    if (kind == Kind::Typing) {
        PanelButton send;
        send.action = Action::Send;
        send.primary = true;
        send.label =
            in.copied && in.request.isEmpty() ? QString::fromUtf8("Reply ⏎") : QString::fromUtf8("Ask ⏎");
        send.enabled = !(in.request.isEmpty() && !in.copied);
        send.opacity = send.enabled ? 1.0 : 0.4;
        p.buttons.append(send);
        if (!in.copied && in.clipboardText) {
            PanelButton reply;
            reply.action = Action::ReplyToCopied;
            reply.label = QStringLiteral("Reply to copied");
            reply.tooltip = PanelText::replyToCopiedTooltip();
            reply.clipboardIcon = true;
            p.buttons.append(reply);
        }
    } else if (kind == Kind::Answer) {
        auto button = [](Action action, const QString& label, bool primary = false) {
            PanelButton b;
            b.action = action;
            b.label = label;
            b.primary = primary;
            return b;
        };
        p.buttons.append(button(Action::Insert, QString::fromUtf8("Insert ⏎"), true));
        p.buttons.append(button(Action::Copy, QStringLiteral("Copy")));
        if (in.link && isWebLink(*in.link))
            p.buttons.append(button(Action::Open, QStringLiteral("Open")));
        p.buttons.append(button(Action::TryAgain, QStringLiteral("Try again")));
        p.returnInserts = in.adjustText.isEmpty();
    }
    p.refineShortcuts = p.showAdjustRow;
    p.routeLabel = in.routeLabel;
    return p;
}

namespace AnswerMetrics {

qreal areaHeight(qreal measuredHeight)
{
    return std::min(std::ceil(measuredHeight) + kAllowance, kMaxHeight);
}

void configure(QTextDocument& document, const QFont& font)
{
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document.setDefaultTextOption(option);
    document.setTextWidth(kWrapWidth);
}

qreal measure(const QString& text, const QFont& font)
{
    QTextDocument document;
    configure(document, font);
    document.setPlainText(text);
    return document.size().height();
}

} // namespace AnswerMetrics
