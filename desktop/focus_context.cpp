// SPDX-License-Identifier: MIT
#include "desktop/focus_context.h"
#include "desktop/desktop_log.h"

#include "desktop/graphemes.h"
#include "desktop/keystroke.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

namespace {

std::optional<QString> string(AccessibleElement& element, const char* attribute)
{
    const std::optional<AccessibleValue> value = element.attribute(QString::fromLatin1(attribute));
    if (!value)
        return std::nullopt;
    if (const QString* text = std::get_if<QString>(&*value))
        return *text;
    return std::nullopt;
}

std::optional<TextRange> selectedRange(AccessibleElement& element)
{
    const std::optional<AccessibleValue> value =
        element.attribute(QString::fromLatin1(AccessibleAttribute::kSelectedTextRange));
    if (!value)
        return std::nullopt;
    if (const TextRange* range = std::get_if<TextRange>(&*value))
        return *range;
    return std::nullopt;
}

// Set while a copy waits for the application (main thread only). Whatever the wait serves
// may start another capture; that one must not copy too: the application's answer to a
// second Ctrl+C would reach the clipboard after both had put the user's contents back,
// and the first would read the contents the second put back as the selection.
bool copyWaiting = false;

// Watches for a copy that the application makes after capture stopped waiting, and puts
// the user's clipboard back over it. One at a time: a new copy takes over (the clipboard
// still holds what this one would put back).
class LateCopyWatch : public QObject {
public:
    LateCopyWatch(DesktopServices desktop, quint64 window, ClipboardSnapshot snapshot, qint64 changeCount,
                  std::function<void(const QString&)> onLateSelection)
        : m_desktop(std::move(desktop)), m_window(window), m_snapshot(std::move(snapshot)),
          m_changeCount(changeCount), m_onLateSelection(std::move(onLateSelection))
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(FocusContext::kCopyPoll);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
        m_timer.start();
        current = this;
    }
    ~LateCopyWatch() override
    {
        if (current == this)
            current = nullptr;
    }

    static void stopCurrent() { delete current; }

private:
    void check()
    {
        Clipboard& clipboard = *m_desktop.clipboard;
        if (clipboard.changeCount() != m_changeCount) {
            // Our own write (an insertion, the panel's Copy) saved the user's clipboard
            // itself, and a copy from another application is the user's: only the target
            // application's (or, where owners cannot be told, anyone's) is the late copy.
            if (!clipboard.ownedByUs() && clipboard.ownedByApplicationOf(m_window).value_or(true)) {
                const std::optional<QString> text = clipboard.text();
                clipboard.restore(m_snapshot);
                if (text && !text->isEmpty() && m_onLateSelection) {
                    const auto deliver = m_onLateSelection;
                    const QString copied = *text;
                    QTimer::singleShot(0, [deliver, copied] { deliver(copied); });
                }
            }
            deleteLater();
            m_timer.stop();
            return;
        }
        if (m_clock.elapsed() >= FocusContext::kLateCopyWindow.count()) {
            m_timer.stop();
            deleteLater();
        }
    }

    static inline LateCopyWatch* current = nullptr;

    DesktopServices m_desktop;
    quint64 m_window;
    ClipboardSnapshot m_snapshot;
    qint64 m_changeCount;
    std::function<void(const QString&)> m_onLateSelection;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

std::optional<QString> copySelectionViaPasteboard(const DesktopServices& desktop, quint64 window,
                                                  const KeyChord& copyKeys, bool watchLate,
                                                  std::function<void(const QString&)> onLateSelection)
{
    if (copyWaiting)
        return std::nullopt;
    Clipboard& clipboard = *desktop.clipboard;
    // What a hung owner holds could not be put back: better no selection than a lost
    // clipboard (and a stalled capture).
    if (!clipboard.ownerResponds()) {
        qCInfo(lcDesktop) << "no selection: the clipboard's owner does not answer, so nothing is copied";
        return std::nullopt;
    }
    LateCopyWatch::stopCurrent();
    const ClipboardSnapshot snapshot = clipboard.snapshot();
    const qint64 changeCount = clipboard.changeCount();

    Keystroke::send(desktop, copyKeys.keyCode, copyKeys.flags);
    copyWaiting = true;
    const auto done = qScopeGuard([] { copyWaiting = false; });

    // The one wait that must keep the event loop turning: the application's copy reaches
    // us as clipboard events, and timers and input must still be served meanwhile.
    const QDeadlineTimer deadline(FocusContext::kCopyDeadline, Qt::PreciseTimer);
    while (clipboard.changeCount() == changeCount && !deadline.hasExpired()) {
        const auto slice = std::min<std::chrono::milliseconds>(
            FocusContext::kCopyPoll,
            std::max(std::chrono::milliseconds{1},
                     std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration())));
        QEventLoop loop;
        QTimer::singleShot(slice, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }

    if (clipboard.changeCount() == changeCount) {
        // Nothing yet: a busy application may still copy, and would leave the selection
        // where the user's clipboard was.
        if (watchLate)
            new LateCopyWatch(desktop, window, snapshot, changeCount, std::move(onLateSelection));
        qCDebug(lcDesktop) << "no selection yet: nothing was copied within"
                           << FocusContext::kCopyDeadline.count() << "ms";
        return std::nullopt;
    }

    const std::optional<QString> text = clipboard.text();
    clipboard.restore(snapshot);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// The focused element's text as accessibility reported it, for a selection obtained
// otherwise (copied, or the primary selection).
struct ReadText {
    QString value;
    qint64 start = 0;
    qint64 end = 0;
};

// Puts the text around `context.selection` where `read` shows it: at the reported range
// when that holds exactly the selection, or beside a caret at one of its ends (LibreOffice
// reports a selection in a cell or a text box as its caret only). Elsewhere (a terminal
// reports the whole screen and its cursor) that text would tell the service a wrong place:
// the selection goes alone.
void placeAround(FocusContext& context, const std::optional<ReadText>& read)
{
    if (!context.selection)
        return;
    const QString& selection = *context.selection;
    const qint64 length = selection.size();
    qint64 from = -1;
    if (read) {
        const QString& value = read->value;
        if (value.sliced(read->start, read->end - read->start) == selection)
            from = read->start;
        else if (read->start == read->end && read->start >= length &&
                 value.sliced(read->start - length, length) == selection)
            from = read->start - length;
        else if (read->start == read->end && read->start + length <= value.size() &&
                 value.sliced(read->start, length) == selection)
            from = read->start;
    }
    if (from < 0) {
        if (context.before || context.after)
            qCDebug(lcDesktop) << "the text around the caret is not around the selection: left out";
        context.before.reset();
        context.after.reset();
        return;
    }
    context.before = Graphemes::last(read->value.first(from), FocusContext::kMaxBefore);
    context.after = Graphemes::first(read->value.sliced(from + length), FocusContext::kMaxAfter);
}

} // namespace

void FocusContext::stopWatchingLateCopy()
{
    LateCopyWatch::stopCurrent();
}

QStringList CaptureRules::cleaned(const QStringList& names)
{
    QStringList clean;
    for (const QString& name : names) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty() && !clean.contains(trimmed, Qt::CaseInsensitive))
            clean.append(trimmed);
    }
    return clean;
}

bool CaptureRules::names(const QStringList& list, const std::optional<QString>& name)
{
    if (!name)
        return false;
    const QString wanted = name->trimmed();
    if (wanted.isEmpty())
        return false;
    return std::any_of(list.begin(), list.end(), [&wanted](const QString& entry) {
        return entry.trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

FocusContext FocusContext::capture(const DesktopServices& desktop, const CaptureRules& rules,
                                   std::function<void(const FocusContext&)> onLateSelection)
{
    FocusContext context;
    if (desktop.workspace)
        context.app = desktop.workspace->frontmostApplication();

    // The rules go by the window's name alone: the application is asked nothing before
    // they are applied, and on noCaptureApps nothing after either.
    const std::optional<QString> appName = context.app ? context.app->localizedName : std::nullopt;
    if (CaptureRules::names(rules.noCaptureApps, appName)) {
        context.withheld = Withheld::Everything;
        return context;
    }
    const bool selectionOnly = CaptureRules::names(rules.noContextApps, appName);
    if (selectionOnly)
        context.withheld = Withheld::Context;

    // Without accessibility the selection is still copied: on this desktop a synthetic
    // copy needs no permission that accessibility would stand for.
    const bool trusted = desktop.accessibility && desktop.accessibility->isTrusted();
    std::shared_ptr<AccessibleElement> focused;
    if (const std::shared_ptr<AccessibleElement> systemWide =
            trusted ? desktop.accessibility->systemWide() : nullptr) {
        const std::optional<AccessibleValue> value =
            systemWide->attribute(QString::fromLatin1(AccessibleAttribute::kFocusedUIElement));
        if (value) {
            if (const auto* element = std::get_if<std::shared_ptr<AccessibleElement>>(&*value))
                focused = *element;
        }
    }

    // Nothing of a password field is taken, not even by copying.
    if (focused &&
        string(*focused, AccessibleAttribute::kSubrole) ==
            QString::fromLatin1(AccessibleAttribute::kSecureTextField)) {
        context.withheld = Withheld::PasswordField;
        return context;
    }

    // When accessibility tells that nothing is selected, the copy is only a second opinion:
    // a copy of nothing lands never, and one watched for late could only be the user's own.
    bool knownEmpty = false;
    // What accessibility read, for placing a selection obtained otherwise.
    std::optional<ReadText> read;
    if (focused) {
        context.selection = string(*focused, AccessibleAttribute::kSelectedText);
        knownEmpty = context.selection && context.selection->isEmpty();
        if (knownEmpty)
            context.selection.reset();

        const std::optional<QString> value =
            selectionOnly ? std::nullopt : string(*focused, AccessibleAttribute::kValue);
        if (value) {
            if (const std::optional<TextRange> range = selectedRange(*focused)) {
                const qint64 n = value->size();
                const qint64 start = std::clamp<qint64>(range->location, 0, n);
                // Computed without overflow for any location and length the element reports.
                const qint64 end =
                    range->length > n - start ? n : std::clamp<qint64>(start + range->length, 0, n);
                context.before = Graphemes::last(value->first(start), kMaxBefore);
                context.after = Graphemes::first(value->sliced(std::max(start, end)), kMaxAfter);
                read = ReadText{*value, start, std::max(start, end)};
            }
        }
    }
    if (context.selection || !desktop.clipboard)
        return context;

    const AppKeys keys = desktop.keysFor(context.app);
    const quint64 window = context.app ? context.app->windowId : 0;
    switch (keys.copy) {
    case AppKeys::Copy::None: break;
    case AppKeys::Copy::PrimarySelection:
        // What the application has selected, asked of it directly: no key is sent.
        context.selection = desktop.clipboard->primaryTextOf(window);
        break;
    case AppKeys::Copy::Keys: {
        // A copy needs a stroke that reaches the application (in a Wayland window with only
        // XTest at hand it would go nowhere and only cost the wait).
        if (desktop.keySender && !desktop.keySender->reaches(context.app))
            break;
        std::function<void(const QString&)> late;
        if (onLateSelection)
            late = [onLateSelection, read, app = context.app](const QString& text) {
                FocusContext copied;
                copied.app = app;
                copied.selection = text;
                placeAround(copied, read);
                onLateSelection(copied);
            };
        context.selection =
            copySelectionViaPasteboard(desktop, window, keys.copyKeys, !knownEmpty, std::move(late));
        break;
    }
    }
    placeAround(context, read);
    return context;
}
