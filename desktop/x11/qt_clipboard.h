// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/clipboard.h"

#include <QObject>

// The clipboard through QClipboard (the CLIPBOARD selection on X11). The change count
// follows QClipboard::dataChanged, which reports writes by any application.
class QtClipboard : public QObject, public Clipboard {
    Q_OBJECT

public:
    explicit QtClipboard(QObject *parent = nullptr);

    std::optional<QString> text() const override;
    void setText(const QString &text) override;
    void clear() override;
    qint64 changeCount() const override { return m_changeCount; }
    ClipboardSnapshot snapshot() const override;
    void restore(const ClipboardSnapshot &snapshot) override;

private:
    qint64 m_changeCount = 0;
};
