// SPDX-License-Identifier: MIT
#include "desktop/fake/fake_hot_key_platform.h"

std::optional<HotKeyPlatform::Ref> FakeHotKeyPlatform::installEventHandler(Handler handler)
{
    installCalls += 1;
    if (failInstall)
        return std::nullopt;
    m_handler = std::move(handler);
    return m_nextRef++;
}

HotKeyPlatform::Registration FakeHotKeyPlatform::registerHotKey(quint32 keyCode, quint32 modifiers,
                                                                Identifier identifier)
{
    if (taken.contains(qMakePair(keyCode, modifiers)))
        return {kHotKeyExistsErr, std::nullopt};
    const Ref ref = m_nextRef++;
    registrations[ref] = Registered{keyCode, modifiers, identifier};
    return {kNoErr, ref};
}

void FakeHotKeyPlatform::unregisterHotKey(Ref ref)
{
    registrations.erase(ref);
    unregistered.append(ref);
}

int FakeHotKeyPlatform::deliver(const Event* event)
{
    if (!m_handler)
        return -1;
    return m_handler(event);
}

int FakeHotKeyPlatform::deliver(quint32 kind, quint32 id, quint32 signature)
{
    Event event;
    event.kind = kind;
    event.identifier = Identifier{signature, id};
    return deliver(&event);
}
