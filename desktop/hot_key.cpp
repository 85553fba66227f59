// SPDX-License-Identifier: MIT
#include "desktop/hot_key.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <map>

namespace {

// Process-wide state, touched only on the main thread.
struct HotKeyState {
    quint32 nextID = 1;
    std::optional<HotKeyPlatform::Ref> handler;
    // The backend the handler is installed on; a hot key made on another one installs it
    // there.
    std::weak_ptr<HotKeyPlatform> handlerPlatform;
    std::map<quint32, HotKey*> registry;
};

HotKeyState& state()
{
    static HotKeyState s;
    return s;
}

} // namespace

HotKey::HotKey(std::shared_ptr<HotKeyPlatform> platform, quint32 keyCode, quint32 modifiers)
    : m_keyCode(keyCode), m_modifiers(modifiers), m_platform(std::move(platform))
{
    HotKeyState& s = state();
    m_id = s.nextID;
    s.nextID += 1;

    installHandlerIfNeeded(m_platform);

    // Entered before registering, whatever the outcome: the owner may still inspect it.
    s.registry[m_id] = this;

    if (!m_platform)
        return;
    const HotKeyPlatform::Registration registration =
        m_platform->registerHotKey(keyCode, modifiers, {kSignature, m_id});
    m_isRegistered = registration.status == HotKeyPlatform::kNoErr && registration.ref;
    if (m_isRegistered)
        m_ref = registration.ref;
}

HotKey::~HotKey()
{
    if (m_ref && m_platform)
        m_platform->unregisterHotKey(*m_ref);
    state().registry.erase(m_id);
}

void HotKey::endActiveGrab() const
{
    if (m_platform)
        m_platform->endActiveGrab();
}

quint32 HotKey::nextID()
{
    return state().nextID;
}

bool HotKey::isHandlerInstalled()
{
    const HotKeyState& s = state();
    return s.handler.has_value() && !s.handlerPlatform.expired();
}

HotKey* HotKey::find(quint32 id)
{
    const auto& registry = state().registry;
    const auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
}

void HotKey::installHandlerIfNeeded(const std::shared_ptr<HotKeyPlatform>& platform)
{
    HotKeyState& s = state();
    if (!platform || (s.handler && s.handlerPlatform.lock() == platform))
        return;
    // A failed installation stays absent, so the next HotKey tries again.
    s.handler = platform->installEventHandler(&HotKey::handleEvent);
    s.handlerPlatform = platform;
}

int HotKey::handleEvent(const HotKeyPlatform::Event* event)
{
    if (!event || !event->identifier)
        return 0;
    // Only the id is looked up; the signature is not compared.
    const quint32 id = event->identifier->id;
    if (!find(id))
        return 0;
    const bool pressed = event->kind == HotKeyPlatform::kEventHotKeyPressed;

    // Queued, so the callbacks run after this handler has returned and in event order.
    // The hot key is looked up again when the call runs: one torn down meanwhile is gone,
    // and the callback present at that moment is the one called.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return 0;
    QMetaObject::invokeMethod(
        app,
        [id, pressed] {
            HotKey* hotKey = find(id);
            if (!hotKey)
                return;
            // Copied so a callback that replaces itself or destroys the hot key is safe.
            const std::function<void()> callback = pressed ? hotKey->onPress : hotKey->onRelease;
            if (callback)
                callback();
        },
        Qt::QueuedConnection);
    return 0;
}
