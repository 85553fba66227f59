// SPDX-License-Identifier: MIT
#pragma once

#include <QTimer>
#include <QWidget>

namespace PanelParts {

// The small indeterminate progress spinner of the header.
class Spinner : public QWidget {
public:
    static constexpr int kSize = 12;
    static constexpr int kStepMs = 80;

    explicit Spinner(QWidget* parent);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    QTimer m_timer;
    int m_step = 0;
};

} // namespace PanelParts
