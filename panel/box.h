// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

namespace PanelParts {

// A rounded rectangle behind its children: filled, or outlined.
class Box : public QWidget {
public:
    Box(qreal radius, bool outline, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal m_radius;
    bool m_outline;
};

} // namespace PanelParts
