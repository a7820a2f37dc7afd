#ifndef TRELLIS_XFRAME_H
#define TRELLIS_XFRAME_H

#include <memory>

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPoint>
#include <QString>

#include "XWidget.h"

class QLabel;
class QTimer;
class Sizeable;

namespace Ui {
class XFrame;
}

// Frameless top-level window: own title bar (title, minimise, maximise/restore, close), the
// content in the middle and a four-slot status bar below. Options, by bit value:
//   64 minimise button, 32 maximise button, 16 close button, 4 status bar,
//   128 the whole window is the drag area (otherwise the title label is).
class XFrame : public QMainWindow
{
    Q_OBJECT

public:
    enum Option : unsigned char {
        ShowStatusBar = 4,
        ShowClose = 16,
        ShowMax = 32,
        ShowMin = 64,
        DragAnywhere = 128,
    };

    XFrame(QWidget* content, unsigned char options, QWidget* parent = nullptr);
    ~XFrame() override;

    void setTitle(const QString& text);
    // placement 1 also centres the window on the desktop.
    void resizeAndPlace(int width, int height, int placement);
    void setResizable(bool on);

    bool isDragging() const { return dragging; }
    Sizeable* sizeable() const { return resizer; }
    QString statusText(U8 id) const;

public slots:
    void onStaticStatus(U8 id, QString text);
    void onDynamicStatus(U8 id, QString text);

private slots:
    void rtMax_onClicked();
    void rtMin_onClicked();
    void rtClose_onClicked();
    void timerDynamicText_onTimeout();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // A content window that cannot close yet (XWidget::canClose) keeps the frame open.
    void closeEvent(QCloseEvent* event) override;

private:
    QRect dragRect() const;
    bool keepsOwnDrag(const QPoint& pos) const;

    std::unique_ptr<Ui::XFrame> ui;
    bool dragging = false;
    QPoint pressPos;
    QTimer* statusTimers[4];
    QMap<QTimer*, U8> timerSlots;
    QList<QLabel*> statusLabels;
    QString staticTexts[4];
    Sizeable* resizer = nullptr;
    unsigned char border = 4;
    // Null: no drag area; the frame itself: the whole window; else that widget's rectangle.
    QWidget* dragArea = nullptr;
    XWidget* xContent = nullptr;
};

#endif
