// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"

#include <QList>
#include <QString>

#include <optional>

// What the tray menu holds for a given state, in order. The delegate turns it into a
// QMenu; tests read it directly.
struct StatusMenuItem {
    enum class Action {
        None,
        Ask,
        Reply,
        ToggleAutoInsert,
        ShowHome,
        OpenSettings,
        OpenHistory,
        ShowPair,
        SignOut,
        ShowSignIn,
        GrantAccessibility,
        Quit,
    };
    Action action = Action::None;
    QString title; // empty for a separator
    bool separator = false;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    QString shortcut; // portable key sequence text, e.g. "Ctrl+Q"

    bool operator==(const StatusMenuItem&) const = default;
};

struct StatusMenuState {
    std::optional<AgentConfig> config;
    bool autoInsert = false;
    bool accessibilityTrusted = false;
    QString askKeys = QStringLiteral("Alt+Space");         // the ask hot key as shown
    QString replyKeys = QStringLiteral("Alt+Shift+Space"); // the reply hot key as shown
};

QList<StatusMenuItem> statusMenuItems(const StatusMenuState& state);

// "Signed in: " and the account's e-mail, or its server without "https://".
QString signedInTitle(const AgentConfig& config);
