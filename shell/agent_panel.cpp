// SPDX-License-Identifier: MIT
#include "shell/agent_panel.h"

#include "panel/panel_view.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

AgentPanel::AgentPanel(std::shared_ptr<WindowHints> hints, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_hints(std::move(hints))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(QStringLiteral("Tolvane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(kInitialWidth, kInitialHeight);
}

void AgentPanel::setContent(QWidget* content)
{
    if (m_content) {
        m_content->removeEventFilter(this);
        layout()->removeWidget(m_content);
    }
    m_content = content;
    if (content) {
        layout()->addWidget(content);
        content->installEventFilter(this);
    }
    fitToContent();
}

QPoint AgentPanel::placement(const QRect& area)
{
    const int top = area.top() + static_cast<int>(kTopFraction * area.height());
    const int left = area.left() + area.width() / 2 - kInitialWidth / 2;
    return {left, top};
}

void AgentPanel::showPanel(bool makeKey)
{
    // While hidden the content's size changes reach no layout request: take its size now.
    fitToContent();
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QPoint topLeft = placement(screen->availableGeometry());
        m_anchorTop = topLeft.y();
        move(topLeft);
    }
    setTakesFocus(makeKey);
    show();
    raise();
    if (makeKey) {
        activateWindow();
        if (m_hints)
            m_hints->requestInputFocus(windowHandle());
    }
}

void AgentPanel::setTakesFocus(bool takesFocus)
{
    // The focus rule is a window hint, read when the window is mapped; the window's own
    // flag is set too, since a click may have changed it while the panel was shown.
    setAttribute(Qt::WA_ShowWithoutActivating, !takesFocus);
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, !takesFocus);
    if (QWindow* window = windowHandle())
        window->setFlag(Qt::WindowDoesNotAcceptFocus, !takesFocus);
}

bool AgentPanel::showsWithoutFocus() const
{
    const QWindow* window = windowHandle();
    return window && window->flags().testFlag(Qt::WindowDoesNotAcceptFocus);
}

bool AgentPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == windowHandle() && event->type() == QEvent::MouseButtonPress && showsWithoutFocus()) {
        // Shown without the focus, the window manager never gives it one: a click asks
        // for it, and the press goes on to the control under the pointer. Changing the
        // window's flag (not the widget's) keeps the panel on screen.
        windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
        activateWindow();
        if (m_hints)
            m_hints->requestInputFocus(windowHandle());
    }
    if (watched == m_content && event->type() == QEvent::LayoutRequest)
        fitToContent();
    return QWidget::eventFilter(watched, event);
}

bool AgentPanel::event(QEvent* event)
{
    // A child's updateGeometry() (the content's size hint changed) arrives here.
    if (event->type() == QEvent::LayoutRequest)
        fitToContent();
    return QWidget::event(event);
}

void AgentPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The native window may be new (a change of flags makes another one).
    if (QWindow* window = windowHandle())
        window->installEventFilter(this);
    applyWorkspaceHints();
    updateMask();
}

void AgentPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMask();
}

void AgentPanel::updateMask()
{
    if (!m_hints || m_hints->hasCompositingManager()) {
        clearMask();
        return;
    }
    if (auto* view = qobject_cast<PanelView*>(m_content.data()))
        setMask(view->outlineMask());
}

void AgentPanel::fitToContent()
{
    if (!m_content)
        return;
    const QSize size = m_content->sizeHint();
    if (!size.isValid() || size == this->size())
        return;
    setFixedSize(size);
    if (m_anchorTop && y() != *m_anchorTop)
        move(x(), *m_anchorTop);
}

void AgentPanel::applyWorkspaceHints()
{
    if (m_hints)
        m_hints->setOnAllWorkspaces(windowHandle());
}
