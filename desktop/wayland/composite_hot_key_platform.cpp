// SPDX-License-Identifier: MIT
#include "desktop/wayland/composite_hot_key_platform.h"
#include "desktop/wayland/wayland_log.h"

#include <QLoggingCategory>

CompositeHotKeyPlatform::CompositeHotKeyPlatform(std::vector<std::shared_ptr<HotKeyPlatform>> backends)
{
    for (auto& backend : backends) {
        if (backend)
            m_backends.push_back(std::move(backend));
    }
}

std::optional<HotKeyPlatform::Ref> CompositeHotKeyPlatform::installEventHandler(Handler handler)
{
    bool any = false;
    for (size_t i = 0; i < m_backends.size(); ++i) {
        auto tagged = [handler, i](const Event* event) {
            qCDebug(lcWayland) << "hot-key event" << (event ? event->kind : 0) << "from backend" << i;
            return handler(event);
        };
        any = m_backends[i]->installEventHandler(tagged).has_value() || any;
    }
    return any ? std::optional<Ref>(1) : std::nullopt;
}

HotKeyPlatform::Registration CompositeHotKeyPlatform::registerHotKey(quint32 keyCode, quint32 modifiers,
                                                                     Identifier identifier)
{
    m_lastStatuses.clear();
    std::vector<std::pair<size_t, Ref>> refs;
    int firstStatus = kNoPlatformErr;
    for (size_t i = 0; i < m_backends.size(); ++i) {
        const Registration r = m_backends[i]->registerHotKey(keyCode, modifiers, identifier);
        m_lastStatuses.push_back(r.status);
        if (i == 0)
            firstStatus = r.status;
        if (r.status == kNoErr && r.ref)
            refs.emplace_back(i, *r.ref);
    }
    if (firstStatus != kNoErr) {
        for (const auto& [index, inner] : refs)
            m_backends[index]->unregisterHotKey(inner);
        return {firstStatus, std::nullopt};
    }
    const Ref ref = m_nextRef++;
    m_registrations[ref] = std::move(refs);
    return {kNoErr, ref};
}

void CompositeHotKeyPlatform::unregisterHotKey(Ref ref)
{
    const auto it = m_registrations.find(ref);
    if (it == m_registrations.end())
        return;
    for (const auto& [index, inner] : it->second)
        m_backends[index]->unregisterHotKey(inner);
    m_registrations.erase(it);
}

void CompositeHotKeyPlatform::endActiveGrab()
{
    for (const auto& backend : m_backends)
        backend->endActiveGrab();
}
