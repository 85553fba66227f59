// SPDX-License-Identifier: MIT
#include "desktop/x11/x11_hot_key_platform.h"
#include "desktop/x11/x11_log.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <cstdlib>

namespace {

// How long a core release waits for auto-repeat's press when XInput2 is missing. The
// server sends the two together, so they reach us in the same read.
constexpr int kRepeatPairWaitMs = 20;

// Modifier bits that can appear in a key event's state (Shift .. Mod5).
constexpr quint16 kModifierBits = 0xFF;

template<typename T> struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template<typename T> using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

} // namespace

quint32 X11HotKeyPlatform::keysymForMacKeyCode(quint32 keyCode)
{
    // macOS virtual key codes of the ANSI layout.
    static const std::map<quint32, quint32> table = {
        {0, XK_a},       {1, XK_s},          {2, XK_d},
        {3, XK_f},       {4, XK_h},          {5, XK_g},
        {6, XK_z},       {7, XK_x},          {8, XK_c},
        {9, XK_v},       {11, XK_b},         {12, XK_q},
        {13, XK_w},      {14, XK_e},         {15, XK_r},
        {16, XK_y},      {17, XK_t},         {18, XK_1},
        {19, XK_2},      {20, XK_3},         {21, XK_4},
        {22, XK_6},      {23, XK_5},         {24, XK_equal},
        {25, XK_9},      {26, XK_7},         {27, XK_minus},
        {28, XK_8},      {29, XK_0},         {30, XK_bracketright},
        {31, XK_o},      {32, XK_u},         {33, XK_bracketleft},
        {34, XK_i},      {35, XK_p},         {36, XK_Return},
        {37, XK_l},      {38, XK_j},         {39, XK_apostrophe},
        {40, XK_k},      {41, XK_semicolon}, {42, XK_backslash},
        {43, XK_comma},  {44, XK_slash},     {45, XK_n},
        {46, XK_m},      {47, XK_period},    {48, XK_Tab},
        {49, XK_space},  {50, XK_grave},     {51, XK_BackSpace},
        {53, XK_Escape}, {96, XK_F5},        {97, XK_F6},
        {98, XK_F7},     {99, XK_F3},        {100, XK_F8},
        {101, XK_F9},    {103, XK_F11},      {109, XK_F10},
        {111, XK_F12},   {118, XK_F4},       {120, XK_F2},
        {122, XK_F1},    {123, XK_Left},     {124, XK_Right},
        {125, XK_Down},  {126, XK_Up},
    };
    const auto it = table.find(keyCode);
    return it == table.end() ? 0 : it->second;
}

std::shared_ptr<X11HotKeyPlatform> X11HotKeyPlatform::create(Releases releases)
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        qCInfo(lcX11) << "no X11 connection (Qt platform" << QGuiApplication::platformName()
                      << "): no hot keys grabbed through X11";
        return nullptr;
    }
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (!screens.rem)
        return nullptr;
    return std::make_shared<X11HotKeyPlatform>(connection, screens.data->root, releases);
}

X11HotKeyPlatform::X11HotKeyPlatform(xcb_connection_t* connection, xcb_window_t root, Releases releases)
    : m_connection(connection), m_root(root)
{
    if (releases == Releases::RawWhenAvailable)
        openRawConnection();
    // Qt's connection goes with the application object; a backend kept past it (in a
    // static, say) must not touch the connection afterwards.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        m_appGone = QObject::connect(app, &QObject::destroyed, [this] {
            m_connection = nullptr;
            m_filterInstalled = false;
            m_rawNotifier.reset();
        });
    }
}

X11HotKeyPlatform::~X11HotKeyPlatform()
{
    QObject::disconnect(m_appGone);
    dropRepeatGuard();
    for (const auto& [ref, grab] : m_grabs)
        ungrabVariants(grab.keycode, grab.variants);
    if (m_connection)
        xcb_flush(m_connection);
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    m_rawNotifier.reset();
    if (m_raw)
        xcb_disconnect(m_raw);
}

void X11HotKeyPlatform::openRawConnection()
{
    // The server does not send raw events to the client whose core grab is active on the
    // root window, so they are read on a connection of their own.
    xcb_connection_t* raw = xcb_connect(nullptr, nullptr);
    if (!raw || xcb_connection_has_error(raw)) {
        if (raw)
            xcb_disconnect(raw);
        return;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(raw, &xcb_input_id);
    // Raw events delivered whatever grab is active need XInput 2.1 or later.
    XcbReply<xcb_input_xi_query_version_reply_t> version;
    if (ext && ext->present)
        version.reset(xcb_input_xi_query_version_reply(raw, xcb_input_xi_query_version(raw, 2, 2), nullptr));
    if (!version || version->major_version < 2 ||
        (version->major_version == 2 && version->minor_version < 1)) {
        xcb_disconnect(raw);
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(raw)).data->root;
    struct {
        xcb_input_event_mask_t header;
        uint32_t mask;
    } selection;
    selection.header.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    selection.header.mask_len = 1;
    selection.mask = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
    if (xcb_generic_error_t* error =
            xcb_request_check(raw, xcb_input_xi_select_events_checked(raw, root, 1, &selection.header))) {
        std::free(error);
        xcb_disconnect(raw);
        return;
    }
    m_raw = raw;
    m_xiOpcode = ext->major_opcode;
    m_rawNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(raw), QSocketNotifier::Read);
    QObject::connect(m_rawNotifier.get(), &QSocketNotifier::activated, m_rawNotifier.get(),
                     [this] { readRawEvents(); });
}

void X11HotKeyPlatform::readRawEvents()
{
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_raw)) {
        if ((event->response_type & ~0x80) == XCB_GE_GENERIC) {
            auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            if (ge->extension == m_xiOpcode &&
                (ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_KEY_RELEASE)) {
                auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
                handleRawKey(xcb_keycode_t(raw->detail), ge->event_type == XCB_INPUT_RAW_KEY_PRESS,
                             raw->time);
            }
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_raw)) {
        // The server went away; Qt's own connection reports that to the application.
        m_rawNotifier.reset();
    }
}

std::optional<HotKeyPlatform::Ref> X11HotKeyPlatform::installEventHandler(Handler handler)
{
    if (!m_connection || !QCoreApplication::instance())
        return std::nullopt;
    m_handler = std::move(handler);
    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
    return Ref(1);
}

X11HotKeyPlatform::ModifierMasks X11HotKeyPlatform::readModifierMasks()
{
    ModifierMasks masks;
    XcbReply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    if (!mapping || !symbols) {
        if (symbols)
            xcb_key_symbols_free(symbols);
        masks.numLock = XCB_MOD_MASK_2;
        return masks;
    }
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    bool altFound = false;
    for (int modifier = 0; modifier < 8; ++modifier) {
        const quint16 bit = quint16(1u << modifier);
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t keycode = keycodes[modifier * perModifier + i];
            if (keycode == 0)
                continue;
            for (int column = 0; column < 4; ++column) {
                const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(symbols, keycode, column);
                if (keysym == XK_Num_Lock)
                    masks.numLock = bit;
                else if (keysym == XK_Scroll_Lock)
                    masks.scrollLock = bit;
                else if ((keysym == XK_Alt_L || keysym == XK_Alt_R) && !altFound && modifier >= 3) {
                    masks.alt = bit;
                    altFound = true;
                }
            }
        }
    }
    xcb_key_symbols_free(symbols);
    return masks;
}

xcb_keycode_t X11HotKeyPlatform::keycodeForKeysym(quint32 keysym)
{
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    if (!symbols)
        return 0;
    xcb_keycode_t found = 0;
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym)) {
        found = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    return found;
}

HotKeyPlatform::Registration X11HotKeyPlatform::registerHotKey(quint32 keyCode, quint32 modifiers,
                                                               Identifier identifier)
{
    if (!m_connection)
        return {kNoPlatformErr, std::nullopt};
    const quint32 keysym = keysymForMacKeyCode(keyCode);
    const xcb_keycode_t keycode = keysym ? keycodeForKeysym(keysym) : 0;
    if (!keycode)
        return {kHotKeyInvalidErr, std::nullopt};

    m_masks = readModifierMasks();
    quint16 xModifiers = 0;
    if (modifiers & kShiftKey)
        xModifiers |= XCB_MOD_MASK_SHIFT;
    if (modifiers & (kCmdKey | kControlKey))
        xModifiers |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kOptionKey)
        xModifiers |= m_masks.alt;

    // Every combination of the lock modifiers that exist on this keyboard.
    QList<quint16> lockBits;
    for (quint16 bit : {m_masks.numLock, m_masks.capsLock, m_masks.scrollLock})
        if (bit && !lockBits.contains(bit) && !(bit & xModifiers))
            lockBits.append(bit);
    QList<quint16> variants;
    for (int combination = 0; combination < (1 << lockBits.size()); ++combination) {
        quint16 mask = xModifiers;
        for (int i = 0; i < lockBits.size(); ++i)
            if (combination & (1 << i))
                mask |= lockBits[i];
        variants.append(mask);
    }

    // Send every grab, then check them all: one round trip per variant is not needed.
    QList<xcb_void_cookie_t> cookies;
    for (quint16 mask : variants)
        cookies.append(xcb_grab_key_checked(m_connection, 0, m_root, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                            XCB_GRAB_MODE_ASYNC));
    QList<quint16> made;
    int status = kNoErr;
    for (int i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookies[i])) {
            status = error->error_code == XCB_ACCESS ? kHotKeyExistsErr : kHotKeyInvalidErr;
            std::free(error);
        } else {
            made.append(variants[i]);
        }
    }
    if (status != kNoErr) {
        qCInfo(lcX11) << "hot key not registered: key code" << keycode << "with modifiers" << Qt::hex
                      << xModifiers
                      << (status == kHotKeyExistsErr ? "is grabbed by another client (BadAccess)"
                                                     : "was refused");
        // Nothing half-registered stays behind.
        ungrabVariants(keycode, made);
        xcb_flush(m_connection);
        return {status, std::nullopt};
    }

    const Ref ref = m_nextRef++;
    Grab grab;
    grab.identifier = identifier;
    grab.keycode = keycode;
    grab.modifiers = xModifiers;
    grab.variants = variants;
    m_grabs[ref] = grab;
    return {kNoErr, ref};
}

void X11HotKeyPlatform::ungrabVariants(xcb_keycode_t keycode, const QList<quint16>& variants)
{
    if (!m_connection)
        return;
    for (quint16 mask : variants)
        xcb_ungrab_key(m_connection, keycode, m_root, mask);
}

void X11HotKeyPlatform::unregisterHotKey(Ref ref)
{
    const auto it = m_grabs.find(ref);
    if (it == m_grabs.end())
        return;
    ungrabVariants(it->second.keycode, it->second.variants);
    if (m_connection)
        xcb_flush(m_connection);
    if (m_pendingRelease && m_pendingRelease->ref == ref)
        m_pendingRelease.reset();
    m_grabs.erase(it);
}

void X11HotKeyPlatform::endActiveGrab()
{
    if (!m_connection || !hasRawKeyEvents())
        return;
    std::optional<xcb_keycode_t> heldKey;
    for (const auto& [ref, grab] : m_grabs)
        if (grab.down)
            heldKey = grab.keycode;
    if (!heldKey)
        return;
    xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);

    // The key is still down and will auto-repeat. Its repeats must not reach the focused
    // application (a held Space would type over the selection), and once a synthetic
    // stroke has let the modifiers go they no longer match our grab. So, until the key
    // comes up, it is also grabbed with every other modifier state; the first repeat then
    // re-activates a grab of ours and is swallowed with the rest.
    if (!m_repeatGuard) {
        QList<quint16> ours;
        for (const auto& [ref, grab] : m_grabs)
            if (grab.keycode == *heldKey)
                ours += grab.variants;
        QList<quint16> masks;
        QList<xcb_void_cookie_t> cookies;
        for (quint32 mask = 0; mask <= kModifierBits; ++mask) {
            if (ours.contains(quint16(mask)))
                continue;
            masks.append(quint16(mask));
            cookies.append(xcb_grab_key_checked(m_connection, 0, m_root, quint16(mask), *heldKey,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        RepeatGuard guard;
        guard.keycode = *heldKey;
        for (int i = 0; i < cookies.size(); ++i) {
            // A combination another client holds (an input method's Ctrl+Space) is skipped.
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookies[i]))
                std::free(error);
            else
                guard.variants.append(masks[i]);
        }
        m_repeatGuard = guard;
    }
    xcb_flush(m_connection);
}

void X11HotKeyPlatform::dropRepeatGuard()
{
    if (!m_repeatGuard)
        return;
    ungrabVariants(m_repeatGuard->keycode, m_repeatGuard->variants);
    if (m_connection)
        xcb_flush(m_connection);
    m_repeatGuard.reset();
}

void X11HotKeyPlatform::deliver(Grab& grab, quint32 kind)
{
    if (!m_handler)
        return;
    Event event;
    event.kind = kind;
    event.identifier = grab.identifier;
    // Copied: the handler may unregister hot keys (and so change m_grabs).
    const Handler handler = m_handler;
    handler(&event);
}

bool X11HotKeyPlatform::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    switch (event->response_type & ~0x80) {
    case XCB_KEY_PRESS: return handleKeyPress(reinterpret_cast<xcb_key_press_event_t*>(event));
    case XCB_KEY_RELEASE: return handleCoreRelease(reinterpret_cast<xcb_key_release_event_t*>(event));
    default: return false;
    }
}

bool X11HotKeyPlatform::handleKeyPress(const xcb_key_press_event_t* event)
{
    if (event->event != m_root)
        return false;
    bool ours = false;
    for (const auto& [ref, grab] : m_grabs)
        ours = ours || grab.keycode == event->detail;
    if (!ours)
        return false;
    if (hasRawKeyEvents()) {
        // Whatever raw events have arrived are taken into account first.
        readRawEvents();
        if (!claimRawPress(event->detail, event->time)) {
            // No physical press at this time (yet): auto-repeat, or the raw stream is
            // behind. Decided when the raw press turns up, or as repeat after a moment.
            m_undecided = UndecidedPress{event->detail, event->time, quint16(event->state)};
            const quint64 serial = ++m_pendingSerial;
            m_undecidedSerial = serial;
            QTimer::singleShot(kRepeatPairWaitMs, &m_timerContext, [this, serial] {
                if (m_undecided && m_undecidedSerial == serial)
                    m_undecided.reset();
            });
            return true;
        }
        pressPhysically(event->detail, quint16(event->state));
        return true;
    }

    // Core events only.
    bool alreadyDown = false;
    for (const auto& [ref, grab] : m_grabs)
        alreadyDown = alreadyDown || (grab.keycode == event->detail && grab.down);
    if (m_pendingRelease) {
        const auto it = m_grabs.find(m_pendingRelease->ref);
        if (it != m_grabs.end() && it->second.keycode == event->detail &&
            m_pendingRelease->time == event->time) {
            // Auto-repeat's release/press pair: the key never went up.
            m_pendingRelease.reset();
            return true;
        }
    }
    // A press while one of our combinations on this key is down is auto-repeat (its
    // modifiers may differ if one was let go meanwhile).
    if (alreadyDown)
        return true;
    const quint16 state = quint16(event->state & kModifierBits & ~m_masks.locks());
    for (auto& [ref, grab] : m_grabs) {
        if (grab.keycode == event->detail && grab.modifiers == state) {
            grab.down = true;
            deliver(grab, kEventHotKeyPressed);
            break;
        }
    }
    return true;
}

bool X11HotKeyPlatform::claimRawPress(xcb_keycode_t keycode, xcb_timestamp_t time)
{
    auto& keys = m_rawKeys[keycode];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->press && it->time == time) {
            // Everything before it belongs to presses that were not ours (the key typed
            // without our modifiers) or were already settled.
            keys.erase(keys.begin(), it + 1);
            return true;
        }
    }
    return false;
}

void X11HotKeyPlatform::pressPhysically(xcb_keycode_t keycode, quint16 rawState)
{
    // A new physical press while one is still marked down: its release went missing.
    releaseDown(keycode);
    const quint16 state = quint16(rawState & kModifierBits & ~m_masks.locks());
    for (auto& [ref, grab] : m_grabs) {
        if (grab.keycode == keycode && grab.modifiers == state) {
            grab.down = true;
            deliver(grab, kEventHotKeyPressed);
            break;
        }
    }
    settleRelease(keycode);
}

void X11HotKeyPlatform::releaseDown(xcb_keycode_t keycode)
{
    QList<Ref> released;
    for (auto& [ref, grab] : m_grabs) {
        if (grab.keycode == keycode && grab.down) {
            grab.down = false;
            released.append(ref);
        }
    }
    for (Ref ref : released) {
        const auto it = m_grabs.find(ref);
        if (it != m_grabs.end())
            deliver(it->second, kEventHotKeyReleased);
    }
}

void X11HotKeyPlatform::settleRelease(xcb_keycode_t keycode)
{
    bool down = false;
    for (const auto& [ref, grab] : m_grabs)
        down = down || (grab.keycode == keycode && grab.down);
    auto& keys = m_rawKeys[keycode];
    // The claimed press removed everything up to it, so the next raw release is its own.
    if (!down || keys.empty() || keys.front().press)
        return;
    keys.pop_front();
    releaseDown(keycode);
}

bool X11HotKeyPlatform::handleCoreRelease(const xcb_key_release_event_t* event)
{
    if (event->event != m_root)
        return false;
    Ref downRef = 0;
    bool ours = false;
    for (const auto& [ref, grab] : m_grabs) {
        if (grab.keycode != event->detail)
            continue;
        ours = true;
        if (grab.down)
            downRef = ref;
    }
    if (!ours)
        return false;
    // With raw events the release is taken from those; core releases include auto-repeat's.
    if (hasRawKeyEvents())
        return true;
    if (!downRef)
        return true;

    const quint64 serial = ++m_pendingSerial;
    m_pendingRelease = PendingRelease{downRef, event->time, serial};
    QTimer::singleShot(kRepeatPairWaitMs, &m_timerContext, [this, serial] {
        if (!m_pendingRelease || m_pendingRelease->serial != serial)
            return;
        const Ref ref = m_pendingRelease->ref;
        m_pendingRelease.reset();
        const auto it = m_grabs.find(ref);
        if (it == m_grabs.end() || !it->second.down)
            return;
        it->second.down = false;
        deliver(it->second, kEventHotKeyReleased);
    });
    return true;
}

void X11HotKeyPlatform::handleRawKey(xcb_keycode_t keycode, bool press, xcb_timestamp_t time)
{
    // The guard goes with the key's release even when its hot key was unregistered while
    // held: left behind, it would keep the key from every application.
    if (!press && m_repeatGuard && m_repeatGuard->keycode == keycode)
        dropRepeatGuard();
    bool ours = false;
    for (const auto& [ref, grab] : m_grabs)
        ours = ours || grab.keycode == keycode;
    if (!ours)
        return;
    auto& keys = m_rawKeys[keycode];
    keys.push_back(RawKey{press, time});
    // Presses of the key without our modifiers are never claimed; keep the list short.
    while (keys.size() > kMaxRawKeys)
        keys.pop_front();

    if (press) {
        if (m_undecided && m_undecided->keycode == keycode && m_undecided->time == time) {
            const UndecidedPress undecided = *m_undecided;
            m_undecided.reset();
            claimRawPress(keycode, time);
            pressPhysically(keycode, undecided.state);
        }
        return;
    }
    settleRelease(keycode);
}
