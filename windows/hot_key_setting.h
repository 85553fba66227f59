// SPDX-License-Identifier: MIT
#pragma once

// The user's choice of global hot key. Many window managers already own Alt+Space, so the
// home window lets the user record another combination. It is kept in the user settings
// ("hotKey/keyCode", "hotKey/modifiers"; absent means Alt+Space) and announced on the
// process-wide HotKeySetting object, whose changed() the application uses to grab the new
// keys at once. The reply hot key is always the same combination plus Shift.
//
// Key codes and modifiers are in the terms HotKey takes (macOS virtual key codes, Carbon
// modifier masks; see desktop/hot_key_platform.h).

#include "desktop/hot_key_platform.h"

#include <QObject>
#include <QString>

#include <optional>

struct HotKeyCombination {
    static constexpr quint32 kSpaceKeyCode = 49;

    quint32 keyCode = kSpaceKeyCode;
    quint32 modifiers = HotKeyPlatform::kOptionKey;

    quint32 replyModifiers() const { return modifiers | HotKeyPlatform::kShiftKey; }

    // "Alt+Space", "Ctrl+Alt+K": modifiers in the order Ctrl, Alt, Shift, then the key.
    QString text() const;
    // The reply combination: "Alt+Shift+Space".
    QString replyText() const;

    // The product's texts name the keys with symbols ("⌥Space", "⌥⇧Space"); this writes
    // them for the chosen combination and this desktop ("Alt+Space", "Alt+Shift+Space").
    // Any other key symbol is spelled out as KeyNames::platformKeys() does.
    QString keyTexts(const QString& productText) const;

    // The combination a key press makes, or absent when it cannot serve as hot key: a key
    // outside the supported set (letters, digits, Space, F1-F12 and a few punctuation
    // keys), no Ctrl or Alt held, or Shift held (Shift is what tells the reply key apart).
    static std::optional<HotKeyCombination> fromKeyPress(int qtKey, Qt::KeyboardModifiers modifiers);

    // The name of a supported key code ("Space", "K", "F5"); empty for any other.
    static QString keyName(quint32 keyCode);

    friend bool operator==(const HotKeyCombination&, const HotKeyCombination&) = default;
};

Q_DECLARE_METATYPE(HotKeyCombination)

class HotKeySetting : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kKeyCodeKey = "hotKey/keyCode";
    static constexpr const char* kModifiersKey = "hotKey/modifiers";

    // Created on first use; for the main thread.
    static HotKeySetting* instance();

    // The stored combination; Alt+Space when nothing (or nothing usable) is stored.
    static HotKeyCombination current();
    // Stores the combination and, when it differs from the stored one, emits changed().
    static void set(const HotKeyCombination& combination);

signals:
    void changed(const HotKeyCombination& combination);

private:
    HotKeySetting() = default;
};
