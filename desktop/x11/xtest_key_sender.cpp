// SPDX-License-Identifier: MIT
#include "desktop/x11/xtest_key_sender.h"
#include "desktop/x11/x11_log.h"

#include "desktop/x11/xcb_connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QList>
#include <QMimeData>
#include <QSet>

#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template<typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Keysyms (X11/keysymdef.h).
constexpr quint32 kXK_Shift_L = 0xffe1;
constexpr quint32 kXK_Control_L = 0xffe3;
constexpr quint32 kXK_Alt_L = 0xffe9;
constexpr quint32 kXK_Insert = 0xff63;

// Macintosh virtual key codes to X keysyms, for the keys of an ANSI keyboard.
const QHash<quint16, quint32>& keysymTable()
{
    static const QHash<quint16, quint32> table = {
        {0, 'a'},      {1, 's'},  {2, 'd'},   {3, 'f'},  {4, 'h'},  {5, 'g'},     {6, 'z'},
        {7, 'x'},      {8, 'c'},  {9, 'v'},   {11, 'b'}, {12, 'q'}, {13, 'w'},    {14, 'e'},
        {15, 'r'},     {16, 'y'}, {17, 't'},  {18, '1'}, {19, '2'}, {20, '3'},    {21, '4'},
        {22, '6'},     {23, '5'}, {24, '='},  {25, '9'}, {26, '7'}, {27, '-'},    {28, '8'},
        {29, '0'},     {30, ']'}, {31, 'o'},  {32, 'u'}, {33, '['}, {34, 'i'},    {35, 'p'},
        {37, 'l'},     {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'}, {42, '\\'},   {43, ','},
        {44, '/'},     {45, 'n'}, {46, 'm'},  {47, '.'}, {50, '`'}, {36, 0xff0d}, // Return
        {48, 0xff09},                                                             // Tab
        {49, ' '},                                                                // space
        {51, 0xff08},                                                             // BackSpace
        {53, 0xff1b},                                                             // Escape
        {114, 0xff63},                                                            // Insert (Help)
        {115, 0xff50},                                                            // Home
        {116, 0xff55},                                                            // Page_Up
        {117, 0xffff},                                                            // Delete
        {119, 0xff57},                                                            // End
        {121, 0xff56},                                                            // Page_Down
        {123, 0xff51},                                                            // Left
        {124, 0xff53},                                                            // Right
        {125, 0xff54},                                                            // Down
        {126, 0xff52},                                                            // Up
    };
    return table;
}

// Evdev key codes of a US keyboard, used when the current mapping lacks a keysym
// (a non-Latin layout): applications match Control+<key> by position then.
const QHash<quint32, xcb_keycode_t>& usEvdevFallback()
{
    static const QHash<quint32, xcb_keycode_t> table = {
        {'a', 38},         {'c', 54},         {'v', 55},           {'x', 53},       {'z', 52},
        {kXK_Insert, 118}, {kXK_Shift_L, 50}, {kXK_Control_L, 37}, {kXK_Alt_L, 64},
    };
    return table;
}

struct KeyboardState {
    xcb_keycode_t minKeycode = 0;
    QList<quint32> syms; // keysyms per keycode, `perCode` columns each
    int perCode = 0;
    // Key codes per modifier index (Shift, Lock, Control, Mod1..Mod5).
    std::array<QList<xcb_keycode_t>, 8> modifiers;
};

std::optional<KeyboardState> readKeyboard(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    KeyboardState state;
    state.minKeycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto mapCookie = xcb_get_keyboard_mapping(c, setup->min_keycode, count);
    const auto modCookie = xcb_get_modifier_mapping(c);
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(c, mapCookie, nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(c, modCookie, nullptr));
    if (!map || !mods)
        return std::nullopt;
    state.perCode = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int symCount = xcb_get_keyboard_mapping_keysyms_length(map.get());
    state.syms.reserve(symCount);
    for (int i = 0; i < symCount; ++i)
        state.syms.append(syms[i]);
    const xcb_keycode_t* modCodes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int perModifier = mods->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < perModifier; ++k) {
            if (const xcb_keycode_t code = modCodes[m * perModifier + k])
                state.modifiers[m].append(code);
        }
    }
    return state;
}

xcb_keycode_t keycodeFor(const KeyboardState& kb, quint32 keysym)
{
    if (kb.perCode > 0) {
        // Prefer the unshifted column of the first group, then any column.
        const quint32 upper = (keysym >= 'a' && keysym <= 'z') ? keysym - 32 : keysym;
        const int codes = kb.syms.size() / kb.perCode;
        for (int column : {0, 1}) {
            for (int i = 0; i < codes; ++i) {
                if (column < kb.perCode && kb.syms.at(i * kb.perCode + column) == keysym)
                    return static_cast<xcb_keycode_t>(kb.minKeycode + i);
            }
        }
        for (int i = 0; i < codes; ++i) {
            for (int column = 0; column < kb.perCode; ++column) {
                const quint32 sym = kb.syms.at(i * kb.perCode + column);
                if (sym == keysym || sym == upper)
                    return static_cast<xcb_keycode_t>(kb.minKeycode + i);
            }
        }
    }
    return usEvdevFallback().value(keysym, 0);
}

// Modifier indices in the core protocol's modifier mapping.
constexpr int kShiftIndex = 0;
constexpr int kLockIndex = 1;
constexpr int kControlIndex = 2;
constexpr int kMod1Index = 3;

bool isPressed(const xcb_query_keymap_reply_t& keymap, xcb_keycode_t code)
{
    return keymap.keys[code / 8] & (1 << (code % 8));
}

void fake(xcb_connection_t* c, uint8_t type, xcb_keycode_t code)
{
    xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

QClipboard* systemClipboard()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}

} // namespace

XTestKeySender::XTestKeySender(std::shared_ptr<XcbConnection> connection) : m_x(std::move(connection))
{
}

quint32 XTestKeySender::keysymFor(quint16 keyCode)
{
    return keysymTable().value(keyCode, 0);
}

XTestKeySender::Terminal XTestKeySender::terminalKind(const QString& windowInstance,
                                                      const QString& windowClass)
{
    static const QSet<QString> primary = {
        QStringLiteral("xterm"), QStringLiteral("uxterm"),        QStringLiteral("rxvt"),
        QStringLiteral("urxvt"), QStringLiteral("urxvt-unicode"), QStringLiteral("aterm"),
        QStringLiteral("eterm"),
    };
    static const QSet<QString> controlShift = {
        QStringLiteral("gnome-terminal"),
        QStringLiteral("gnome-terminal-server"),
        QStringLiteral("org.gnome.terminal"),
        QStringLiteral("konsole"),
        QStringLiteral("org.kde.konsole"),
        QStringLiteral("xfce4-terminal"),
        QStringLiteral("kitty"),
        QStringLiteral("alacritty"),
        QStringLiteral("tilix"),
        QStringLiteral("com.gexperts.tilix"),
        QStringLiteral("terminator"),
        QStringLiteral("wezterm"),
        QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("st"),
        QStringLiteral("st-256color"),
        QStringLiteral("lxterminal"),
        QStringLiteral("mate-terminal"),
        QStringLiteral("qterminal"),
        QStringLiteral("terminology"),
        QStringLiteral("sakura"),
        QStringLiteral("guake"),
        QStringLiteral("tilda"),
        QStringLiteral("yakuake"),
        QStringLiteral("foot"),
        QStringLiteral("deepin-terminal"),
        QStringLiteral("kgx"),
        QStringLiteral("org.gnome.console"),
        QStringLiteral("ptyxis"),
        QStringLiteral("cool-retro-term"),
        QStringLiteral("hyper"),
        QStringLiteral("tabby"),
        QStringLiteral("contour"),
        QStringLiteral("blackbox"),
    };
    const QString instance = windowInstance.toLower();
    const QString klass = windowClass.toLower();
    if (primary.contains(instance) || primary.contains(klass))
        return Terminal::PrimarySelection;
    if (controlShift.contains(instance) || controlShift.contains(klass))
        return Terminal::ControlShift;
    return Terminal::None;
}

void XTestKeySender::copyPrimaryToClipboard(quint32 terminalWindow)
{
    xcb_connection_t* c = m_x->get();
    QClipboard* clipboard = systemClipboard();
    if (!c || !clipboard)
        return;
    // Only the terminal's own selection counts as what it would copy.
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr));
    if (!owner || owner->owner == XCB_NONE)
        return;
    xcb_window_t window = owner->owner;
    bool inside = false;
    for (int depth = 0; depth < 64 && window != XCB_NONE; ++depth) {
        if (window == terminalWindow) {
            inside = true;
            break;
        }
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree || tree->parent == m_x->root())
            break;
        window = tree->parent;
    }
    if (!inside)
        return;
    const QString text = clipboard->text(QClipboard::Selection);
    if (!text.isEmpty())
        clipboard->setText(text, QClipboard::Clipboard);
}

void XTestKeySender::offerClipboardAsPrimary()
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return;
    // A second paste before the first finished keeps the first one's saved text.
    if (!m_primaryBefore)
        m_primaryBefore = clipboard->text(QClipboard::Selection);
    auto* primary = new QMimeData;
    primary->setText(data->text());
    clipboard->setMimeData(primary, QClipboard::Selection);
}

void XTestKeySender::pasteFinished()
{
    QClipboard* clipboard = systemClipboard();
    const std::optional<QString> before = std::exchange(m_primaryBefore, std::nullopt);
    // A selection the user made since owns PRIMARY now, and stays.
    if (!clipboard || !before || !clipboard->ownsSelection())
        return;
    if (before->isEmpty()) {
        clipboard->clear(QClipboard::Selection);
    } else {
        auto* primary = new QMimeData;
        primary->setText(*before);
        clipboard->setMimeData(primary, QClipboard::Selection);
    }
}

void XTestKeySender::send(quint16 keyCode, quint64 flags)
{
    if (!m_x->get()) {
        qCInfo(lcX11) << "no X connection: key stroke" << keyCode << "not sent";
        return;
    }
    const quint32 keysym = keysymFor(keyCode);
    if (keysym == 0)
        return;

    bool control = flags & (KeyFlag::kCommand | KeyFlag::kControl);
    bool shift = flags & KeyFlag::kShift;
    const bool alt = flags & KeyFlag::kOption;
    const bool plainCommand =
        (flags & (KeyFlag::kShift | KeyFlag::kControl | KeyFlag::kOption | KeyFlag::kCommand)) ==
        KeyFlag::kCommand;
    if (plainCommand && (keysym == 'c' || keysym == 'v')) {
        const xcb_window_t target = m_x->activeWindow();
        const auto cls = m_x->wmClass(target);
        switch (cls ? terminalKind(cls->first, cls->second) : Terminal::None) {
        case Terminal::None: break;
        case Terminal::ControlShift: shift = true; break;
        case Terminal::PrimarySelection:
            if (keysym == 'c') {
                copyPrimaryToClipboard(target);
            } else {
                offerClipboardAsPrimary();
                stroke(kXK_Insert, false, true, false);
            }
            return;
        }
    }
    stroke(keysym, control, shift, alt);
}

void XTestKeySender::stroke(quint32 keysym, bool control, bool shift, bool alt)
{
    xcb_connection_t* c = m_x->get();
    const std::optional<KeyboardState> kb = readKeyboard(c);
    if (!kb)
        return;
    const xcb_keycode_t key = keycodeFor(*kb, keysym);
    if (key == 0)
        return;
    // Modifier keys for the stroke: the first key code bound to each wanted modifier.
    const auto modifierKey = [&](int index, quint32 fallbackSym) -> xcb_keycode_t {
        if (!kb->modifiers[index].isEmpty())
            return kb->modifiers[index].first();
        return keycodeFor(*kb, fallbackSym);
    };
    QList<xcb_keycode_t> wanted;
    if (control)
        wanted.append(modifierKey(kControlIndex, kXK_Control_L));
    if (shift)
        wanted.append(modifierKey(kShiftIndex, kXK_Shift_L));
    if (alt)
        wanted.append(modifierKey(kMod1Index, kXK_Alt_L));
    wanted.removeAll(0);

    // Release the modifiers the user holds that the stroke does not want (and the
    // wanted ones too: pressing them afresh gives the application a clean sequence).
    Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (keymap) {
        for (int m = 0; m < 8; ++m) {
            if (m == kLockIndex)
                continue;
            for (const xcb_keycode_t code : kb->modifiers[m]) {
                if (isPressed(*keymap, code))
                    fake(c, XCB_KEY_RELEASE, code);
            }
        }
        // The stroke's own key may still be held too (a repeat would follow it otherwise).
        if (isPressed(*keymap, key))
            fake(c, XCB_KEY_RELEASE, key);
    }

    for (const xcb_keycode_t code : wanted)
        fake(c, XCB_KEY_PRESS, code);
    fake(c, XCB_KEY_PRESS, key);
    fake(c, XCB_KEY_RELEASE, key);
    for (auto it = wanted.crbegin(); it != wanted.crend(); ++it)
        fake(c, XCB_KEY_RELEASE, *it);
    m_x->sync();
}
