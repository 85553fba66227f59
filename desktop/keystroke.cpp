// SPDX-License-Identifier: MIT
#include "desktop/keystroke.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <utility>

namespace Keystroke {

namespace {

// One insertion between its paste and its restore.
struct Insertion {
    DesktopServices desktop;
    ClipboardSnapshot previous;
    QString text;
    qint64 written = 0;
    quint64 target = 0; // the target's window, 0 when unknown
    qint64 targetProcess = 0;
    // Told once when a window of the target's own comes in front of it after the paste.
    std::function<void(const RunningApplication&)> onTargetWindow;
    QElapsedTimer clock;
    qint64 readsAtPaste = -1;
    bool read = false;
    std::optional<quint64> checkedWindow; // the last window in front that was asked whose it is
};

void restoreWhenRead(const std::shared_ptr<Insertion>& insertion)
{
    Clipboard& clipboard = *insertion->desktop.clipboard;
    // Whatever the user (or anyone) copied since the answer went there is newer and stays.
    // A target that takes the clipboard over itself (a terminal's "paste this?" window
    // offers the text it pastes as its own) has read the answer.
    bool overwritten = false;
    bool takenOver = false;
    if (clipboard.changeCount() != insertion->written && !clipboard.ownedByUs()) {
        takenOver =
            (insertion->target != 0 && clipboard.ownedByApplicationOf(insertion->target).value_or(false)) ||
            clipboard.text() == std::optional<QString>(insertion->text);
        overwritten = !takenOver;
    } else if (clipboard.changeCount() != insertion->written) {
        overwritten = true;
    }
    Workspace* const workspace = insertion->desktop.workspace.get();
    const quint64 active = workspace ? workspace->activeWindowId() : 0;
    // The target answered the paste with a window of its own (a spreadsheet's import
    // dialog): say so, once. Each window in front is asked about once: its process stays.
    if (insertion->onTargetWindow && insertion->target != 0 && insertion->targetProcess > 0 && workspace &&
        active != insertion->target && active != insertion->checkedWindow) {
        insertion->checkedWindow = active;
        const std::optional<RunningApplication> front = workspace->frontmostApplication();
        if (front && front->windowId != insertion->target && front->processId == insertion->targetProcess)
            std::exchange(insertion->onTargetWindow, {})(*front);
    }
    const qint64 reads = clipboard.readCount();
    if (insertion->readsAtPaste < 0 || reads < 0) {
        // Reads cannot be told: the fixed delay it is.
        insertion->read = true;
    } else {
        if (reads > insertion->readsAtPaste || takenOver) {
            insertion->read = true;
            insertion->readsAtPaste = reads;
        }
        // A window of the target's in front of it (a terminal asking "paste this?") reads
        // the text again once answered: only a read with the target in front counts.
        if (insertion->target != 0 && workspace && active != insertion->target)
            insertion->read = false;
    }
    if (!overwritten && !insertion->read && insertion->clock.elapsed() < kRestoreLimit.count()) {
        QTimer::singleShot(kRestorePoll, Qt::PreciseTimer, [insertion] { restoreWhenRead(insertion); });
        return;
    }
    // With nothing to give back, the inserted text stays on the clipboard.
    if (!overwritten && !insertion->previous.isEmpty())
        clipboard.restore(insertion->previous);
    if (insertion->desktop.keySender)
        insertion->desktop.keySender->pasteFinished();
}

} // namespace

void send(const DesktopServices& desktop, quint16 keyCode, quint64 flags)
{
    if (desktop.keySender)
        desktop.keySender->send(keyCode, flags);
}

void insert(const DesktopServices& desktop, const QString& text,
            const std::optional<RunningApplication>& into,
            std::function<void(const RunningApplication& window)> onTargetWindow)
{
    if (!desktop.clipboard)
        return;

    // Everything the user had copied comes back afterwards, not only its plain text: an
    // image or rich text on the clipboard must survive an insertion.
    // A hung owner's contents cannot be read (and trying would stall): then there is
    // nothing to give back.
    const ClipboardSnapshot previous =
        desktop.clipboard->ownerResponds() ? desktop.clipboard->snapshot() : ClipboardSnapshot{};
    desktop.clipboard->setText(text);
    const qint64 written = desktop.clipboard->changeCount();
    if (into && desktop.workspace)
        desktop.workspace->activate(*into);

    // Both steps are timed from the call, so a late paste does not delay the restore.
    auto insertion = std::make_shared<Insertion>();
    insertion->desktop = desktop;
    insertion->previous = previous;
    insertion->text = text;
    insertion->written = written;
    insertion->target = into ? into->windowId : 0;
    insertion->targetProcess = into ? into->processId : 0;
    insertion->onTargetWindow = std::move(onTargetWindow);
    insertion->clock.start();
    // The application's own paste key where Ctrl+V is a command there; with none that
    // only pastes, nothing is sent and the answer stays on the clipboard.
    const std::optional<KeyChord> paste = desktop.keysFor(into).paste;
    if (!paste)
        return;
    QTimer::singleShot(kPasteDelay, Qt::PreciseTimer, [insertion, chord = *paste] {
        insertion->readsAtPaste = insertion->desktop.clipboard->readCount();
        send(insertion->desktop, chord.keyCode, chord.flags);
    });
    QTimer::singleShot(kRestoreDelay, Qt::PreciseTimer, [insertion] { restoreWhenRead(insertion); });
}

} // namespace Keystroke
