// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractButton>
#include <QList>
#include <QStringList>
#include <QWidget>

namespace PanelParts {

// One small, outlined button of the quick-action row; its number is drawn dimmed before
// the name ("1  Fix spelling and grammar").
class QuickActionChip : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kHeight = 24;
    static constexpr int kPixels = 12;
    static constexpr int kPadding = 8;
    static constexpr qreal kRadius = 6.0;

    explicit QuickActionChip(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool m_hover = false;
};

// The quick actions as a row of chips that wraps onto further lines when they do not fit.
class QuickActionRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpacing = 6;

    explicit QuickActionRow(QWidget* parent = nullptr);

    // Makes one chip per text (only when the texts changed).
    void setActions(const QStringList& texts);
    const QList<QuickActionChip*>& chips() const { return m_chips; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    void triggered(int index);

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    // Places the chips for `width`; returns the height they take.
    int place(int width, bool move) const;

    QStringList m_texts;
    QList<QuickActionChip*> m_chips;
};

} // namespace PanelParts
