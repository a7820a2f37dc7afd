// The frameless frame and its border resizer, driven by synthetic mouse events.
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QSpinBox>
#include <QTimer>
#include <QTimerEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include "Sizeable.h"
#include "XFrame.h"

namespace {

// Delivers a mouse event the way the window system does: to the widget, then up to its parents
// while they ignore it.
void sendMouse(QWidget* w, QEvent::Type type, const QPoint& pos, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    // The global position is derived from the widget's own mapping, so code that reads either the
    // local or the global point of the event sees the same spot on screen.
    QMouseEvent ev(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::instance()->notify(w, &ev);
}

void press(QWidget* w, const QPoint& pos)
{
    // A press names the left button both as the cause and as held.
    sendMouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
}

void moveHeld(QWidget* w, const QPoint& pos)
{
    // A move event has no button of its own; only the held set says the left button is down, which
    // is what a drag or resize follows.
    sendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton);
}

void hover(QWidget* w, const QPoint& pos)
{
    // Nothing held, so only cursor shapes can change, never geometry.
    sendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton);
}

void release(QWidget* w, const QPoint& pos)
{
    // After a release the button is no longer held, so the held set is empty.
    sendMouse(w, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

// Content: a label and a spin box, like a form.
struct Content : QWidget {
    // Kept so tests can press on a plain label, which may drag the window, and on a spin box,
    // which keeps its own drags.
    QLabel* label;
    QSpinBox* spin;
    Content()
    {
        auto* layout = new QVBoxLayout(this);
        label = new QLabel(QStringLiteral("content"), this);
        spin = new QSpinBox(this);
        layout->addWidget(label);
        layout->addWidget(spin);
        // A known starting size, so the frame built around it has a size the tests can predict.
        resize(300, 200);
    }
};

// Sends the timer its own timer event at once instead of waiting out its interval; timerId() is
// only valid while the timer runs, so call this only on an active timer.
void fireTimer(QTimer* timer)
{
    QTimerEvent ev(timer->timerId());
    QCoreApplication::sendEvent(timer, &ev);
}

} // namespace

// Each private slot is a separate test case; the _data slots feed rows to the slot of the same
// name.
class TestFrame : public QObject
{
    Q_OBJECT

private slots:
    void startupOptions();
    void titleDragMovesWindow();
    void dragAnywhereSkipsSpinBoxes();
    void doubleClickMaximisesAndRestores();
    void dynamicStatusRevertsToStatic();
    void statusIdsOutsideRangeIgnored();
    void borderZones_data();
    void borderZones();
    void resizeByCorner();
    void resizeStopsAtMinimum();
    void pressOnBorderDoesNotDrag();
    void contentSizesFrame();
    void hoverTimerRestoresArrow();
    void minimiseAndCloseButtons();
    void setResizableTurnsBorderOff();
    void xwidgetOwnsNamedNode();
    void contentThatCannotCloseKeepsFrame_data();
    void contentThatCannotCloseKeepsFrame();
};

// With the option value 112 and content, the frame is frameless, shows its three title buttons
// with tooltips but no text, and hides the status bar; with 4 and no content the buttons hide and
// the status bar shows.
void TestFrame::startupOptions()
{
    auto* content = new Content;
    XFrame frame(content, 112, nullptr);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));

    QVERIFY(frame.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(frame.findChild<QWidget*>("widget_statusBar")->isHidden());
    for (const char* name : {"rtMin", "rtMax", "rtClose"}) {
        auto* b = frame.findChild<QToolButton*>(name);
        QVERIFY2(b && !b->isHidden(), name);
        QVERIFY(b->text().isEmpty());
    }
    QCOMPARE(frame.findChild<QToolButton*>("rtMin")->toolTip(), QStringLiteral("Minimize"));
    QCOMPARE(frame.findChild<QToolButton*>("rtMax")->toolTip(), QStringLiteral("Maximize"));
    QCOMPARE(frame.findChild<QToolButton*>("rtClose")->toolTip(), QStringLiteral("Close"));
    QVERIFY(frame.findChild<QToolButton*>("rtMax")->isCheckable());
    QVERIFY(frame.findChild<QLabel*>("label_ltTitle")->text().isEmpty());
    for (const char* name : {"label_status1", "label_status2", "label_status3", "label_status4"})
        QVERIFY(frame.findChild<QLabel*>(name)->text().isEmpty());
    // The content is reparented into the frame's body widget, not placed directly in the frame.
    QCOMPARE(content->parentWidget(), frame.findChild<QWidget*>("widget_body"));
    // The resize border is 4 pixels unless setResizable changes it.
    QCOMPARE(frame.sizeable()->getBorder(), 4);

    // A frame without content is valid and is built here only to compare which parts it shows.
    XFrame bare(nullptr, 4, nullptr);
    QVERIFY(!bare.findChild<QWidget*>("widget_statusBar")->isHidden());
    QVERIFY(bare.findChild<QToolButton*>("rtMin")->isHidden());
    QVERIFY(bare.findChild<QToolButton*>("rtMax")->isHidden());
    QVERIFY(bare.findChild<QToolButton*>("rtClose")->isHidden());
}

void TestFrame::titleDragMovesWindow()
{
    auto* content = new Content;
    XFrame frame(content, 112, nullptr);
    // setTitle also sets the window title seen by the window system.
    frame.setTitle(QStringLiteral("Korvel"));
    QCOMPARE(frame.windowTitle(), QStringLiteral("Korvel"));
    frame.move(100, 100);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    const QPoint start = frame.pos();

    auto* title = frame.findChild<QLabel*>("label_ltTitle");
    // The middle of the title, clear of the border strip that overlaps the title's top, so the
    // press starts a move and not a resize.
    const QPoint at = title->rect().center();
    press(title, at);
    QVERIFY(frame.isDragging());
    moveHeld(title, at + QPoint(30, 20));
    // The frame moves by the pointer's offset from the press, (30, 20), not to the pointer's
    // position.
    QCOMPARE(frame.pos(), start + QPoint(30, 20));
    release(title, at + QPoint(30, 20));
    QVERIFY(!frame.isDragging());

    // A press on the content is not a drag.
    const QPoint moved = frame.pos();
    press(content->label, content->label->rect().center());
    QVERIFY(!frame.isDragging());
    moveHeld(content->label, content->label->rect().center() + QPoint(40, 40));
    QCOMPARE(frame.pos(), moved);
    release(content->label, content->label->rect().center());

    // Only the left button drags.
    sendMouse(title, QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
    QVERIFY(!frame.isDragging());
    sendMouse(title, QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton);
}

void TestFrame::dragAnywhereSkipsSpinBoxes()
{
    auto* content = new Content;
    // DragAnywhere is added to the same option bits as 112.
    XFrame frame(content, 112 | XFrame::DragAnywhere, nullptr);
    frame.move(50, 50);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));

    // A press that reaches the frame over a spin box leaves the dragging to the spin box.
    const QPoint overSpin = content->spin->mapTo(&frame, content->spin->rect().center());
    press(&frame, overSpin);
    QVERIFY(!frame.isDragging());
    release(&frame, overSpin);

    // A real press on the spin box is taken by it and does not move the window either.
    const QPoint before = frame.pos();
    press(content->spin, content->spin->rect().center());
    QVERIFY(!frame.isDragging());
    moveHeld(content->spin, content->spin->rect().center() + QPoint(25, 0));
    QCOMPARE(frame.pos(), before);
    release(content->spin, content->spin->rect().center());

    // A label anywhere in the window drags it.
    press(content->label, content->label->rect().center());
    // With DragAnywhere a press on a plain content label starts a move, unlike in
    // titleDragMovesWindow.
    QVERIFY(frame.isDragging());
    moveHeld(content->label, content->label->rect().center() + QPoint(-10, 15));
    // The window moves by the same (-10, 15) as the pointer, from where the spin box test left it.
    QCOMPARE(frame.pos(), before + QPoint(-10, 15));
    release(content->label, content->label->rect().center());
}

void TestFrame::doubleClickMaximisesAndRestores()
{
    XFrame frame(new Content, 112, nullptr);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    auto* title = frame.findChild<QLabel*>("label_ltTitle");
    auto* rtMax = frame.findChild<QToolButton*>("rtMax");

    // A double-click on the title toggles maximise, which also checks the max button, changes its
    // tooltip and switches the resizer off.
    QTest::mouseDClick(title, Qt::LeftButton, Qt::NoModifier, title->rect().center());
    QVERIFY(frame.isMaximized());
    QVERIFY(rtMax->isChecked());
    QCOMPARE(rtMax->toolTip(), QStringLiteral("Restore"));
    QVERIFY(!frame.sizeable()->isEnabled());

    // While maximised a press does not start a move.
    press(title, title->rect().center());
    // No move may start while maximised, even from the title.
    QVERIFY(!frame.isDragging());
    release(title, title->rect().center());

    QTest::mouseDClick(title, Qt::LeftButton, Qt::NoModifier, title->rect().center());
    QVERIFY(!frame.isMaximized());
    QVERIFY(!rtMax->isChecked());
    QCOMPARE(rtMax->toolTip(), QStringLiteral("Maximize"));
    QVERIFY(frame.sizeable()->isEnabled());

    // The button does the same.
    QTest::mouseClick(rtMax, Qt::LeftButton);
    QVERIFY(frame.isMaximized());
    QCOMPARE(rtMax->toolTip(), QStringLiteral("Restore"));
    QTest::mouseClick(rtMax, Qt::LeftButton);
    QVERIFY(!frame.isMaximized());

    // A double-click outside the title does nothing.
    auto* body = frame.findChild<QWidget*>("widget_body");
    // Only the title reacts to a double-click; the body does not.
    QTest::mouseDClick(body, Qt::LeftButton, Qt::NoModifier, body->rect().center());
    QVERIFY(!frame.isMaximized());
}

void TestFrame::dynamicStatusRevertsToStatic()
{
    XFrame frame(nullptr, 4, nullptr);
    auto* label2 = frame.findChild<QLabel*>("label_status2");
    auto* timer2 = frame.findChild<QTimer*>("timer_status2");
    QVERIFY(label2 && timer2);

    // Slots are numbered 1 to 4; each pairs a label_statusN with a timer_statusN.
    frame.onStaticStatus(2, QStringLiteral("Ready"));
    QCOMPARE(label2->text(), QStringLiteral("Ready"));
    frame.onDynamicStatus(2, QStringLiteral("Saved"));
    QCOMPARE(label2->text(), QStringLiteral("Saved"));
    QVERIFY(timer2->isActive());
    // A dynamic text lasts 5000 ms before the static text comes back.
    QCOMPARE(timer2->interval(), 5000);
    // Fired at once so the test does not wait five seconds.
    fireTimer(timer2);
    QCOMPARE(label2->text(), QStringLiteral("Ready"));
    QVERIFY(!timer2->isActive());

    // A static text set while a dynamic one shows stops the timer at once.
    auto* label3 = frame.findChild<QLabel*>("label_status3");
    auto* timer3 = frame.findChild<QTimer*>("timer_status3");
    frame.onDynamicStatus(3, QStringLiteral("Busy"));
    QVERIFY(timer3->isActive());
    frame.onStaticStatus(3, QStringLiteral("Idle"));
    QVERIFY(!timer3->isActive());
    QCOMPARE(label3->text(), QStringLiteral("Idle"));

    // Each slot keeps its own timer and static text.
    frame.onDynamicStatus(1, QStringLiteral("one"));
    frame.onDynamicStatus(4, QStringLiteral("four"));
    fireTimer(frame.findChild<QTimer*>("timer_status4"));
    // Slot 4 never had a static text, so when its timer ends the label goes empty.
    QCOMPARE(frame.statusText(4), QString());
    // Firing slot 4's timer leaves slot 1's text and running timer alone.
    QCOMPARE(frame.statusText(1), QStringLiteral("one"));
    QVERIFY(frame.findChild<QTimer*>("timer_status1")->isActive());
}

void TestFrame::statusIdsOutsideRangeIgnored()
{
    // Ids 0, 5 and 255 fall outside 1 to 4: no label text changes and no timer starts.
    XFrame frame(nullptr, 4, nullptr);
    frame.onStaticStatus(0, QStringLiteral("zero"));
    frame.onStaticStatus(5, QStringLiteral("five"));
    frame.onDynamicStatus(0, QStringLiteral("zero"));
    frame.onDynamicStatus(255, QStringLiteral("many"));
    for (const char* name : {"label_status1", "label_status2", "label_status3", "label_status4"})
        QVERIFY(frame.findChild<QLabel*>(name)->text().isEmpty());
    for (QTimer* t : frame.findChildren<QTimer*>())
        QVERIFY(!t->isActive());
}

// Zones are numbered clockwise from the top-left corner, 0 to 7, with 8 for the inside and -1 for
// no zone.
void TestFrame::borderZones_data()
{
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<int>("zone");
    QTest::addColumn<int>("cursor");
    // Window 300 x 200, border 4: corners 8 x 8; top and left edges 8 deep, right and bottom 4.
    const int fdiag = Qt::SizeFDiagCursor, bdiag = Qt::SizeBDiagCursor;
    const int ver = Qt::SizeVerCursor, hor = Qt::SizeHorCursor, arrow = Qt::ArrowCursor;
    QTest::newRow("top-left corner") << QPoint(0, 0) << 0 << fdiag;
    QTest::newRow("top-left corner inner") << QPoint(7, 7) << 0 << fdiag;
    QTest::newRow("top edge") << QPoint(150, 7) << 1 << ver;
    QTest::newRow("top-right corner") << QPoint(292, 0) << 2 << bdiag;
    QTest::newRow("top-right corner inner") << QPoint(299, 7) << 2 << bdiag;
    QTest::newRow("right edge") << QPoint(296, 100) << 3 << hor;
    QTest::newRow("right edge outer") << QPoint(299, 100) << 3 << hor;
    QTest::newRow("between inside and right edge") << QPoint(293, 100) << -1 << arrow;
    QTest::newRow("bottom-right corner") << QPoint(295, 195) << 4 << fdiag;
    QTest::newRow("bottom edge") << QPoint(150, 196) << 5 << ver;
    QTest::newRow("between inside and bottom edge") << QPoint(150, 193) << -1 << arrow;
    QTest::newRow("bottom-left corner") << QPoint(0, 199) << 6 << bdiag;
    QTest::newRow("left edge") << QPoint(7, 100) << 7 << hor;
    QTest::newRow("inside") << QPoint(8, 8) << 8 << arrow;
    QTest::newRow("inside far") << QPoint(291, 191) << 8 << arrow;
}

void TestFrame::borderZones()
{
    QFETCH(QPoint, pos);
    QFETCH(int, zone);
    QFETCH(int, cursor);

    QWidget window;
    window.resize(300, 200);
    auto* resizer = new Sizeable(&window);
    resizer->setBorder(4);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(resizer->zoneAt(pos), zone);
    // The right edge rect begins at 296 and is 8 wide, so it reaches 4 pixels past the 300-pixel
    // window; it spans y 8 to 191 between the corners.
    QCOMPARE(resizer->zoneRect(3), QRect(296, 8, 8, 184));
    QCOMPARE(resizer->zoneRect(5), QRect(8, 196, 284, 8));
    QCOMPARE(resizer->zoneRect(1), QRect(8, 0, 284, 8));

    // Hovering the point sets the cursor that matches its zone, with the arrow for the inside and
    // for no zone.
    hover(&window, pos);
    QCOMPARE(int(window.cursor().shape()), cursor);

    // The zones follow the window's size.
    window.resize(400, 300);
    // Zones are worked out from the current size: the bottom-right corner sits at (400 - 8, 300 -
    // 8).
    QCOMPARE(resizer->zoneRect(4), QRect(392, 292, 8, 8));
}

void TestFrame::resizeByCorner()
{
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    auto* resizer = new Sizeable(&window);
    resizer->setBorder(4);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRect start = window.geometry();

    // Top-left corner: the window grows up and left, its bottom-right stays.
    press(&window, QPoint(2, 2));
    moveHeld(&window, QPoint(2 - 20, 2 - 10));
    QCOMPARE(window.geometry(), QRect(start.x() - 20, start.y() - 10, 320, 210));
    release(&window, QPoint(-18, -8));
    // The release lands outside the window, yet the cursor still returns to the arrow.
    QCOMPARE(int(window.cursor().shape()), int(Qt::ArrowCursor));

    // Right edge: only the width changes.
    const QRect second = window.geometry();
    // Pressed 2 pixels inside the right side; the pointer then goes to width + 40, a move of 42,
    // so the width grows by 42, while the 30-pixel vertical move is ignored on an edge.
    press(&window, QPoint(second.width() - 2, 100));
    moveHeld(&window, QPoint(second.width() + 40, 130));
    QCOMPARE(window.geometry(), QRect(second.topLeft(), QSize(second.width() + 42, second.height())));
    release(&window, QPoint(second.width() + 40, 130));

    // Locked or disabled, nothing happens.
    const QRect third = window.geometry();
    // setLocked(true) keeps the border zones but stops any resize, so the geometry stays as it
    // was.
    resizer->setLocked(true);
    press(&window, QPoint(third.width() - 2, 100));
    moveHeld(&window, QPoint(third.width() + 40, 100));
    release(&window, QPoint(third.width() + 40, 100));
    QCOMPARE(window.geometry(), third);
}

void TestFrame::resizeStopsAtMinimum()
{
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    window.setMinimumSize(250, 150);
    auto* resizer = new Sizeable(&window);
    resizer->setBorder(4);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QPoint topLeft = window.pos();

    // (297, 197) is in the bottom-right corner zone, (292, 192, 8, 8) for a 300 x 200 window.
    press(&window, QPoint(297, 197));
    moveHeld(&window, QPoint(297 - 30, 197 - 30));
    QCOMPARE(window.size(), QSize(270, 170));
    // This step would give 220 x 120, below the 250 x 150 minimum on both sides; the size stays at
    // the last one allowed, 270 x 170, instead of being clamped to the minimum.
    moveHeld(&window, QPoint(297 - 80, 197 - 80));
    QCOMPARE(window.size(), QSize(270, 170));
    QCOMPARE(window.pos(), topLeft);
    // Back within the limits the resize goes on.
    moveHeld(&window, QPoint(297 - 50, 197 - 40));
    // 300 - 50 = 250 and 200 - 40 = 160 are both within the limits, so the resize follows the
    // pointer again.
    QCOMPARE(window.size(), QSize(250, 160));
    release(&window, QPoint(247, 157));
}

void TestFrame::pressOnBorderDoesNotDrag()
{
    XFrame frame(new Content, 112, nullptr);
    frame.move(100, 100);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    auto* title = frame.findChild<QLabel*>("label_ltTitle");
    // The title label starts at (4, 4), inside the 8-pixel top border: that strip resizes.
    const QPoint inBorder = title->mapFrom(&frame, QPoint(100, 5));
    const QRect start = frame.geometry();
    press(title, inBorder);
    QVERIFY(!frame.isDragging());
    moveHeld(title, inBorder + QPoint(0, -10));
    // A top-edge resize keeps the bottom fixed: 10 up gives y - 10 and height + 10.
    QCOMPARE(frame.geometry(), QRect(start.x(), start.y() - 10, start.width(), start.height() + 10));
    release(title, inBorder + QPoint(0, -10));
}

void TestFrame::contentSizesFrame()
{
    auto* content = new QWidget;
    content->resize(420, 310);
    XFrame frame(content, 112, nullptr);
    auto* title = frame.findChild<QLabel*>("label_ltTitle");
    auto* status = frame.findChild<QLabel*>("label_status1");
    QCOMPARE(frame.width(), 420);
    // The frame takes its width from the content and adds the title and status heights to the
    // content's 310.
    QCOMPARE(frame.height(), title->height() + 310 + status->height());

    // resizeAndPlace gives exactly the size it is asked for, whatever the content's size.
    frame.resizeAndPlace(500, 400, 0);
    QCOMPARE(frame.size(), QSize(500, 400));
}

void TestFrame::hoverTimerRestoresArrow()
{
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    auto* resizer = new Sizeable(&window);
    resizer->setBorder(4);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    hover(&window, QPoint(298, 100));
    QCOMPARE(int(window.cursor().shape()), int(Qt::SizeHorCursor));
    // Hovering on a border starts a timer; its id is non-zero while it runs.
    const int timer = resizer->hoverTimerId();
    QVERIFY(timer != 0);

    // The pointer went on into a child that kept the move events: the timer puts the arrow back.
    QCursor::setPos(window.mapToGlobal(QPoint(150, 100)));
    QTimerEvent tick(timer);
    // The tick goes to the window, and the resizer reacts to it there: arrow back, timer stopped.
    QCoreApplication::sendEvent(&window, &tick);
    QCOMPARE(int(window.cursor().shape()), int(Qt::ArrowCursor));
    QCOMPARE(resizer->hoverTimerId(), 0);

    // Still on the border, the timer keeps the resize cursor.
    hover(&window, QPoint(150, 198));
    QCursor::setPos(window.mapToGlobal(QPoint(150, 198)));
    // A new hover started a new timer, so its id is read again.
    QTimerEvent again(resizer->hoverTimerId());
    QCoreApplication::sendEvent(&window, &again);
    QCOMPARE(int(window.cursor().shape()), int(Qt::SizeVerCursor));

    // Leaving the window gives the arrow and stops the timer.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&window, &leave);
    QCOMPARE(int(window.cursor().shape()), int(Qt::ArrowCursor));
    QCOMPARE(resizer->hoverTimerId(), 0);

    // A press stops it too.
    hover(&window, QPoint(2, 100));
    QVERIFY(resizer->hoverTimerId() != 0);
    press(&window, QPoint(2, 100));
    QCOMPARE(resizer->hoverTimerId(), 0);
    release(&window, QPoint(2, 100));
}

void TestFrame::minimiseAndCloseButtons()
{
    XFrame frame(new Content, 112, nullptr);
    QWidget other;
    frame.show();
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    // The min button minimises the frame; showNormal brings it back before the close test.
    QTest::mouseClick(frame.findChild<QToolButton*>("rtMin"), Qt::LeftButton);
    QVERIFY(frame.isMinimized());
    frame.showNormal();

    QTest::mouseClick(frame.findChild<QToolButton*>("rtClose"), Qt::LeftButton);
    QVERIFY(!frame.isVisible());
    // The close button closes every window, so the other window goes too.
    QVERIFY(!other.isVisible());
}

void TestFrame::setResizableTurnsBorderOff()
{
    XFrame frame(nullptr, 4, nullptr);
    frame.resize(300, 200);
    // Turning resizing off sets the border to 0, so even (1, 1) reads as inside (8); turning it on
    // gives back 4.
    frame.setResizable(false);
    QCOMPARE(frame.sizeable()->getBorder(), 0);
    QCOMPARE(frame.sizeable()->zoneAt(QPoint(1, 1)), 8);
    frame.setResizable(true);
    QCOMPARE(frame.sizeable()->getBorder(), 4);
}

void TestFrame::xwidgetOwnsNamedNode()
{
    PaMap store(QStringLiteral("test"));
    PaMapRef root(&store);
    // A named XWidget makes a child node of that name under the given node and takes the name as
    // its object name.
    XWidget widget("Viewer", nullptr, root[QStringLiteral("Windows")]);
    QCOMPARE(widget.widgetName(), QStringLiteral("Viewer"));
    QCOMPARE(widget.objectName(), QStringLiteral("Viewer"));
    QCOMPARE(widget.widgetNode().path(), QStringLiteral("Windows/Viewer"));
    QVERIFY(widget.hasMouseTracking());
    widget.widgetNode().set(QStringLiteral("Shown"), QStringLiteral("1"));
    // Writes through the widget's node show up in the store at the full path.
    QCOMPARE(root[QStringLiteral("Windows/Viewer/Shown")].value(), QStringLiteral("1"));
    QVERIFY(widget.canClose());

    QFrame parent;
    // With no name the widget uses the given node itself and keeps the given parent.
    XWidget child(nullptr, &parent, root);
    QCOMPARE(child.parentWidget(), &parent);
    QCOMPARE(child.widgetNode().path(), root.path());
}

namespace {
// Counts how often the frame asks whether it may close and answers with allow.
struct Guarded : XWidget {
    bool allow = true;
    int asked = 0;
    Guarded() : XWidget("Guarded", nullptr, globalPaMapRef) {}
    bool canClose() override
    {
        ++asked;
        return allow;
    }
};
} // namespace

void TestFrame::contentThatCannotCloseKeepsFrame_data()
{
    QTest::addColumn<bool>("allow");
    // Each allow value is tried with a direct close() and with the close button.
    QTest::addColumn<bool>("closeAll"); // the close button closes every window
    QTest::newRow("refuses, close()") << false << false;
    QTest::newRow("refuses, close button") << false << true;
    QTest::newRow("allows, close()") << true << false;
    QTest::newRow("allows, close button") << true << true;
}

void TestFrame::contentThatCannotCloseKeepsFrame()
{
    QFETCH(bool, allow);
    QFETCH(bool, closeAll);
    auto* content = new Guarded;
    content->allow = allow;
    XFrame frame(content, 112, nullptr);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    if (closeAll)
        QTest::mouseClick(frame.findChild<QToolButton*>("rtClose"), Qt::LeftButton);
    else
        QCOMPARE(frame.close(), allow);
    // The content is asked exactly once, also when the close button closes every window.
    QCOMPARE(content->asked, 1);
    // A refusal keeps the frame shown; consent closes it.
    QCOMPARE(frame.isVisible(), !allow);
}

QTEST_MAIN(TestFrame)
#include "test_frame.moc"
