/*
 * Builds a frameless main window around a content widget, with its own title bar, window buttons
 * and four status slots. A left press in the drag area is offered to the window system to move the
 * window; if declined, it sets dragging for mouseMoveEvent. The Sizeable child handles resizing:
 * its filter sees each press first and records the zone that mousePressEvent reads. A dynamic
 * status text reverts to the slot's static text after five seconds.
 */
#include "XFrame.h"
#include "ui_XFrame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "Sizeable.h"
#include "SystemMove.h"

namespace {
const int kDynamicTextMs = 5000;
} // namespace

XFrame::XFrame(QWidget* content, unsigned char options, QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui::XFrame)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint);

    ui->rtMin->setVisible(options & ShowMin);
    ui->rtMax->setVisible(options & ShowMax);
    ui->rtClose->setVisible(options & ShowClose);
    ui->widget_statusBar->setVisible(options & ShowStatusBar);
    dragArea = (options & DragAnywhere) ? static_cast<QWidget*>(this) : ui->label_ltTitle;

    ui->label_ltTitle->setText(QString());
    statusLabels << ui->label_status1 << ui->label_status2 << ui->label_status3 << ui->label_status4;
    for (int i = 0; i < 4; ++i) {
        statusLabels[i]->setText(QString());
        statusTimers[i] = new QTimer(this);
        statusTimers[i]->setObjectName(QStringLiteral("timer_status%1").arg(i + 1));
        connect(statusTimers[i], &QTimer::timeout, this, &XFrame::timerDynamicText_onTimeout);
        // The timer-to-slot map lets one timeout slot tell which status slot expired.
        timerSlots.insert(statusTimers[i], U8(i));
    }
    ui->rtMin->setText(QString());
    ui->rtMax->setText(QString());
    ui->rtClose->setText(QString());
    ui->rtMin->setToolTip(tr("Minimize"));
    ui->rtMax->setToolTip(tr("Maximize"));
    ui->rtClose->setToolTip(tr("Close"));
    ui->rtMax->setCheckable(true);
    // Creating the Sizeable sends a synthetic press and release to this frame. mousePressEvent
    // therefore runs while resizer is still null, and the release clears any dragging it starts.
    resizer = new Sizeable(this);
    resizer->setBorder(border);
    ui->widget_title->setContentsMargins(4, 4, 0, 0);

    setFocusPolicy(Qt::StrongFocus);
    connect(ui->rtMax, &QToolButton::clicked, this, &XFrame::rtMax_onClicked);
    connect(ui->rtMin, &QToolButton::clicked, this, &XFrame::rtMin_onClicked);
    connect(ui->rtClose, &QToolButton::clicked, this, &XFrame::rtClose_onClicked);

    // Content that is not an XWidget leaves xContent null, so closeEvent never blocks on it.
    xContent = qobject_cast<XWidget*>(content);
    if (content) {
        resize(content->width(),
               ui->label_ltTitle->height() + content->height() + ui->label_status1->height());
        auto* layout = new QVBoxLayout(ui->widget_body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    }
}

XFrame::~XFrame() = default;

void XFrame::setTitle(const QString& text)
{
    ui->label_ltTitle->setText(text);
    setWindowTitle(text);
}

void XFrame::resizeAndPlace(int width, int height, int placement)
{
    resize(width, height);
    if (placement == 1) {
        QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            QRect area = screen->availableGeometry();
            // Aligns the window's centre with the screen's available area. For example, an 800 by
            // 600 window on a 1920 by 1040 area goes to (560, 220).
            move(area.center() - rect().center());
        }
    }
}

void XFrame::setResizable(bool on)
{
    border = on ? 4 : 0;
    resizer->setBorder(border);
}

QString XFrame::statusText(U8 id) const
{
    return id >= 1 && id <= 4 ? statusLabels[id - 1]->text() : QString();
}

void XFrame::onStaticStatus(U8 id, QString text)
{
    if (id < 1 || id > 4)
        return;
    const int slot = id - 1;
    statusTimers[slot]->stop();
    statusLabels[slot]->setText(text);
    staticTexts[slot] = text;
}

void XFrame::onDynamicStatus(U8 id, QString text)
{
    if (id < 1 || id > 4)
        return;
    const int slot = id - 1;
    // Restarting the timer gives a repeated dynamic text a fresh five seconds. The static text is
    // left as it was, for the timeout to restore.
    statusTimers[slot]->start(kDynamicTextMs);
    statusLabels[slot]->setText(text);
}

void XFrame::timerDynamicText_onTimeout()
{
    const U8 slot = timerSlots.value(qobject_cast<QTimer*>(sender()), 0);
    statusTimers[slot]->stop();
    statusLabels[slot]->setText(staticTexts[slot]);
}

void XFrame::rtMax_onClicked()
{
    // The click has already toggled the checkable button, so its state says which way to go.
    // Resizing is off while maximized.
    if (ui->rtMax->isChecked()) {
        showMaximized();
        resizer->setEnabled(false);
        ui->rtMax->setChecked(true);
        ui->rtMax->setToolTip(tr("Restore"));
    } else {
        showNormal();
        resizer->setEnabled(true);
        ui->rtMax->setChecked(false);
        ui->rtMax->setToolTip(tr("Maximize"));
    }
}

void XFrame::rtMin_onClicked()
{
    showMinimized();
}

void XFrame::rtClose_onClicked()
{
    // Closes every top-level window. Each still passes through its closeEvent, so this frame stays
    // open if its content refuses.
    QApplication::closeAllWindows();
}

QRect XFrame::dragRect() const
{
    if (!dragArea)
        return QRect();
    if (dragArea == this)
        return rect();
    return QRect(dragArea->mapTo(this, QPoint(0, 0)), dragArea->size());
}

bool XFrame::keepsOwnDrag(const QPoint& pos) const
{
    static const char* const ownDraggers[] = {
        "QSpinBox", "QDoubleSpinBox", "QTimeEdit", "QDateEdit", "QDateTimeEdit", "QtCharts::GLWidget",
    };
    // The deepest child under the press may be a part of such a widget (a spin box's line edit).
    for (const QWidget* w = childAt(pos); w && w != this; w = w->parentWidget()) {
        // className is the most derived class, so a subclass of a listed widget does not match.
        const char* cls = w->metaObject()->className();
        for (const char* name : ownDraggers) {
            if (qstrcmp(cls, name) == 0)
                return true;
        }
    }
    return false;
}

void XFrame::mousePressEvent(QMouseEvent* event)
{
    pressPos = event->pos();
    if (event->button() == Qt::LeftButton && dragArea && dragRect().contains(pressPos)
        && !keepsOwnDrag(pressPos) && !isMaximized()) {
        // A press on the resize border belongs to the resizer, not to moving.
        const int zone = resizer && resizer->isEnabled() ? resizer->pressZone() : -1;
        // Zone 8 (the inside) and -1 still move the window; only zones 0 to 7 are left to the
        // resizer.
        if (zone < 0 || zone > 7) {
            if (!startSystemMove(this, event))
                dragging = true;
        }
    }
    QMainWindow::mousePressEvent(event);
}

void XFrame::mouseReleaseEvent(QMouseEvent* event)
{
    dragging = false;
    QMainWindow::mouseReleaseEvent(event);
}

void XFrame::mouseDoubleClickEvent(QMouseEvent* event)
{
    pressPos = event->pos();
    if (dragArea && dragRect().contains(pressPos)) {
        ui->rtMax->setChecked(!ui->rtMax->isChecked());
        rtMax_onClicked();
    }
    QMainWindow::mouseDoubleClickEvent(event);
}

void XFrame::closeEvent(QCloseEvent* event)
{
    if (xContent && !xContent->canClose()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void XFrame::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging)
        move(event->globalPos() - pressPos);
    QMainWindow::mouseMoveEvent(event);
}
