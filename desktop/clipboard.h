// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

// One entry of the clipboard with the bytes of every format it offers.
struct ClipboardItem {
    // (MIME type, bytes) in the order the owner declared them.
    QList<std::pair<QString, QByteArray>> formats;

    bool operator==(const ClipboardItem&) const = default;
};

// Everything the clipboard held at one moment. An empty snapshot means the clipboard was
// empty.
struct ClipboardSnapshot {
    QList<ClipboardItem> items;

    bool isEmpty() const { return items.isEmpty(); }
    bool operator==(const ClipboardSnapshot&) const = default;
};

// The system clipboard (on X11 the CLIPBOARD selection). Main thread only. No operation
// reports an error: an unreadable clipboard reads as empty.
class Clipboard {
public:
    static constexpr const char* kPlainText = "text/plain";

    virtual ~Clipboard() = default;

    // The plain text on the clipboard, or nullopt when it holds none.
    virtual std::optional<QString> text() const = 0;
    // Clears the clipboard, then makes `text` its only, plain-text content.
    virtual void setText(const QString& text) = 0;
    // Leaves the clipboard empty.
    virtual void clear() = 0;
    // A number that changes on every write, by this process or any other.
    virtual qint64 changeCount() const = 0;
    // Every item with the bytes of each of its formats (a format whose bytes cannot be
    // read is skipped).
    virtual ClipboardSnapshot snapshot() const = 0;
    // Clears the clipboard and writes the snapshot's items back; an empty snapshot leaves
    // the clipboard empty.
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
    // False when the application holding the clipboard does not answer (it hangs): its
    // contents can then neither be read nor saved, and reading would stall.
    virtual bool ownerResponds() const { return true; }
    // How many times other applications have asked for the contents this process put on
    // the clipboard or the primary selection (on X11: their selection requests for the
    // data); -1 when that cannot be told.
    virtual qint64 readCount() const { return -1; }
    // True when the clipboard holds what this process wrote last.
    virtual bool ownedByUs() const { return false; }
    // Whether the clipboard's owner is the application of the top-level window `windowId`
    // (on X11: a client connection of the same process); nullopt when that cannot be told.
    virtual std::optional<bool> ownedByApplicationOf(quint64 windowId) const
    {
        Q_UNUSED(windowId);
        return std::nullopt;
    }
    // The text of the primary selection (what is selected, on X11 PRIMARY) when the
    // application of the top-level window `windowId` holds it; nullopt otherwise.
    virtual std::optional<QString> primaryTextOf(quint64 windowId) const
    {
        Q_UNUSED(windowId);
        return std::nullopt;
    }
};
