// SPDX-License-Identifier: MIT
#include "shell/status_menu.h"

namespace {

StatusMenuItem item(StatusMenuItem::Action action, const QString& title)
{
    StatusMenuItem i;
    i.action = action;
    i.title = title;
    return i;
}

StatusMenuItem separator()
{
    StatusMenuItem i;
    i.separator = true;
    return i;
}

} // namespace

QString signedInTitle(const AgentConfig& config)
{
    QString who = config.email ? *config.email : QString(config.serverURL).remove(QStringLiteral("https://"));
    return QStringLiteral("Signed in: ") + who;
}

QList<StatusMenuItem> statusMenuItems(const StatusMenuState& state)
{
    using A = StatusMenuItem::Action;
    QList<StatusMenuItem> items;
    items << item(A::Ask, QStringLiteral("Ask (tap %1 · hold to talk)").arg(state.askKeys));
    items << item(A::Reply, QStringLiteral("Reply to copied text (%1)").arg(state.replyKeys));
    StatusMenuItem autoInsert = item(A::ToggleAutoInsert, QStringLiteral("Auto-insert answers"));
    autoInsert.checkable = true;
    autoInsert.checked = state.autoInsert;
    items << autoInsert;
    items << item(A::ShowHome, QStringLiteral("Open Tolvane…"));
    items << item(A::OpenSettings, QStringLiteral("Web settings (Connected Accounts)…"));
    if (state.config)
        items << item(A::OpenHistory, QStringLiteral("Search Tolvane history…"));
    items << separator();
    if (state.config) {
        StatusMenuItem who = item(A::None, signedInTitle(*state.config));
        who.enabled = false;
        items << who;
        items << item(A::ShowPair, QStringLiteral("Add iPhone…"));
        items << item(A::SignOut, QStringLiteral("Sign out"));
    } else {
        items << item(A::ShowSignIn, QStringLiteral("Sign in…"));
    }
    items << item(A::GrantAccessibility,
                  state.accessibilityTrusted ? QStringLiteral("Accessibility: granted")
                                             : QStringLiteral("Grant Accessibility…"));
    items << separator();
    StatusMenuItem quit = item(A::Quit, QStringLiteral("Quit Tolvane"));
    quit.shortcut = QStringLiteral("Ctrl+Q");
    items << quit;
    return items;
}
