#ifndef TRELLIS_SYSTEMMOVE_H
#define TRELLIS_SYSTEMMOVE_H

#include <Qt>

class QMouseEvent;
class QWidget;

// Frameless windows move and resize with the pointer. Where the window system offers to do it
// (a Wayland compositor, which ignores a window placing itself; a window manager on X11), it
// must; these hand it a real press and report whether it took it. On false the caller moves or
// resizes the window itself. A synthetic press (no button really held) is never handed over.
bool startSystemMove(QWidget* window, const QMouseEvent* press);
bool startSystemResize(QWidget* window, const QMouseEvent* press, Qt::Edges edges);

#endif
