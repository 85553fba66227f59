// SPDX-License-Identifier: MIT
#pragma once

#include <QCheckBox>

namespace PanelParts {

// The small "Auto-insert" checkbox, painted from the theme so that its box shows on the
// card in both appearances.
class CheckBox : public QCheckBox {
public:
    static constexpr int kBox = 12;
    static constexpr int kGap = 5;

    CheckBox(const QString& text, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent*) override;
};

} // namespace PanelParts
