/*
 * Draws a checkable button as a sliding ON/OFF switch by filtering its paint events and painting
 * it entirely itself. A 30 ms pause animation serves as a tick: each finish moves the thumb one
 * position toward the checked end and restarts it. A full travel therefore runs 15 moves plus a
 * last tick that only repaints. setChecked changes state quietly, while a click also emits
 * valueChanged with the channel index.
 */
#include "SwitchButtonShell.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QPauseAnimation>
#include <QResizeEvent>

namespace {
const int kStepMs = 30;
const int kLastPosition = 15;
}

SwitchButtonShell::SwitchButtonShell(QObject* parent)
    : QObject(parent),
      animation(new QPauseAnimation(kStepMs, this))
{
    animation->setObjectName(QStringLiteral("animation"));
}

SwitchButtonShell::~SwitchButtonShell()
{
    if (button)
        button->removeEventFilter(this);
}

void SwitchButtonShell::updateStep()
{
    // This is whole pixels per position: a 68 px button gives (68 - 8) / 2 / 15 = 2, and widths up
    // to 8 px give 0. Painting uses the exact share in thumbRect instead.
    const unsigned int w = unsigned(button->width());
    const unsigned int used = 2 * margin + 2 * gap;
    step = w > used ? (w - used) / 2 / kLastPosition : 0;
}

void SwitchButtonShell::attach(QAbstractButton* target, uint channel)
{
    if (!target)
        return;
    if (button) {
        button->removeEventFilter(this);
        disconnect(button, nullptr, this, nullptr);
    }
    button = target;
    button->installEventFilter(this);
    connect(button, &QAbstractButton::clicked, this, &SwitchButtonShell::onClicked);
    index = channel;
    updateStep();
    position = 0;
    animation->setDuration(kStepMs);
    // UniqueConnection keeps repeated attach calls from connecting finished more than once.
    connect(animation, &QAbstractAnimation::finished, this, &SwitchButtonShell::onFinished,
            Qt::UniqueConnection);
    button->setCheckable(true);
    // position is already 0 here, so an off shell stays still, and one that was on ticks once and
    // only repaints.
    setChecked(false);
}

void SwitchButtonShell::setChecked(bool on)
{
    if (on == checked)
        return;
    checked = on;
    if (button)
        button->setChecked(checked);
    // A running tick is left alone, because its finish reads the new state and reverses the thumb
    // from where it is.
    if (animation->state() != QAbstractAnimation::Running)
        animation->start();
}

void SwitchButtonShell::onClicked()
{
    // Being checkable, the button has already toggled when clicked arrives. setChecked flips the
    // shell's state and sets the button to match.
    setChecked(!checked);
    emit valueChanged(index, checked);
}

void SwitchButtonShell::onFinished()
{
    bool moved = false;
    if (checked && position < kLastPosition) {
        ++position;
        moved = true;
    } else if (!checked && position > 0) {
        --position;
        moved = true;
    }
    if (moved)
        animation->start();
    if (button)
        button->update();
}

bool SwitchButtonShell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != button)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Resize) {
        updateStep();
        if (animation->state() != QAbstractAnimation::Running)
            position = checked ? kLastPosition + 1 : 0;
        return false;
    }
    if (event->type() == QEvent::Paint) {
        paint();
        return true;
    }
    return false;
}

void SwitchButtonShell::paint()
{
    QPainter painter(button);
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing);

    const QPalette& pal = button->palette();
    QBrush background;
    QBrush thumbColor;
    if (!button->isEnabled()) {
        background = pal.brush(QPalette::Disabled, QPalette::Button);
        thumbColor = pal.brush(QPalette::Disabled, QPalette::ButtonText);
    } else if (checked) {
        background = pal.brush(QPalette::Highlight);
        thumbColor = pal.brush(QPalette::HighlightedText);
    } else {
        background = pal.brush(QPalette::Window);
        thumbColor = pal.brush(QPalette::WindowText);
    }

    const qreal w = button->width();
    const qreal h = button->height();
    const qreal m = margin;
    const qreal p = gap;

    QPainterPath borderPath;
    borderPath.addRoundedRect(QRectF(0, 0, w, h), h / 2, h / 2);
    painter.fillPath(borderPath.simplified(), background);

    QPainterPath bgPath;
    bgPath.addRoundedRect(QRectF(m, m, w - 2 * m, h - 2 * m), (h - 2 * m) / 2, (h - 2 * m) / 2);
    painter.fillPath(bgPath.simplified(), background);

    painter.setPen(pal.color(QPalette::Text));
    // Each label box is half the track less the gaps. The thumb, half the track wide, covers the
    // OFF label when on and the ON label when off.
    const qreal half = (w - 2 * m - 4 * p) / 2;
    const qreal inner = h - 2 * m - 4 * p;
    painter.drawText(QRectF(m + 2 * p, m + 2 * p, half, inner), Qt::AlignCenter, QStringLiteral("ON"));
    painter.drawText(QRectF(w / 2 + p, m + 2 * p, half, inner), Qt::AlignCenter, QStringLiteral("OFF"));

    QPainterPath togglePath;
    const QRectF thumb = thumbRect();
    togglePath.addRoundedRect(thumb, thumb.height() / 2, thumb.height() / 2);
    painter.fillPath(togglePath, thumbColor);

    // The shell paints the whole button, so it also shows where the keyboard is: a ring in the
    // text colour inside the margin, which stands out on the on and the off track alike.
    if (button->hasFocus()) {
        painter.setPen(QPen(pal.color(QPalette::Text), 1.5));
        painter.setBrush(Qt::NoBrush);
        const qreal r = (h - m) / 2;
        painter.drawRoundedRect(QRectF(m / 2, m / 2, w - m, h - m), r, r);
    }
}

QRectF SwitchButtonShell::thumbRect() const
{
    if (!button)
        return QRectF();
    const qreal w = button->width();
    const qreal h = button->height();
    const qreal m = margin;
    const qreal p = gap;
    const qreal thumbWidth = (w - 2 * m - 2 * p) / 2;
    // The whole-pixel step leaves the thumb short of the right end on most widths, and position
    // 16 (after a resize while on) past it: draw the travel as the exact share of the track.
    const qreal travel = thumbWidth * qMin(position, kLastPosition) / kLastPosition;
    return QRectF(m + p + travel, m + p, thumbWidth, h - 2 * m - 2 * p);
}
