#ifndef TRELLIS_SIZEABLE_H
#define TRELLIS_SIZEABLE_H

#include <QObject>
#include <QPoint>
#include <QRect>

class QWidget;

// Makes a frameless window resizable by its borders and corners. Install by construction: the
// target is also the parent. Zones 0..7 run clockwise from the top-left corner, 8 is the inside.
class Sizeable : public QObject
{
    Q_OBJECT

public:
    explicit Sizeable(QObject* target);
    ~Sizeable() override;

    void setBorder(int b);
    int getBorder() const { return border; }
    void setEnabled(bool on) { enabled = on; }
    bool isEnabled() const { return enabled; }
    void setLocked(bool on) { locked = on; }
    bool isLocked() const { return locked; }

    // Zone of a point in target coordinates, -1 when it lies in none.
    int zoneAt(const QPoint& pos) const;
    QRect zoneRect(int zone) const;
    static Qt::CursorShape zoneCursor(int zone);
    // The window edges that a border zone resizes; none for the inside and outside.
    static Qt::Edges zoneEdges(int zone);
    // Zone of the press while the left button is held, -1 otherwise.
    int pressZone() const { return pressed ? zone : -1; }
    // Id of the running hover timer (started on the target), 0 when none.
    int hoverTimerId() const { return hoverTimer; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateZones();
    void killHoverTimer();

    bool enabled = true;
    bool locked = false;
    QWidget* target = nullptr;
    int border = 0;
    QRect zones[9];
    QPoint pressPoint;
    QRect pressGeometry;
    bool pressed = false;
    int zone = -1;
    int hoverTimer = 0;
};

#endif
