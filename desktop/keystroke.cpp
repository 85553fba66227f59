// SPDX-License-Identifier: MIT
#include "desktop/keystroke.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>

namespace Keystroke {

namespace {

void restoreWhenRead(const DesktopServices& desktop, const ClipboardSnapshot& previous, qint64 written,
                     qint64 readsAtPaste, QElapsedTimer clock)
{
    Clipboard& clipboard = *desktop.clipboard;
    // Whatever the user (or anyone) copied since the answer went there is newer and stays.
    const bool overwritten = clipboard.changeCount() != written;
    const qint64 reads = clipboard.readCount();
    const bool read = readsAtPaste < 0 || reads < 0 || reads > readsAtPaste;
    if (!overwritten && !read && clock.elapsed() < kRestoreLimit.count()) {
        QTimer::singleShot(kRestorePoll, Qt::PreciseTimer, [desktop, previous, written, readsAtPaste, clock] {
            restoreWhenRead(desktop, previous, written, readsAtPaste, clock);
        });
        return;
    }
    // With nothing to give back, the inserted text stays on the clipboard.
    if (!overwritten && !previous.isEmpty())
        clipboard.restore(previous);
    if (desktop.keySender)
        desktop.keySender->pasteFinished();
}

} // namespace

void send(const DesktopServices& desktop, quint16 keyCode, quint64 flags)
{
    if (desktop.keySender)
        desktop.keySender->send(keyCode, flags);
}

void insert(const DesktopServices& desktop, const QString& text,
            const std::optional<RunningApplication>& into)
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
    struct Insertion {
        QElapsedTimer clock;
        qint64 readsAtPaste = -1;
    };
    auto insertion = std::make_shared<Insertion>();
    insertion->clock.start();
    QTimer::singleShot(kPasteDelay, Qt::PreciseTimer, [desktop, insertion] {
        insertion->readsAtPaste = desktop.clipboard->readCount();
        send(desktop, KeyCode::kV, KeyFlag::kCommand);
    });
    QTimer::singleShot(kRestoreDelay, Qt::PreciseTimer, [desktop, previous, written, insertion] {
        restoreWhenRead(desktop, previous, written, insertion->readsAtPaste, insertion->clock);
    });
}

} // namespace Keystroke
