// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"

#include <QString>

#include <set>

// The named shortcuts whose press came and whose release did not, for desktop services
// that report presses by shortcut name (KDE's global shortcuts, the shortcuts portal): a
// held key may repeat its press, and a release may come without one; exactly one press
// and one release of each physical press pass.
class PressedShortcuts {
public:
    // Whether an event of `kind` for `name` passes on (and notes the press or release).
    bool passes(const QString& name, quint32 kind)
    {
        if (kind == HotKeyPlatform::kEventHotKeyPressed)
            return m_names.insert(name).second;
        return m_names.erase(name) != 0;
    }
    void forget(const QString& name) { m_names.erase(name); }
    void clear() { m_names.clear(); }
    bool any() const { return !m_names.empty(); }

private:
    std::set<QString> m_names;
};
