// SPDX-License-Identifier: MIT
#include "windows/hot_key_help.h"

#include <QRegularExpression>

QString swayCombination(const HotKeyCombination& keys)
{
    QString out;
    if (keys.modifiers & (HotKeyPlatform::kControlKey | HotKeyPlatform::kCmdKey))
        out += QLatin1String("Ctrl+");
    if (keys.modifiers & HotKeyPlatform::kOptionKey)
        out += QLatin1String("Mod1+");
    if (keys.modifiers & HotKeyPlatform::kShiftKey)
        out += QLatin1String("Shift+");
    // sway takes XKB key names: "space", "k", "F5".
    QString key = HotKeyCombination::keyName(keys.keyCode);
    if (key.size() == 1 || key == QLatin1String("Space"))
        key = key.toLower();
    return out + key;
}

std::optional<HotKeyCombination> gnomeCombination(const QString& accelerator)
{
    static const QRegularExpression part(QStringLiteral("^<([A-Za-z0-9_]+)>"));
    QString rest = accelerator.trimmed();
    quint32 modifiers = 0;
    for (QRegularExpressionMatch m = part.match(rest); m.hasMatch(); m = part.match(rest)) {
        const QString name = m.captured(1).toLower();
        if (name == QLatin1String("control") || name == QLatin1String("ctrl") ||
            name == QLatin1String("primary"))
            modifiers |= HotKeyPlatform::kControlKey;
        else if (name == QLatin1String("alt") || name == QLatin1String("mod1"))
            modifiers |= HotKeyPlatform::kOptionKey;
        else if (name == QLatin1String("shift"))
            modifiers |= HotKeyPlatform::kShiftKey;
        else
            return std::nullopt; // Super, Hyper, Meta: no hot key of ours has them
        rest = rest.mid(m.capturedLength());
    }
    if (rest.isEmpty())
        return std::nullopt;
    for (quint32 code = 0; code < 128; ++code) {
        const QString name = HotKeyCombination::keyName(code);
        if (!name.isEmpty() && name.compare(rest, Qt::CaseInsensitive) == 0)
            return HotKeyCombination{code, modifiers};
    }
    return std::nullopt;
}

std::optional<HotKeyCombination> portalTriggerCombination(const QString& description)
{
    // GNOME's words: a translated "Press %s" around an accelerator.
    static const QRegularExpression accelerator(QStringLiteral("((?:<[A-Za-z0-9_]+>)+[A-Za-z0-9_]+)"));
    if (const QRegularExpressionMatch m = accelerator.match(description); m.hasMatch())
        return gnomeCombination(m.captured(1));
    static const QRegularExpression words(QStringLiteral("((?:(?:Ctrl|Control|Alt|Shift)\\+)+[A-Za-z0-9_]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = words.match(description);
    if (!m.hasMatch())
        return std::nullopt;
    QStringList parts = m.captured(1).split(QLatin1Char('+'));
    const QString key = parts.takeLast();
    QString gnome;
    for (const QString& part : std::as_const(parts))
        gnome += QLatin1Char('<') + part + QLatin1Char('>'); // gnomeCombination() knows "Ctrl"
    return gnomeCombination(gnome + key);
}

HomeModel::HotKeyHelp hotKeyHelp(HotKeyRoute route, bool registered, const HotKeyCombination& keys,
                                 const DesktopHotKeys& desktop)
{
    const QString& gnomeBinding = desktop.gnomeBinding;
    switch (route) {
    case HotKeyRoute::KeyGrab: return {};
    case HotKeyRoute::Portal: {
        HomeModel::HotKeyHelp help;
        help.detail = QStringLiteral("The desktop's global shortcuts: tap to type \u00B7 hold to talk");
        help.setup = desktop.gnome
            ? QStringLiteral("GNOME keeps the keys: change them under Settings \u203A Apps \u203A Tolvane "
                             "\u203A Global Shortcuts.")
            : QStringLiteral("The desktop keeps the keys: change them in its settings.");
        // The keys the desktop gave, which may not be ours (its dialog, its settings).
        help.keys = portalTriggerCombination(desktop.portalTrigger);
        help.changeable = false;
        return help;
    }
    case HotKeyRoute::PortalConfirm:
        return {QStringLiteral("Waiting for you to confirm the shortcuts in the desktop's dialog"), {}, {}};
    case HotKeyRoute::KdeShortcuts:
        if (registered)
            return {};
        return {QStringLiteral("Taken by another KDE shortcut (KRunner uses %1) \u2014 change it here or in "
                               "System Settings")
                    .arg(keys.text()),
                {},
                {}};
    case HotKeyRoute::CompositorBinding: {
        const QString combination = swayCombination(keys);
        return {QStringLiteral("Bound in sway's configuration (the two lines below)"),
                QStringLiteral("For sway, add to ~/.config/sway/config and reload:\n"
                               "bindsym --no-repeat %1 exec tolvane --hotkey-down\n"
                               "bindsym --release %1 exec tolvane --hotkey-up")
                    .arg(combination),
                {}};
    }
    case HotKeyRoute::GnomeShortcut: {
        HomeModel::HotKeyHelp help;
        help.holdToTalk = false;
        if (!gnomeBinding.isEmpty()) {
            // A binding in words we do not know still works; the texts keep the setting's.
            help.keys = gnomeCombination(gnomeBinding);
            help.detail = QStringLiteral("A GNOME custom shortcut, tap only: hold to talk needs the "
                                         "desktop's global shortcuts (GNOME 48)");
            help.setup = QStringLiteral("Change it under Settings \u203A Keyboard \u203A Custom Shortcuts "
                                        "(\u201CTolvane\u201D).");
            return help;
        }
        help.keys = gnomeCombination(QStringLiteral("<Control><Alt>space"));
        help.bound = false;
        help.detail = QStringLiteral("Not set up: on GNOME, add a shortcut (tap only; hold to talk is not "
                                     "available on this desktop)");
        help.setup =
            QStringLiteral("On GNOME, \u201CAdd shortcut\u201D makes Ctrl+Alt+Space open the panel and "
                           "Ctrl+Alt+Shift+Space draft a reply (Alt+Space is GNOME's window menu). "
                           "Change them under Settings \u203A Keyboard \u203A Custom Shortcuts.");
        help.actionTitle = QStringLiteral("Add shortcut\u2026");
        return help;
    }
    }
    return {};
}
