// SPDX-License-Identifier: MIT
#include "shell/key_names.h"

namespace KeyNames {

QString platformKeys(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case 0x2325: out += QLatin1String("Alt+"); break;   // ⌥ option
        case 0x2318: out += QLatin1String("Ctrl+"); break;  // ⌘ command
        case 0x21E7: out += QLatin1String("Shift+"); break; // ⇧ shift
        case 0x2303: out += QLatin1String("Ctrl+"); break;  // ⌃ control
        default: out += c; break;
        }
    }
    return out;
}

} // namespace KeyNames
