// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/clipboard.h"

#include <QObject>

#include <memory>

class XcbConnection;

// The clipboard through QClipboard (the CLIPBOARD selection on X11). The change count
// follows QClipboard::dataChanged, which reports writes by any application.
class QtClipboard : public QObject, public Clipboard {
    Q_OBJECT

public:
    // `x` lets the clipboard ask the owner whether it answers before Qt waits on it
    // (Qt waits up to 5 s per request); without it every owner counts as answering.
    explicit QtClipboard(std::shared_ptr<XcbConnection> x = nullptr, QObject* parent = nullptr);
    ~QtClipboard() override;

    std::optional<QString> text() const override;
    void setText(const QString& text) override;
    void clear() override;
    qint64 changeCount() const override { return m_changeCount; }
    ClipboardSnapshot snapshot() const override;
    void restore(const ClipboardSnapshot& snapshot) override;
    bool ownerResponds() const override;
    qint64 readCount() const override;
    bool ownedByUs() const override;
    std::optional<bool> ownedByApplicationOf(quint64 windowId) const override;
    std::optional<QString> primaryTextOf(quint64 windowId) const override;

    // How long the owner gets to answer the probe.
    static constexpr int kOwnerProbeMs = 150;

private:
    class ReadCounter;

    // Whether the selection `selection` (an atom) is owned by the application of window
    // `windowId`.
    std::optional<bool> selectionOwnedByApplicationOf(quint32 selection, quint64 windowId) const;

    std::shared_ptr<XcbConnection> m_x;
    qint64 m_changeCount = 0;
    std::unique_ptr<ReadCounter> m_reads;
};
