// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/desktop_services.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// In-memory desktop backends for tests. Each records what was done to it and lets the test
// play the other applications' part.

class FakeClipboard : public Clipboard {
public:
    std::optional<QString> text() const override;
    void setText(const QString& text) override;
    void clear() override;
    qint64 changeCount() const override { return m_changeCount; }
    ClipboardSnapshot snapshot() const override;
    void restore(const ClipboardSnapshot& snapshot) override;
    bool ownerResponds() const override { return !ownerHangs; }
    qint64 readCount() const override { return reads; }
    bool ownedByUs() const override { return m_ours; }
    std::optional<bool> ownedByApplicationOf(quint64 windowId) const override
    {
        if (!ownerWindow)
            return std::nullopt;
        return *ownerWindow == windowId;
    }
    std::optional<QString> primaryTextOf(quint64 windowId) const override
    {
        return primaryOwnerWindow == windowId ? primary : std::nullopt;
    }

    // Another application writes the clipboard (moves the change count). setText(),
    // clear() and restore() are this process's own writes.
    void setItems(const QList<ClipboardItem>& items);
    // An item with one plain-text format.
    static ClipboardItem textItem(const QString& text);
    QList<ClipboardItem> items() const { return m_items; }

    // Formats that snapshot() cannot read (as an owner that fails to deliver them).
    QStringList unreadableFormats;
    // The application holding the clipboard hangs.
    bool ownerHangs = false;
    int writes = 0;
    // What readCount() answers: -1 (reads cannot be told) unless the test counts them,
    // playing the application that reads our clipboard.
    qint64 reads = -1;
    // The window whose application owns the clipboard, when the test tells.
    std::optional<quint64> ownerWindow;
    // The primary selection and the window whose application holds it.
    std::optional<QString> primary;
    quint64 primaryOwnerWindow = 0;

private:
    void write(const QList<ClipboardItem>& items, bool ours);

    QList<ClipboardItem> m_items;
    qint64 m_changeCount = 0;
    bool m_ours = false;
};

class FakeWorkspace : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return frontmost; }
    void activate(const RunningApplication& app) override;
    void openUrl(const QUrl& url) override { openedUrls.append(url); }

    std::optional<RunningApplication> frontmost;
    QList<RunningApplication> activations;
    QList<qint64> activationTimes; // ms on `clock` when activate() ran
    QList<QUrl> openedUrls;
    QElapsedTimer clock;
};

class FakeKeySender : public KeySender {
public:
    struct Stroke {
        quint16 keyCode = 0;
        quint64 flags = 0;
        qint64 atMs = 0; // ms on `clock` when it was sent
        bool operator==(const Stroke& o) const { return keyCode == o.keyCode && flags == o.flags; }
    };

    void send(quint16 keyCode, quint64 flags) override;
    void pasteFinished() override { ++pastesFinished; }
    bool reaches(const std::optional<RunningApplication>&) const override { return reachable; }
    bool canAskToReach(const std::optional<RunningApplication>&) const override { return askable; }
    // Held until the test answers: answerAsk(true) lets strokes through.
    void askToReach(std::function<void()> answered) override
    {
        ++asks;
        pendingAnswers.push_back(std::move(answered));
    }
    void answerAsk(bool allowed)
    {
        reachable = allowed;
        askable = false;
        for (const auto& answered : std::exchange(pendingAnswers, {}))
            answered();
    }

    QList<Stroke> strokes;
    int pastesFinished = 0;
    bool reachable = true; // false: no stroke can reach the application (see reaches())
    bool askable = false;  // true: asking the desktop may let strokes through
    int asks = 0;
    std::vector<std::function<void()>> pendingAnswers;
    // Called after each stroke is recorded: the test plays the focused application.
    std::function<void(quint16 keyCode, quint64 flags)> onSend;
    QElapsedTimer clock;
};

// An element whose attributes the test sets. A missing attribute reads as nullopt.
class FakeElement : public AccessibleElement {
public:
    std::optional<AccessibleValue> attribute(const QString& name) override;

    QHash<QString, AccessibleValue> attributes;
    QStringList reads; // attribute names in the order they were asked for
};

class FakeAccessibility : public Accessibility {
public:
    FakeAccessibility();

    bool isTrusted() override { return trusted; }
    bool requestTrust(bool prompt) override;
    void openSettings() override { ++settingsOpened; }
    std::shared_ptr<AccessibleElement> systemWide() override { return systemElement; }

    // Sets (or, with nullptr, removes) the focused element of the system-wide element.
    void setFocused(std::shared_ptr<AccessibleElement> element);

    bool trusted = true;
    // What requestTrust(true) does to `trusted`.
    bool grantOnPrompt = true;
    QList<bool> trustRequests; // the `prompt` argument of each call
    int settingsOpened = 0;
    std::shared_ptr<FakeElement> systemElement = std::make_shared<FakeElement>();
};

// All four fakes, and the DesktopServices that share them.
struct FakeDesktop {
    FakeDesktop();

    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeKeySender> keySender = std::make_shared<FakeKeySender>();
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    // The applications whose keys differ; none unless the test gives a table.
    std::shared_ptr<const AppKeyTable> appKeys;

    DesktopServices services() const;
};
