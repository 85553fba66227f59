// SPDX-License-Identifier: MIT
#include "ui/key_names.h"

namespace KeyNames {

namespace {
QString& askName()
{
    static QString name;
    return name;
}
QString& replyName()
{
    static QString name;
    return name;
}
} // namespace

void setHotKeyNames(const QString& ask, const QString& reply)
{
    askName() = ask;
    replyName() = reply;
}

QString platformKeys(const QString& input)
{
    QString text = input;
    // The reply form first: it contains the ask form's symbols.
    if (!replyName().isEmpty())
        text.replace(QString::fromUtf8("\u2325\u21E7Space"), replyName());
    if (!askName().isEmpty())
        text.replace(QString::fromUtf8("\u2325Space"), askName());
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
