// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/window_hints.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

// The floating window that hosts the answer panel: frameless, above other windows, on
// every workspace, translucent around the rounded card, never hidden when the application
// loses focus; without a compositor it is cut to the card's outline, so the corners do not
// show black. It takes its content's preferred size; once placed, its top edge stays put
// and it grows and shrinks downwards.
class AgentPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kInitialWidth = 420;
    static constexpr int kInitialHeight = 160;
    static constexpr double kTopFraction = 0.18;

    // The hints place it on every workspace, give it the focus and say whether it must be
    // cut to its outline; without them it goes without all three.
    explicit AgentPanel(std::shared_ptr<WindowHints> hints, QWidget* parent = nullptr);

    // Installs the content widget; the panel follows its size hint from then on.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

    // The y of the top edge kept whenever the size changes; absent until first shown.
    std::optional<int> anchorTop() const { return m_anchorTop; }

    // Where the panel goes on a screen whose available area is `area`: horizontally
    // centred on it (by the initial width) with its top 18 % of the area's height below
    // the area's top.
    static QPoint placement(const QRect& area);

    // Places the panel on the screen under the pointer and shows it. With `makeKey` it
    // takes the keyboard focus; without, the focused application keeps it.
    void showPanel(bool makeKey);

    // Whether the panel was shown without taking the keyboard focus (a dictation). A
    // click into it then takes the focus, so that the user can type after all.
    bool showsWithoutFocus() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitToContent();
    void applyWorkspaceHints();
    void updateMask();
    void setTakesFocus(bool takesFocus);

    std::shared_ptr<WindowHints> m_hints;
    QPointer<QWidget> m_content;
    std::optional<int> m_anchorTop;
};
