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

bool CompositeHotKeyPlatform::installOn(size_t index)
{
    auto tagged = [handler = m_handler, index](const Event* event) {
        qCDebug(lcWayland) << "hot-key event" << (event ? event->kind : 0) << "from backend" << index;
        return handler(event);
    };
    return m_backends[index]->installEventHandler(tagged).has_value();
}

std::optional<HotKeyPlatform::Ref> CompositeHotKeyPlatform::installEventHandler(Handler handler)
{
    m_handler = std::move(handler);
    bool any = false;
    for (size_t i = 0; i < m_backends.size(); ++i)
        any = installOn(i) || any;
    return any ? std::optional<Ref>(1) : std::nullopt;
}

void CompositeHotKeyPlatform::setPrimary(std::shared_ptr<HotKeyPlatform> backend)
{
    if (!backend || m_backends.empty())
        return;
    for (auto& [ref, inner] : m_registrations) {
        for (auto it = inner.begin(); it != inner.end();) {
            if (it->first == 0) {
                m_backends[0]->unregisterHotKey(it->second);
                it = inner.erase(it);
            } else {
                ++it;
            }
        }
    }
    m_backends[0] = std::move(backend);
    if (m_handler)
        installOn(0);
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
