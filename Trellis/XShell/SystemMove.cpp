/*
 * Hands a press on a top-level widget to the window system to move or resize it, and returns
 * whether the window system accepted it.
 */
#include "SystemMove.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace
{

QWindow* handOver(QWidget* window, const QMouseEvent* press)
{
    if (!window || !press || !window->isWindow())
        return nullptr;
    if (!(QGuiApplication::mouseButtons() & press->button()))
        return nullptr;
    return window->windowHandle();
}

} // namespace

bool startSystemMove(QWidget* window, const QMouseEvent* press)
{
    QWindow* handle = handOver(window, press);
    return handle && handle->startSystemMove();
}

bool startSystemResize(QWidget* window, const QMouseEvent* press, Qt::Edges edges)
{
    // Empty edges return false without asking the window system.
    QWindow* handle = edges ? handOver(window, press) : nullptr;
    return handle && handle->startSystemResize(edges);
}
