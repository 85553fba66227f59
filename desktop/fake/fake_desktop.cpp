// SPDX-License-Identifier: MIT
#include "desktop/fake/fake_desktop.h"

std::optional<QString> FakeClipboard::text() const
{
    for (const ClipboardItem& item : m_items) {
        for (const auto& [type, bytes] : item.formats) {
            if (type == QLatin1String(kPlainText))
                return QString::fromUtf8(bytes);
        }
    }
    return std::nullopt;
}

void FakeClipboard::setText(const QString& text)
{
    write({textItem(text)}, true);
}

void FakeClipboard::clear()
{
    write({}, true);
}

ClipboardSnapshot FakeClipboard::snapshot() const
{
    ClipboardSnapshot shot;
    for (const ClipboardItem& item : m_items) {
        ClipboardItem copy;
        for (const auto& format : item.formats) {
            if (!unreadableFormats.contains(format.first))
                copy.formats.append(format);
        }
        shot.items.append(copy);
    }
    return shot;
}

void FakeClipboard::restore(const ClipboardSnapshot& snapshot)
{
    write(snapshot.items, true);
}

void FakeClipboard::setItems(const QList<ClipboardItem>& items)
{
    write(items, false);
}

void FakeClipboard::write(const QList<ClipboardItem>& items, bool ours)
{
    m_items = items;
    m_ours = ours;
    ++m_changeCount;
    ++writes;
}

ClipboardItem FakeClipboard::textItem(const QString& text)
{
    return ClipboardItem{{{QString::fromLatin1(kPlainText), text.toUtf8()}}};
}

void FakeWorkspace::activate(const RunningApplication& app)
{
    activations.append(app);
    activationTimes.append(clock.isValid() ? clock.elapsed() : 0);
}

void FakeKeySender::send(quint16 keyCode, quint64 flags)
{
    strokes.append({keyCode, flags, clock.isValid() ? clock.elapsed() : 0});
    if (onSend)
        onSend(keyCode, flags);
}

std::optional<AccessibleValue> FakeElement::attribute(const QString& name)
{
    reads.append(name);
    const auto it = attributes.constFind(name);
    if (it == attributes.constEnd())
        return std::nullopt;
    return *it;
}

FakeAccessibility::FakeAccessibility() = default;

bool FakeAccessibility::requestTrust(bool prompt)
{
    trustRequests.append(prompt);
    if (prompt && grantOnPrompt)
        trusted = true;
    return trusted;
}

void FakeAccessibility::setFocused(std::shared_ptr<AccessibleElement> element)
{
    if (element)
        systemElement->attributes.insert(QString::fromLatin1(AccessibleAttribute::kFocusedUIElement),
                                         AccessibleValue{std::move(element)});
    else
        systemElement->attributes.remove(QString::fromLatin1(AccessibleAttribute::kFocusedUIElement));
}

FakeDesktop::FakeDesktop()
{
    workspace->clock.start();
    keySender->clock.start();
}

DesktopServices FakeDesktop::services() const
{
    return DesktopServices{clipboard, workspace, keySender, accessibility, nullptr, appKeys};
}
