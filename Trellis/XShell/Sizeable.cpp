/*
 * Resizes a frameless target by dragging its border. Nine rectangles built from the border width
 * map a point to a corner, an edge or the inside, which selects the cursor and the edges to
 * change. An event filter on the target offers each left press to the window system; otherwise it
 * moves the edges itself from the geometry saved at the press. The recorded press zone can be read
 * by the target's own press handler, which runs after the filter.
 */
#include "Sizeable.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QTimerEvent>
#include <QWidget>

#include "SystemMove.h"

Sizeable::Sizeable(QObject* targetObject)
    : QObject(targetObject),
      target(qobject_cast<QWidget*>(targetObject))
{
    if (!target)
        return;
    target->setMouseTracking(true);
    target->installEventFilter(this);

    // Settle the filter's and the window's press state before the first real event.
    const QPoint at(1, 1);
    const QPoint global = target->mapToGlobal(at);
    // This is a synthetic press with no button really down, so startSystemResize declines it. The
    // release that follows clears pressed and the zone again.
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);

    // Children that ignore move events pass them up to the target, which then sees the border.
    const QList<QWidget*> children = target->findChildren<QWidget*>();
    for (QWidget* child : children)
        child->setMouseTracking(true);

    QMouseEvent move(QEvent::MouseMove, at, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
}

Sizeable::~Sizeable()
{
    if (target && hoverTimer)
        target->killTimer(hoverTimer);
}

void Sizeable::setBorder(int b)
{
    border = b;
    updateZones();
}

void Sizeable::updateZones()
{
    if (!target)
        return;
    const int w = target->width();
    const int h = target->height();
    const int b = border;
    // Corners are 2b squares, and zones are tested in index order, so the lower index wins where
    // rectangles overlap. With b = 0 every border zone is empty and zone 8 covers the whole
    // widget.
    zones[0] = QRect(0, 0, 2 * b, 2 * b);
    zones[1] = QRect(2 * b, 0, w - 4 * b, 2 * b);
    zones[2] = QRect(w - 2 * b, 0, 2 * b, 2 * b);
    zones[3] = QRect(w - b, 2 * b, 2 * b, h - 4 * b);
    zones[4] = QRect(w - 2 * b, h - 2 * b, 2 * b, 2 * b);
    zones[5] = QRect(2 * b, h - b, w - 4 * b, 2 * b);
    zones[6] = QRect(0, h - 2 * b, 2 * b, 2 * b);
    zones[7] = QRect(0, 2 * b, 2 * b, h - 4 * b);
    zones[8] = QRect(2 * b, 2 * b, w - 4 * b, h - 4 * b);
}

int Sizeable::zoneAt(const QPoint& pos) const
{
    for (int i = 0; i < 9; ++i) {
        if (zones[i].contains(pos))
            return i;
    }
    return -1;
}

QRect Sizeable::zoneRect(int index) const
{
    return index >= 0 && index < 9 ? zones[index] : QRect();
}

Qt::CursorShape Sizeable::zoneCursor(int index)
{
    switch (index) {
    case 0:
    case 4:
        return Qt::SizeFDiagCursor;
    case 2:
    case 6:
        return Qt::SizeBDiagCursor;
    case 1:
    case 5:
        return Qt::SizeVerCursor;
    case 3:
    case 7:
        return Qt::SizeHorCursor;
    default:
        return Qt::ArrowCursor;
    }
}

Qt::Edges Sizeable::zoneEdges(int index)
{
    switch (index) {
    case 0: return Qt::TopEdge | Qt::LeftEdge;
    case 1: return Qt::TopEdge;
    case 2: return Qt::TopEdge | Qt::RightEdge;
    case 3: return Qt::RightEdge;
    case 4: return Qt::BottomEdge | Qt::RightEdge;
    case 5: return Qt::BottomEdge;
    case 6: return Qt::BottomEdge | Qt::LeftEdge;
    case 7: return Qt::LeftEdge;
    default: return Qt::Edges();
    }
}

void Sizeable::killHoverTimer()
{
    if (hoverTimer) {
        target->killTimer(hoverTimer);
        hoverTimer = 0;
    }
}

bool Sizeable::eventFilter(QObject* watched, QEvent* event)
{
    // A disabled or locked filter lets every event through untouched, including resizes, so the
    // zones are not rebuilt meanwhile.
    if (watched != target || !enabled || locked)
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseMove: {
        auto* me = static_cast<QMouseEvent*>(event);
        if (!pressed) {
            target->setCursor(zoneCursor(zoneAt(me->pos())));
            killHoverTimer();
            hoverTimer = target->startTimer(50);
            break;
        }
        // Each drag step starts again from the press snapshot plus the total pointer offset.
        // Example for the left edge: x = 100 and width 400, with the pointer 20 px left, give x =
        // 80 and width 420.
        const QPoint d = me->globalPos() - pressPoint;
        const QRect g = pressGeometry;
        int x = g.x(), y = g.y(), w = g.width(), h = g.height();
        switch (zone) {
        case 0: x += d.x(); y += d.y(); w -= d.x(); h -= d.y(); break;
        case 1: y += d.y(); h -= d.y(); break;
        case 2: y += d.y(); w += d.x(); h -= d.y(); break;
        case 3: w += d.x(); break;
        case 4: w += d.x(); h += d.y(); break;
        case 5: h += d.y(); break;
        case 6: x += d.x(); w -= d.x(); h += d.y(); break;
        case 7: x += d.x(); w -= d.x(); break;
        default: return QObject::eventFilter(watched, event);
        }
        // A size outside the target's minimum or maximum drops the whole step rather than clamping
        // it, so the window stays at its last accepted geometry.
        if (w >= target->minimumWidth() && w <= target->maximumWidth()
            && h >= target->minimumHeight() && h <= target->maximumHeight())
            target->setGeometry(x, y, w, h);
        break;
    }
    case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton) {
            // Where the window system resizes the window, it does the whole gesture; the press
            // is its own.
            if (startSystemResize(target, me, zoneEdges(zoneAt(me->pos())))) {
                killHoverTimer();
                // The press is consumed, so the target's own press handler never sees a press the
                // window system took.
                return true;
            }
            pressed = true;
            zone = zoneAt(me->pos());
            pressPoint = me->globalPos();
            pressGeometry = target->geometry();
            killHoverTimer();
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        pressed = false;
        zone = -1;
        target->setCursor(Qt::ArrowCursor);
        break;
    case QEvent::Resize:
        updateZones();
        break;
    case QEvent::Leave:
        target->setCursor(Qt::ArrowCursor);
        killHoverTimer();
        break;
    case QEvent::Timer:
        // The timer repeats every 50 ms until the pointer, read from the global cursor, lies in
        // zone 8 or a Leave event arrives.
        if (hoverTimer && static_cast<QTimerEvent*>(event)->timerId() == hoverTimer) {
            if (zoneAt(target->mapFromGlobal(QCursor::pos())) == 8) {
                target->setCursor(Qt::ArrowCursor);
                killHoverTimer();
            }
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
