// SPDX-License-Identifier: MIT
#include "windows/hot_key_setting.h"

#include "ui/key_names.h"

#include "session/preferences.h"
#include <QCoreApplication>

#include <QSettings>

#include <array>

namespace {

struct KeyEntry {
    int qtKey;
    quint32 keyCode; // macOS virtual key code
    const char* name;
};

// The keys a hot key may use, with their macOS virtual key codes.
constexpr std::array<KeyEntry, 59> kKeys = {{
    {Qt::Key_A, 0x00, "A"},         {Qt::Key_S, 0x01, "S"},          {Qt::Key_D, 0x02, "D"},
    {Qt::Key_F, 0x03, "F"},         {Qt::Key_H, 0x04, "H"},          {Qt::Key_G, 0x05, "G"},
    {Qt::Key_Z, 0x06, "Z"},         {Qt::Key_X, 0x07, "X"},          {Qt::Key_C, 0x08, "C"},
    {Qt::Key_V, 0x09, "V"},         {Qt::Key_B, 0x0B, "B"},          {Qt::Key_Q, 0x0C, "Q"},
    {Qt::Key_W, 0x0D, "W"},         {Qt::Key_E, 0x0E, "E"},          {Qt::Key_R, 0x0F, "R"},
    {Qt::Key_Y, 0x10, "Y"},         {Qt::Key_T, 0x11, "T"},          {Qt::Key_1, 0x12, "1"},
    {Qt::Key_2, 0x13, "2"},         {Qt::Key_3, 0x14, "3"},          {Qt::Key_4, 0x15, "4"},
    {Qt::Key_6, 0x16, "6"},         {Qt::Key_5, 0x17, "5"},          {Qt::Key_Equal, 0x18, "="},
    {Qt::Key_9, 0x19, "9"},         {Qt::Key_7, 0x1A, "7"},          {Qt::Key_Minus, 0x1B, "-"},
    {Qt::Key_8, 0x1C, "8"},         {Qt::Key_0, 0x1D, "0"},          {Qt::Key_BracketRight, 0x1E, "]"},
    {Qt::Key_O, 0x1F, "O"},         {Qt::Key_U, 0x20, "U"},          {Qt::Key_BracketLeft, 0x21, "["},
    {Qt::Key_I, 0x22, "I"},         {Qt::Key_P, 0x23, "P"},          {Qt::Key_L, 0x25, "L"},
    {Qt::Key_J, 0x26, "J"},         {Qt::Key_K, 0x28, "K"},          {Qt::Key_Semicolon, 0x29, ";"},
    {Qt::Key_Comma, 0x2B, ","},     {Qt::Key_Slash, 0x2C, "/"},      {Qt::Key_N, 0x2D, "N"},
    {Qt::Key_M, 0x2E, "M"},         {Qt::Key_Period, 0x2F, "."},     {Qt::Key_Space, 0x31, "Space"},
    {Qt::Key_F1, 0x7A, "F1"},       {Qt::Key_F2, 0x78, "F2"},        {Qt::Key_F3, 0x63, "F3"},
    {Qt::Key_F4, 0x76, "F4"},       {Qt::Key_F5, 0x60, "F5"},        {Qt::Key_F6, 0x61, "F6"},
    {Qt::Key_F7, 0x62, "F7"},       {Qt::Key_F8, 0x64, "F8"},        {Qt::Key_F9, 0x65, "F9"},
    {Qt::Key_F10, 0x6D, "F10"},     {Qt::Key_F11, 0x67, "F11"},      {Qt::Key_F12, 0x6F, "F12"},
    {Qt::Key_QuoteLeft, 0x32, "`"}, {Qt::Key_Apostrophe, 0x27, "'"},
}};

constexpr quint32 kAllowedModifiers =
    HotKeyPlatform::kControlKey | HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey;

QString describe(quint32 keyCode, quint32 modifiers)
{
    QString out;
    if (modifiers & HotKeyPlatform::kControlKey)
        out += QLatin1String("Ctrl+");
    if (modifiers & HotKeyPlatform::kOptionKey)
        out += QLatin1String("Alt+");
    if (modifiers & HotKeyPlatform::kShiftKey)
        out += QLatin1String("Shift+");
    return out + HotKeyCombination::keyName(keyCode);
}

bool usable(const HotKeyCombination& c)
{
    return !HotKeyCombination::keyName(c.keyCode).isEmpty() && (c.modifiers & ~kAllowedModifiers) == 0 &&
        !(c.modifiers & HotKeyPlatform::kShiftKey) &&
        (c.modifiers & (HotKeyPlatform::kControlKey | HotKeyPlatform::kOptionKey)) != 0;
}

} // namespace

QString HotKeyCombination::keyName(quint32 keyCode)
{
    for (const KeyEntry& k : kKeys)
        if (k.keyCode == keyCode)
            return QString::fromLatin1(k.name);
    return {};
}

QString HotKeyCombination::text() const
{
    return describe(keyCode, modifiers);
}

QString HotKeyCombination::replyText() const
{
    return describe(keyCode, replyModifiers());
}

QString HotKeyCombination::keyTexts(const QString& productText) const
{
    QString out = productText;
    // The reply form first: it contains the ask form's symbols.
    out.replace(QStringLiteral("\u2325\u21E7Space"), replyText());
    out.replace(QStringLiteral("\u2325Space"), text());
    return KeyNames::platformKeys(out);
}

std::optional<HotKeyCombination> HotKeyCombination::fromKeyPress(int qtKey, Qt::KeyboardModifiers modifiers)
{
    HotKeyCombination c;
    c.modifiers = 0;
    if (modifiers & Qt::ControlModifier)
        c.modifiers |= HotKeyPlatform::kControlKey;
    if (modifiers & Qt::AltModifier)
        c.modifiers |= HotKeyPlatform::kOptionKey;
    if (modifiers & Qt::ShiftModifier)
        c.modifiers |= HotKeyPlatform::kShiftKey;
    if (modifiers & Qt::MetaModifier)
        return std::nullopt;
    const auto it =
        std::find_if(kKeys.begin(), kKeys.end(), [&](const KeyEntry& k) { return k.qtKey == qtKey; });
    if (it == kKeys.end())
        return std::nullopt;
    c.keyCode = it->keyCode;
    if (!usable(c))
        return std::nullopt;
    return c;
}

HotKeySetting* HotKeySetting::instance()
{
    static HotKeySetting* setting = [] {
        auto* s = new HotKeySetting;
        if (auto* app = QCoreApplication::instance())
            s->moveToThread(app->thread());
        const HotKeyCombination stored = current();
        KeyNames::setHotKeyNames(stored.text(), stored.replyText());
        return s;
    }();
    return setting;
}

HotKeyCombination HotKeySetting::current()
{
    const auto settings = Preferences::settings();
    bool okKey = false;
    bool okMods = false;
    HotKeyCombination c;
    c.keyCode = settings->value(kKeyCodeKey).toUInt(&okKey);
    c.modifiers = settings->value(kModifiersKey).toUInt(&okMods);
    if (!okKey || !okMods || !usable(c))
        return HotKeyCombination{};
    return c;
}

void HotKeySetting::set(const HotKeyCombination& combination)
{
    const HotKeyCombination before = current();
    const auto settings = Preferences::settings();
    settings->setValue(kKeyCodeKey, combination.keyCode);
    settings->setValue(kModifiersKey, combination.modifiers);
    settings->sync();
    // Every text that names the keys (panel, menu, windows) follows from now on.
    instance();
    KeyNames::setHotKeyNames(combination.text(), combination.replyText());
    if (!(before == combination))
        emit instance() -> changed(combination);
}
