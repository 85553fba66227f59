// SPDX-License-Identifier: MIT
#include "windows/desktop_reach.h"

HomeModel::Reach waylandReach(WaylandTyping typing)
{
    switch (typing) {
    case WaylandTyping::Everywhere: return {};
    case WaylandTyping::AskedAtFirstPaste:
        return {QStringLiteral("Can read your selection; the desktop may ask whether Tolvane may type when "
                               "you first insert an answer"),
                {}};
    case WaylandTyping::Asking:
        return {QStringLiteral("Can read your selection; waiting for the desktop to allow typing into "
                               "other windows"),
                {}};
    case WaylandTyping::Refused:
        return {QStringLiteral("Can read your selection; typing into Wayland windows was not allowed, so "
                               "answers wait on the clipboard for Ctrl+V"),
                QStringLiteral("Allow typing\u2026")};
    case WaylandTyping::Stopped:
        return {QStringLiteral("Can read your selection; you stopped Tolvane typing into other windows: "
                               "the next answer you insert asks the desktop again"),
                QStringLiteral("Allow typing\u2026")};
    case WaylandTyping::XWaylandOnly:
        return {QStringLiteral("Can read your selection; this desktop lets no program type into Wayland "
                               "windows: answers wait on the clipboard for Ctrl+V, and a selection is read "
                               "by accessibility only"),
                {}};
    }
    return {};
}
