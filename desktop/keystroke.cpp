// SPDX-License-Identifier: MIT
#include "desktop/keystroke.h"

#include <QTimer>

namespace Keystroke {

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
    QTimer::singleShot(kPasteDelay, Qt::PreciseTimer,
                       [desktop] { send(desktop, KeyCode::kV, KeyFlag::kCommand); });
    QTimer::singleShot(kRestoreDelay, Qt::PreciseTimer, [desktop, previous, written] {
        // With nothing to give back, the inserted text stays on the clipboard. Whatever
        // the user (or anyone) copied since the answer went there is newer and stays too.
        if (!previous.isEmpty() && desktop.clipboard->changeCount() == written)
            desktop.clipboard->restore(previous);
    });
}

} // namespace Keystroke
